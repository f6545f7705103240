// The one way to the printing service's scheduler: the server, port and
// encryption the user's CUPS settings name, with a bounded wait.
#pragma once

#include <cups/cups.h>

namespace tavrel {

// A new connection, which the caller closes with httpClose; null when the
// scheduler cannot be reached (cupsLastError and errno tell why).
http_t* ConnectToCups();

}  // namespace tavrel
