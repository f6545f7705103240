// TTcpHandler ("tcp"): a page's TCP link to a device on the network.  It
// checks the request and the allow list ("host:port"), connects a TTcpClient
// and relays data both ways: the page's "data" to the peer, the peer's bytes
// to the page as {"data": text}.  {"close": true} or the end of the page's
// connection closes the link.
//
// Threads: Process and the page's messages run on the connection thread;
// the peer's data arrives on the main thread through a lease, so none reaches
// a handler that is being freed; freeing stops and joins the reader first.
#pragma once

#include "devices/TcpClient.h"
#include "handlers/detail/LinkHandler.h"

namespace tavrel {

using TTcpHandler = TDeviceLinkHandler<TTcpClient>;

}  // namespace tavrel
