// What the serial, TCP and Bluetooth links share: the buffer of received
// bytes that hands them out as valid text, the reader thread that waits for
// bytes or a stop request without polling delays, and a write that delivers
// every byte or fails with the reason.
//
// Threads: the reader appends on its own thread and tells its owner through
// a callback on that thread (the links turn it into a waited main-thread
// call); the owner takes the text on any thread.  Stop may be called from
// any thread, the main thread included: there it keeps serving the
// main-thread queue while it waits, since the reader may be waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/Exceptions.h"
#include "core/Limits.h"
#include "core/MainThread.h"

namespace tavrel {

// Bytes a reader has received and its owner has not taken yet.
class TReceiveBuffer {
public:
    void Append(const char* data, size_t count);
    // Reads what fd holds, at most `most` bytes, straight into the buffer
    // (room is made only for what is there, never for `most`).  read()'s
    // result; errno as read left it.
    ssize_t ReadFrom(int fd, size_t most);
    // Everything received so far as valid UTF-8 (valid sequences unchanged,
    // other bytes read as Latin-1); the buffer is then empty.  A character
    // cut at the end waits for its remaining bytes, unless the reader has
    // ended (nothing more can come).
    std::string Take();
    // The reader has ended: the next Take hands out every byte.
    void MarkEnded();
    // Empty, and ready for a new reader.
    void Clear();
    bool Empty() const;

private:
    mutable std::mutex lock_;
    std::string bytes_;
    bool ended_ = false;
};

// Per-receive sizes are clamped to this range (1 byte .. 1 MiB).
size_t ClampReceiveSize(long long requested);

// Blocks a reader thread while whoever takes its data has no room for more,
// until there is room again or stopped() turns true.  A device whose reader
// waits keeps its bytes, and its flow control holds the sender back.
using TRoomWait = std::function<void(const std::function<bool()>& stopped)>;

// One thread that reads a descriptor until it is stopped, the other end
// closes, or reading fails.
class TDeviceReader {
public:
    // Called on the reader thread after bytes were added to the buffer (and
    // once more at the end when bytes were held back).  An exception ends
    // the reader when it is EMainThreadCancelled; others are dropped.
    using TNotify = std::function<void()>;

    TDeviceReader() = default;
    ~TDeviceReader() { Stop(); }
    TDeviceReader(const TDeviceReader&) = delete;
    TDeviceReader& operator=(const TDeviceReader&) = delete;

    // Reads chunks of up to chunkSize bytes from fd (which the owner keeps
    // open until Stop returns).  batch 0: notify after every read; else one
    // notification per batch, batch after its first byte, so a quiet line
    // ends a batch as early as a busy one; a batch also ends once it holds
    // limits::kMaxLinkBatchBytes.  waitRoom (may be empty) runs before
    // each batch.
    void Start(int fd, size_t chunkSize, std::chrono::milliseconds batch, TReceiveBuffer& buffer, TNotify notify,
               TRoomWait waitRoom = {});
    // Asks the thread to end and waits for it; safe to call again.
    void Stop();
    // False once the thread has ended by itself (the other end closed).
    bool Running() const { return thread_.joinable() && !ended_; }

private:
    void Run(int fd, size_t chunkSize, std::chrono::milliseconds batch, TReceiveBuffer& buffer, const TNotify& notify,
             const TRoomWait& waitRoom);

    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
};

// The notification of a link whose owner hears of received data through
// onData(owner), called on the main thread (the reader waits for it); while
// onData is unset, received bytes are dropped.
template <class Owner>
TDeviceReader::TNotify NotifyOnMainThread(Owner& owner, const std::function<void(Owner&)>& onData,
                                          TReceiveBuffer& buffer) {
    return [&owner, &onData, &buffer] {
        if (!onData) {
            buffer.Clear();
            return;
        }
        mainthread::Call([&owner, &onData] { onData(owner); });
    };
}

using limits::kWriteStallLimit;

// Writes every byte of data to the non-blocking fd (send with MSG_NOSIGNAL
// for sockets, so a vanished peer raises no SIGPIPE).  Returns 0, or the
// error number of the failure; written tells how far it got.
int WriteAll(int fd, std::string_view data, bool isSocket, size_t& written,
             std::chrono::milliseconds stallLimit = kWriteStallLimit);

// "text (error number)" for log and error texts.
std::string ErrnoText(int error);

}  // namespace tavrel
