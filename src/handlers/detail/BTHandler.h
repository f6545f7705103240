// TBTHandler ("bt"): a page's Bluetooth serial (RFCOMM) link.  It checks the
// request and the allow list (the device address), connects a TBTDevice and
// relays data both ways: the page's "data" to the device as UTF-8, the
// device's bytes to the page as {"data": text}.  {"close": true} or the end
// of the page's connection closes the link.
//
// Threads: as TTcpHandler.
#pragma once

#include "devices/Bluetooth.h"
#include "handlers/detail/LinkHandler.h"

namespace tavrel {

using TBTHandler = TDeviceLinkHandler<TBTDevice>;

}  // namespace tavrel
