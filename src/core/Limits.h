// Every size or depth that a page's (or a local peer's) bytes could otherwise
// choose.  Each limit has one name here; the code that enforces it says what
// the page hears when it is passed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::limits {

// ---- Page input: messages, JSON and log lines
// Arrays and objects a page's JSON may nest (message, "data", print-job tags,
// printer JSON, metadata.json, download references).  Deeper text is refused
// while it is parsed, as text that is not JSON: the connection ends.
constexpr size_t kMaxJsonDepth = 512;
// One text frame, which the dispatcher takes as one request.  Requests are
// JSON texts (the largest, "ipp_message", carries a document as numbers, about
// four bytes of text per byte); a longer frame closes the connection with
// 1009 (message too big) before any of it is kept.
constexpr uint64_t kMaxTextMessage = 32u * 1024 * 1024;
// One binary message, all its fragments joined: the windows over it are
// 32-bit.  Past it: close 1009.
constexpr uint64_t kMaxBinaryMessage = 0x7FFFFFFFu;
// Page-supplied text (ids, error texts) in one log line; longer text is cut
// and marked with kLogCutMarker.
constexpr size_t kMaxLoggedPageText = 1024;
constexpr const char* kLogCutMarker = "...[cut]";

}  // namespace tavrel::limits
