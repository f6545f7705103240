/*
 * Moves bytes between a descriptor and its owner in both directions. On the way in, a reader
 * thread polls the descriptor together with an eventfd, adds what it reads to a mutex-guarded
 * buffer and calls notify; the owner then takes the text, with a character still cut at the end
 * held back. Stop writes the eventfd to break the poll, so the descriptor and the buffer must stay
 * alive until it returns. On the way out, WriteAll runs on the caller's thread, shares none of
 * that state and loops over partial writes until it is done, fails or stalls.
 */
#include "devices/DeviceLink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/CommonUtils.h"
#include "core/Limits.h"
#include "core/MainThread.h"

namespace tavrel {

using Clock = std::chrono::steady_clock;

// --- Received bytes ----------------------------------------------------------

void TReceiveBuffer::Append(const char* data, size_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    bytes_.append(data, count);
}

ssize_t TReceiveBuffer::ReadFrom(int fd, size_t most) {
    // FIONREAD tells what is waiting; when it cannot, a small read finds out
    // (the other end's close, an error, or the first bytes).
    constexpr size_t kProbe = 4096;
    // With most = 1024 and 300 bytes waiting, 300 are asked for; with a count of 0, which is also
    // what a closed peer shows, 1024.
    int waiting = 0;
    const size_t want = (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)
                            ? std::min(most, static_cast<size_t>(waiting))
                            : std::min(most, kProbe);
    std::lock_guard<std::mutex> guard(lock_);
    const size_t before = bytes_.size();
    bytes_.resize(before + want);
    const ssize_t n = read(fd, bytes_.data() + before, want);
    // Run decides from errno whether a failed read is final, so it is kept across the resize that
    // drops the unused room.
    const int error = errno;
    bytes_.resize(before + (n > 0 ? static_cast<size_t>(n) : 0));
    errno = error;
    return n;
}

std::string TReceiveBuffer::Take() {
    std::string bytes;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // After the bytes 41 E2 82, two are kept and "A" is handed out; once AC arrives, the next
        // call gives the whole euro sign.
        const size_t keep = ended_ ? 0 : IncompleteUtf8Tail(bytes_);
        if (keep == 0) {
            bytes.swap(bytes_);
        } else {
            bytes.assign(bytes_, 0, bytes_.size() - keep);
            bytes_.erase(0, bytes_.size() - keep);
        }
    }
    // Device text is nearly always valid already: hand it on without a copy.
    if (IsValidUtf8(bytes)) return bytes;
    return Latin1FallbackUtf8(bytes);
}

void TReceiveBuffer::MarkEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = true;
}

void TReceiveBuffer::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    bytes_.clear();
    // Left true, it would make the next reader's first split character come out in pieces.
    ended_ = false;
}

bool TReceiveBuffer::Empty() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_.empty();
}

size_t ClampReceiveSize(long long requested) {
    return static_cast<size_t>(std::clamp<long long>(requested, 1, 1024 * 1024));
}

// --- Reader thread -----------------------------------------------------------

void TDeviceReader::Start(int fd, size_t chunkSize, std::chrono::milliseconds batch, TReceiveBuffer& buffer,
                          TNotify notify, TRoomWait waitRoom) {
    // Joins an earlier thread first: assigning to a joinable std::thread ends the program.
    Stop();
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw Exception("Could not start the device reader: " + ErrnoText(errno));
    stop_ = false;
    ended_ = false;
    chunkSize = std::max<size_t>(chunkSize, 1);
    thread_ = std::thread([this, fd, chunkSize, batch, &buffer, notify = std::move(notify),
                           waitRoom = std::move(waitRoom)] {
        Run(fd, chunkSize, batch, buffer, notify, waitRoom);
        ended_ = true;
    });
}

void TDeviceReader::Stop() {
    if (thread_.joinable()) {
        // Set before the eventfd is written, so the woken thread finds it. Nobody reads the
        // eventfd, so it stays readable and no later poll can block either.
        stop_ = true;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
        // The reader may be inside a waited call to the main thread: when
        // that is us, keep serving the queue until it has ended.
        if (mainthread::IsMainThread()) {
            while (!mainthread::WaitServing([this] { return ended_.load(); }, std::chrono::seconds(1))) {
            }
        }
        thread_.join();
    }
    // Closed only after the join, because Run polls it; this also frees an eventfd whose thread
    // never started.
    if (wakeFd_ >= 0) {
        close(wakeFd_);
        wakeFd_ = -1;
    }
}

void TDeviceReader::Run(int fd, size_t chunkSize, std::chrono::milliseconds batch, TReceiveBuffer& buffer,
                        const TNotify& notify, const TRoomWait& waitRoom) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    bool gone = false;
    const std::function<bool()> stopped = [this] { return stop_.load(); };
    while (!stop_ && !gone) {
        // Nothing is read while the page's replies pile up: the bytes stay
        // with the device, whose flow control then holds the sender back.
        if (waitRoom) {
            waitRoom(stopped);
            if (stop_) return;
        }
        // Wait without limit for the first byte, then gather until the batch ends.
        bool received = false;
        size_t batchBytes = 0;
        Clock::time_point batchEnd{};
        for (;;) {
            int timeout = -1;
            if (received) {
                if (batch.count() == 0) break;
                // Rounded up: 0.4 ms left becomes a 1 ms wait, where rounding down would give 0
                // and end the batch early.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(batchEnd - Clock::now());
                if (left.count() <= 0) break;
                timeout = static_cast<int>(left.count());
            }
            const int ready = poll(fds, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                gone = true;
                break;
            }
            if (stop_ || fds[1].revents) return;
            if (ready == 0) break;  // the batch is over
            // A hang-up is not handled here: the read below still collects bytes that arrived
            // before it, then reports the end.
            if (fds[0].revents & POLLNVAL) {
                gone = true;
                break;
            }
            // At least 1, since a full batch has already left the loop; a read of 0 bytes would
            // return 0 and pass for a close.
            const ssize_t n = buffer.ReadFrom(fd, std::min(chunkSize, limits::kMaxLinkBatchBytes - batchBytes));
            if (n > 0) {
                if (!received) batchEnd = Clock::now() + batch;
                received = true;
                batchBytes += static_cast<size_t>(n);
                if (batchBytes >= limits::kMaxLinkBatchBytes) break;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                gone = true;  // the other end closed, or the device went away
                break;
            }
        }
        if (stop_) return;
        if (gone) buffer.MarkEnded();
        // Ends a pass without news, except when the link is gone and a cut character is still
        // held: MarkEnded above lets this last notification hand it out.
        if (!received && !(gone && !buffer.Empty())) continue;
        try {
            notify();
        } catch (const EMainThreadCancelled&) {
            return;
        } catch (...) {
        }
    }
}

// --- Writing -----------------------------------------------------------------

int WriteAll(int fd, std::string_view data, bool isSocket, size_t& written, std::chrono::milliseconds stallLimit) {
    written = 0;
    while (written < data.size()) {
        const char* from = data.data() + written;
        const size_t count = data.size() - written;
        const ssize_t n = isSocket ? send(fd, from, count, MSG_NOSIGNAL) : write(fd, from, count);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        // The device takes nothing right now: wait until it does, within the limit.
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            // The limit is for one stall, not for the whole write: a device that takes a few bytes
            // each time starts it afresh.
            ready = poll(&p, 1, static_cast<int>(stallLimit.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return errno;
        if (ready == 0) return ETIMEDOUT;
        if (p.revents & POLLNVAL) return EBADF;
        // With POLLOUT also set, the next send or write reports the error itself; without it, a
        // socket is asked for the cause through SO_ERROR.
        if ((p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLOUT)) {
            int error = 0;
            socklen_t len = sizeof error;
            if (isSocket && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0) return error;
            return isSocket ? EPIPE : EIO;
        }
    }
    return 0;
}

std::string ErrnoText(int error) { return std::string(strerror(error)) + " (" + std::to_string(error) + ")"; }

}  // namespace tavrel
