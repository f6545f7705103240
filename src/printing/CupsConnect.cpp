/*
 * Opens a blocking connection over IPv4 or IPv6, bounded by the configured timeout.
 */
#include "printing/CupsConnect.h"

#include "core/Limits.h"

namespace tavrel {

http_t* ConnectToCups() {
    return httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, limits::kCupsConnectTimeoutMs,
                        nullptr);
}

}  // namespace tavrel
