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

// ---------------------------------------------------------------- page input
// Arrays and objects a page's JSON may nest (the message, its "data", print-job
// tags, printer JSON, metadata.json, download references, job-group indexes).
// Deeper text is refused while it is parsed, before any deeper value is built,
// as text that is not JSON: for a message, the connection ends.
constexpr size_t kMaxJsonDepth = 512;
// One text frame, which the dispatcher takes as one request.  Requests are
// JSON texts (the largest, "ipp_message", carries a document as numbers, about
// four bytes of text per byte); a longer frame closes the connection with
// 1009 (message too big) as soon as its header announces it.
constexpr uint64_t kMaxTextMessage = 32u * 1024 * 1024;
// One binary message, all its fragments joined: the windows over it are
// 32-bit.  Past it: close 1009.
constexpr uint64_t kMaxBinaryMessage = 0x7FFFFFFFu;
// Page-supplied text (ids, error texts, URLs) in one log line; longer text is
// cut where a character begins and marked with kLogCutMarker.
constexpr size_t kMaxLoggedPageText = 1024;
constexpr const char* kLogCutMarker = "...[cut]";

}  // namespace tavrel::limits
