// What a page learns about the installed printers: their names, and a
// complete description of one printer or of all of them.  Each call works on
// a printer object of its own, never on the global one.
#pragma once

#include <string>

#include "core/JsonText.h"

namespace tavrel {

class TPrinter;

// The names of all printers of the printing service, the default first.
// Throws when the list cannot be read.
Json PrinterNamesJSON();

// The description of the printer selected on printer, members in this order:
// "name", "default" (its name equals defaultName), "XDPI", "YDPI", "isLocal",
// "isNetwork", "connected" (not stopped), "BIDIEnabled" (false), "trays",
// "papers", "isShared", "port" (device URI), "duplex", "customPaperSupport",
// "mediaTypes", "manufacturer".  A member that cannot be worked out is left
// out; a list keeps the names read before a failure.
Json PrinterDescriptionJSON(TPrinter& printer, const std::string& defaultName);

// The descriptions of the printer named (all printers when printerName is
// empty), in the printer list's order.  A printer that cannot be selected is
// {"name": printerName, "error": why}.  Throws "Could not get the printers
// info. Error: ..." when there is no default printer or no printer list.
Json PrintersCompleteListJSON(const std::string& printerName);

}  // namespace tavrel
