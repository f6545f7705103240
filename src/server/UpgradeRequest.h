// The HTTP request that opens a page's WebSocket, judged from its bytes
// alone: no socket, no state, so the same code serves the connection and the
// fuzz target.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::server {

struct TUpgradeRequest {
    enum class TVerdict {
        NeedMore,    // the request head is not complete yet
        Invalid,     // not HTTP, or no "Origin": closed without an answer
        Refused,     // answered (400 or 426) and closed
        Upgrade,     // answered with 101: WebSocket data follows
    };
    TVerdict verdict = TVerdict::NeedMore;
    size_t used = 0;     // bytes of the request head; what follows is WebSocket data
    std::string path;    // the target's path (`GetURLPath`)
    std::string origin;  // the "Origin" header, blanks trimmed
    std::string answer;  // the HTTP answer to write first (empty for Invalid)
};

// bytes: everything received so far, from the request's first byte.
TUpgradeRequest ParseUpgradeRequest(std::string_view bytes);

}  // namespace tavrel::server
