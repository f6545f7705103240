// The HTTP request that opens a page's WebSocket, and the answer to it.
#include <cstdint>
#include <string_view>

#include "server/UpgradeRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto req = tavrel::server::ParseUpgradeRequest(bytes);
    tavrel::server::UpgradeAnswer(req);
    if (req.consumed > bytes.size()) __builtin_trap();
    return 0;
}
