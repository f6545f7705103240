// The HTTP request that opens a page's WebSocket, read from bytes alone: no
// socket, no state, so that every outcome can be tried with plain bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/Limits.h"

namespace tavrel::server {

struct TUpgradeRequest {
    enum class Outcome {
        NeedMore,      // the header is not complete yet
        Upgrade,       // a WebSocket upgrade with an origin: answer 101
        NoOrigin,      // no "Origin" header or an empty one: close without answer
        NotUpgrade,    // no WebSocket upgrade (or no key): 400
        WrongVersion,  // not version 13: 426
        TooLarge,      // header past the limit: 431
        Malformed,     // not HTTP: close without answer
    };
    Outcome outcome = Outcome::NeedMore;
    std::string path;    // the target's path
    std::string origin;  // the "Origin" value, blanks trimmed
    std::string key;     // Sec-WebSocket-Key
    // Bytes of the request; what follows them is WebSocket data.
    size_t consumed = 0;
};

// Reads the request at the start of bytes (everything received so far).
TUpgradeRequest ParseUpgradeRequest(std::string_view bytes, size_t headerLimit = limits::kMaxRequestHeaderBytes);

// The answer to send for an outcome (empty: send nothing).
std::string UpgradeAnswer(const TUpgradeRequest& request);

// The path of a request target: origin-form as it is, else the path part of
// an absolute URL.
std::string GetURLPath(const std::string& target);

}  // namespace tavrel::server
