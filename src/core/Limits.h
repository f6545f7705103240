// Size and time limits of the service, in one place.  Each block belongs to
// one concern; keep a new limit beside its kin and say why it has its value.
#pragma once

#include <chrono>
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
// since the page has stopped reading what it asked for.  Replies a handler
// makes on the connection's own thread are written at once and never queue.
constexpr size_t kOutgoingQueueHighWater = 16u * 1024 * 1024;
constexpr size_t kOutgoingQueueCap = 64u * 1024 * 1024;
// How long a connection closed for a full queue may go without the page
// reading anything before its socket is closed without the close frame; and
// how long a handler's reply written at once may wait for a page that reads
// nothing before the connection is closed.
constexpr int kOverflowCloseGraceMs = 1000;
// How long a connection waits for its first byte: on the master port only
// until the byte may choose TLS or plain (a page that speaks first is
// waiting), then, as on an own port, long enough for a slow TLS client
// but not so long that a silent local process holds a thread.
constexpr int kMasterFirstByteWaitMs = 100;
constexpr int kFirstByteWaitMs = 2000;
// Outgoing messages up to this size are copied into one frame (one write);
// larger ones leave in frames of kLargeFramePayload straight from their
// buffer, so a scan-sized reply is never copied whole nor cut into small frames.
// While a handler works on the connection thread, the page's input is looked
// at this often for pings (keepalives wait seconds), and at most this much
// of it is read ahead of its turn.
constexpr int kPingLookMs = 100;
constexpr size_t kPingLookAhead = 64 * 1024;
constexpr size_t kSingleFrameLimit = 64 * 1024;
constexpr size_t kLargeFramePayload = 1024 * 1024;
// Payload that joins its frame header in one write: small frames leave in
// one packet, larger ones are not copied for it.
constexpr size_t kCoalesceLimit = 16 * 1024;
// How long an orderly close waits for the peer to close its side: a page
// that never answers the close must not hold the socket for ever.
constexpr std::chrono::milliseconds kOrderlyDrainLimit{60000};
// How long stopping the server waits for its connection threads to end
// before it closes their sockets by force: a page's work in progress gets
// a moment to finish, a quit must not hang.
constexpr std::chrono::milliseconds kServerStopWait{5000};
// Accepting is retried after this pause when the process is out of
// descriptors (EMFILE, ENFILE) and the like, instead of at once.
constexpr int kAcceptBackOffMs = 50;

// ------------------------------------------------------- master and workers
// Timings of the two roles, in milliseconds.  A worker tries to take the
// master port every 3 s (a master that quit is replaced soon) and registers
// or checks its health every 2 s; the master drops registrations every 8 s
// that have not been renewed for 24 s (several missed checks, not one).
constexpr uint64_t kMasterAttemptEvery = 3000;
constexpr uint64_t kRegisterEvery = 2000;
constexpr uint64_t kHealthCheckEvery = 2000;
constexpr uint64_t kPurgeEvery = 8000;
constexpr uint64_t kRegistrationMaxAge = 24000;
// Time a registry message has to arrive once its 0x02 came: a local peer
// writes it at once; a stalled one must not hold the master.
constexpr int kRegistryMessageLimitMs = 5000;
// The longest registry text: instance lists of a desk's users are a few
// kilobytes; a length field of four bytes must not make us allocate 4 GiB.
constexpr uint32_t kRegistryMaxText = 0x100000;
// A worker's exchanges with the master on the same machine: connecting,
// the answer to its registration, the answer to a health check.  A master
// answers at once; one that does not is taken as gone, and the worker
// tries again at its next turn.
constexpr int kRegistryConnectMs = 1000;
constexpr int kRegistrationReplyMs = 2000;
constexpr int kHealthCheckReplyMs = 1000;

// --------------------------------------------------------------- device links
// Serial, TCP and Bluetooth links one page may hold open at once.  Each takes
// descriptors and a reader thread; without a bound one page could take every
// descriptor of the service and lock other pages out.
constexpr size_t kMaxLinksPerPage = 64;
// The most one delivery of received device data holds: a fast device fills
// the gathering window with megabytes, which the page gets late and may not
// be able to take as one message.
constexpr size_t kMaxLinkBatchBytes = 1024 * 1024;
// How long a serial port is tried while it is missing or busy (a device
// being plugged in, another program closing it), and how often.
constexpr std::chrono::milliseconds kSerialOpenLimit = std::chrono::seconds(180);
constexpr std::chrono::milliseconds kSerialOpenRetry{100};
// How long a write may wait for a device that takes nothing before it fails
// with ETIMEDOUT: the connection thread that writes must not hang for ever.
constexpr std::chrono::milliseconds kWriteStallLimit{30000};
// A call to the Bluetooth service (BlueZ over D-Bus): it answers from its
// own state in milliseconds; a hung daemon must not hold the page.
constexpr int kBluezCallTimeoutMs = 1000;
// Printer targets on devices: serial ports take the file in small pieces
// (their drivers buffer little); network printers in large ones, each one
// read and sent without a copy of the whole file.
constexpr size_t kSerialChunk = 1024;
constexpr size_t kNetworkChunk = 10 * 1024 * 1024;
// A network printer on the local network answers a connect within
// milliseconds; one that is off must not hold the job long.
constexpr int kNetworkConnectTimeoutMs = 1500;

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
// Conversations one page may have running at once (subscriptions, links and
// jobs that have not sent their last message).  Each holds memory and some
// hold threads or devices; a page that asks for more gets an error and the
// last message for the extra request, and may go on once others have ended.
constexpr size_t kMaxPageHandlers = 1024;
// A site a page adds to the allow or block list through "sites_manager" is a
// host, so at most a DNS name long (253), with an optional port after it.
constexpr size_t kMaxSiteHostLength = 253;
// An IPP reply forwarded to a page, counted after any content decoding.  A
// printer's answers (attributes, job lists, icons) stay far below it; the
// page gets four bytes of JSON text per byte, and a small compressed reply
// must not inflate to gigabytes.
constexpr size_t kMaxIppReplyBytes = 16u * 1024 * 1024;
// A forwarded IPP message's whole exchange: a printer answers in seconds,
// also with a large document; one that hangs must not hold the page.
constexpr int kIppForwardTimeoutMs = 20000;
// Page-supplied text (ids, error texts, URLs) in one log line; longer text is
// cut where a character begins and marked with kLogCutMarker.
constexpr size_t kMaxLoggedPageText = 1024;
constexpr const char* kLogCutMarker = "...[cut]";

// ----------------------------------------------------------------- print jobs
// What one job may put on the disk and how long its outside work
// may take.  A package of a few kilobytes can unpack to gigabytes and a
// header of thirty bytes can ask for billions of copies; these bound both.

// Bytes one job may unpack or download into its job folder, every entry and
// download counted, and also the most one entry may give.  Whatever the
// figure, a job never takes the job folder's file system below
// kJobFolderFreeSpaceMargin.
constexpr uint64_t kMaxJobUnpackedBytes = uint64_t{4} << 30;  // 4 GiB
// Free space a job always leaves on its job folder's file system, so that
// the rest of the desktop (and the printing service's own spool) keeps room.
constexpr uint64_t kJobFolderFreeSpaceMargin = uint64_t{256} << 20;  // 256 MiB
// A package's "metadata.json" describes files; nothing real comes near this.
constexpr uint64_t kMaxMetadataBytes = uint64_t{16} << 20;  // 16 MiB
// The whole of one download, both attempts together: a trickling server must
// not hold the page's connection for ever.
constexpr std::chrono::milliseconds kDownloadTimeLimit = std::chrono::minutes(10);
// Copies one job may ask for: the printing service's own ceiling (CUPS's
// default MaxCopies, which its scheduler enforces as "copies-supported"
// 1-9999 and refuses above).  Raw data is repeated by us once per copy, so
// without this a header could fill the disk.
constexpr int32_t kMaxCopies = 9999;
// A LibreOffice conversion that has not ended by then is taken as hung; its
// whole process group is killed.
constexpr std::chrono::milliseconds kOfficeConversionTimeLimit = std::chrono::minutes(5);
// Pages one file's range may print, as a multiple of the file's own pages: a
// page named again and again ("1,1,1,...", "1-1000" fifty thousand times)
// is what copies are for, and a range of a few kilobytes must not build
// millions of pages.  Checked before any page list is made.
constexpr int64_t kMaxRangePagesPerPage = 100;

// Connecting to the printing service's scheduler.  A local scheduler answers
// at once; a remote one (ServerName) over a slow link may take seconds, and
// a scheduler that never answers must not hold a print job for ever.
constexpr int kCupsConnectTimeoutMs = 30000;

// One PDF page's rendering, measured in a process of its own before the page
// is drawn: a page of a few kilobytes whose forms nest in forms takes hours.
// A real page (maps, drawings), also on a slow ARM board, takes seconds.
constexpr std::chrono::seconds kPdfPageRenderTimeLimit{30};

// ------------------------------------------------------------------ pictures
// Pixels of one picture (image file or TIFF page) that is drawn.  Its size is
// read from the file's header and a larger picture is refused before any
// pixel is decoded: a file of a few hundred bytes can claim 60000 x 60000
// pixels, gigabytes once decoded.  A 600 dpi A4 scan (5000 x 7000), a
// 50-megapixel photo and an 8000 x 8000 picture print.
constexpr uint64_t kMaxPicturePixels = 100'000'000;

}  // namespace tavrel::limits
