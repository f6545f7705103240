// Size and time limits of the service, in one place.  Each block belongs to
// one concern; keep a new limit beside its kin and say why it has its value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::limits {

// ---------------------------------------------------------------- connections
// A page has this long from its first byte to a complete upgrade request
// (TLS handshake included); a browser needs milliseconds, a silent local
// process must not hold a thread.
constexpr int kConnectionSetUpMs = 10000;
// Request headers a page may send with its upgrade request.  Browsers send
// every localhost cookie to every port: 8 KiB is too little for a desk with a
// few local development sites.  Larger headers are answered with 431.
constexpr size_t kMaxRequestHeaderBytes = 64 * 1024;
// A registry channel on which the worker stays silent this long is closed: a
// live worker checks its health every 2 s, and its registration expires
// after 24 s without one anyway.
constexpr int kRegistryChannelSilenceMs = 10000;
// Outgoing bytes queued for one page.  Above the high-water mark the page's
// input is no longer read (its requests, and the pongs they would get, wait);
// a message that finds the queue at its cap closes the connection with 1008,
// since the page has stopped reading what it asked for.
constexpr size_t kOutgoingQueueHighWater = 16u * 1024 * 1024;
constexpr size_t kOutgoingQueueCap = 64u * 1024 * 1024;
// How long a connection closed for a full queue may take to get its close
// frame out before its socket is closed regardless.
constexpr int kOverflowCloseGraceMs = 1000;
// Accepting is retried after this pause when the process is out of
// descriptors (EMFILE, ENFILE) and the like, instead of at once.
constexpr int kAcceptBackOffMs = 50;

}  // namespace tavrel::limits
