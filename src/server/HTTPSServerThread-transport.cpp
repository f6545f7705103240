// The connection's bytes: the plain socket or TLS over it, and its waits.
#include "server/detail/HTTPSServerThread.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "server/detail/ServerShared.h"

namespace tavrel::server {

namespace {

// Local wall-clock time. The milliseconds are the remainder of the epoch count by 1000, so 42 ms
// past 09:05:07 gives "09:05:07.042".
std::string TimeOfDayText() {
    auto now = std::chrono::system_clock::now();
    time_t t = std::chrono::system_clock::to_time_t(now);
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
                              1000);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms);
    return buf;
}

// Sixteen records of 16 KiB a write: more gains nothing on loopback.
constexpr int kTlsWriteBatch = 256 * 1024;

const char* BoolToText(bool b) { return b ? "true" : "false"; }

// The static makes OpenSSL hand out the slot once for the process, so Handshake stores the thread
// pointer under the same index TlsInfoCb reads.
int SslIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

// True means the socket has something to report, which includes an error or hang-up that was not
// asked for in events. False covers timeout, poll failure, termination and a bare wake-up alike,
// so callers recheck their own state.
bool THTTPSServerThread::Wait(short events, int timeoutMs) {
    pollfd p[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int r = poll(p, 2, timeoutMs);
    if (terminated_) return false;
    if (r <= 0) return false;
    if (p[1].revents) DrainWake();
    return p[0].revents != 0;
}

// Empties wakeFd_, since a leftover value would make each later poll return at once. The loop ends
// only when read stops giving bytes, so the descriptor must be non-blocking.
void THTTPSServerThread::DrainWake() {
    uint64_t v;
    while (read(wakeFd_, &v, sizeof v) > 0) {
    }
}

THTTPSServerThread::Io THTTPSServerThread::ReadSome(void* buf, size_t len, size_t& got) {
    got = 0;
    if (!ssl_) {
        ssize_t n = recv(fd_, buf, len, 0);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return Io::Ok;
        }
        // Zero falls through to Closed: it is the peer's orderly end of stream.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Io::WouldBlock;
        return Io::Closed;
    }
    // SSL_get_error also looks at this thread's error queue; a stale entry would turn a mere retry
    // into Closed.
    ERR_clear_error();
    // SSL_read takes an int, so a length of 3 GiB is cut to 1 GiB instead of turning negative.
    int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 30)));
    FlushTlsLog();
    if (n > 0) {
        got = static_cast<size_t>(n);
        return Io::Ok;
    }
    switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_READ:
            return Io::WouldBlock;
        case SSL_ERROR_WANT_WRITE:
            // A TLS read may have to send first. The flag is only set here, never cleared, so a
            // caller that relies on it resets it before the call.
            sslWantsWrite_ = true;
            return Io::WouldBlock;
        default:
            return Io::Closed;
    }
}

THTTPSServerThread::Io THTTPSServerThread::WriteSome(const void* buf, size_t len, size_t& sent) {
    sent = 0;
    if (!ssl_) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        ssize_t n = send(fd_, buf, len, MSG_NOSIGNAL);
        if (n >= 0) {
            sent = static_cast<size_t>(n);
            return n > 0 ? Io::Ok : Io::WouldBlock;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::WouldBlock;
        return Io::Closed;
    }
    ERR_clear_error();
    int n = SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 30)));
    FlushTlsLog();
    if (n > 0) {
        sent = static_cast<size_t>(n);
        // The batch leaves once the caller's bytes are all in it: nothing
        // waits there for more that may not come.  A batch the socket cannot
        // take yet stays pending (OutputPending) and leaves with the next
        // write or flush.
        if (sent == len && FlushTls() == Io::Closed) return Io::Closed;
        return Io::Ok;
    }
    switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_WRITE:
            sslWantsWrite_ = true;
            return Io::WouldBlock;
        case SSL_ERROR_WANT_READ:
            sslWriteWantsRead_ = true;
            return Io::WouldBlock;
        default:
            return Io::Closed;
    }
}

bool THTTPSServerThread::WriteAll(const std::string& data) {
    // The bytes, then what of them a batch still holds.
    size_t off = 0;
    // With empty data this only drains the batch. On a plain socket TlsBatchedBytes is 0, so the
    // offset alone decides.
    while (off < data.size() || TlsBatchedBytes() > 0) {
        size_t sent = 0;
        // A flag left over from an earlier round would wait for POLLOUT when TLS needs input, and
        // a writable socket would make that a busy loop.
        sslWantsWrite_ = false;
        const Io r = off < data.size() ? WriteSome(data.data() + off, data.size() - off, sent) : FlushTls();
        if (r == Io::Closed) return false;
        off += sent;
        if (r == Io::WouldBlock) {
            // The result is ignored: after at most 100 ms the same bytes are tried again, as off
            // has not moved and SSL_write expects a repeat of the same data.
            Wait(sslWantsWrite_ || !ssl_ ? POLLOUT : POLLIN, 100);
            if (terminated_) return false;
        }
    }
    return true;
}

void THTTPSServerThread::BatchTlsWrites() {
    if (!ssl_ || tlsBatch_) return;
    BIO* socketBio = SSL_get_wbio(ssl_);
    BIO* batch = BIO_new(BIO_f_buffer());
    if (!socketBio || !batch || BIO_set_write_buffer_size(batch, kTlsWriteBatch) != 1) {
        BIO_free(batch);  // records go one by one, as without a batch
        return;
    }
    // The chain holds the socket's BIO as well as the read side does.
    BIO_up_ref(socketBio);
    BIO_push(batch, socketBio);
    // This drops the SSL's former write-side hold on socketBio and takes over the batch. tlsBatch_
    // is thus a borrowed pointer, valid only while the batch stays in ssl_.
    SSL_set0_wbio(ssl_, batch);
    tlsBatch_ = batch;
}

void THTTPSServerThread::UnbatchTlsWrites() {
    // Freeing a batch that still holds bytes would lose them mid-stream, so it stays in place
    // until a flush has emptied it.
    if (!tlsBatch_ || TlsBatchedBytes() > 0) return;
    BIO* socketBio = BIO_next(tlsBatch_);
    // The new write side needs its own reference before the old chain is released, or the read and
    // write sides would share a single one.
    BIO_up_ref(socketBio);
    // Frees the batch and its hold on the socket's BIO.
    SSL_set0_wbio(ssl_, socketBio);
    tlsBatch_ = nullptr;
}

size_t THTTPSServerThread::TlsBatchedBytes() const {
    // BIO_wpending can return a negative value on failure, which would become a huge size_t
    // without the clamp.
    return tlsBatch_ ? static_cast<size_t>(std::max<long>(BIO_wpending(tlsBatch_), 0)) : 0;
}

THTTPSServerThread::Io THTTPSServerThread::FlushTls() {
    if (TlsBatchedBytes() == 0) return Io::Ok;
    if (BIO_flush(tlsBatch_) > 0) return Io::Ok;
    if (BIO_should_retry(tlsBatch_)) {
        // What the socket did not take stays in the batch, so calling again continues the flush.
        sslWantsWrite_ = true;
        return Io::WouldBlock;
    }
    return Io::Closed;
}

void THTTPSServerThread::TlsInfoCb(const SSL* ssl, int where, int ret) {
    if (!(where & SSL_CB_ALERT)) return;
    auto* self = static_cast<THTTPSServerThread*>(SSL_get_ex_data(ssl, SslIndex()));
    if (!self) return;
    // OpenSSL packs the alert level above the low byte: 0x228 gives level 2, fatal, and code 40.
    int level = ret >> 8, code = ret & 0xff;
    if (code == SSL3_AD_CLOSE_NOTIFY) return;  // the ordinary end, not an error
    char line[256];
    snprintf(line, sizeof line,
             "[%s] SSL Error - Code: %d, Fatal: %s, Remote: %s, WSActive: %s, Status: %d, PendingCount: %d",
             TimeOfDayText().c_str(), code, BoolToText(level == SSL3_AL_FATAL), BoolToText((where & SSL_CB_READ) != 0),
             BoolToText(self->wsActive_.load()), self->status_.load(), self->pendingCount_.load());
    // Only queued here; FlushTlsLog sends it on once the SSL call has returned.
    self->tlsLog_.push_back(line);
}

void THTTPSServerThread::FlushTlsLog() {
    // Logged outside OpenSSL's callback: the log call waits for the main
    // thread and may throw.
    std::vector<std::string> lines;
    // The swap empties the queue before logging starts, so a throw from Log cannot make the same
    // lines appear again.
    lines.swap(tlsLog_);
    for (const std::string& l : lines) shared_->Log(l);
}

bool THTTPSServerThread::Handshake() {
    ssl_ = SSL_new(shared_->sslCtx.get());
    if (!ssl_) return false;
    // Set before SSL_accept, during which the callback can already fire and look up this pointer.
    SSL_set_ex_data(ssl_, SslIndex(), this);
    SSL_set_info_callback(ssl_, &THTTPSServerThread::TlsInfoCb);
    SSL_set_fd(ssl_, fd_);
    // Wait's result is not needed, because termination and the set-up deadline are checked again
    // before each attempt. On failure ssl_ stays set; it is not freed here.
    while (!terminated_ && !SetUpExpired()) {
        ERR_clear_error();
        int r = SSL_accept(ssl_);
        FlushTlsLog();
        if (r == 1) return true;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ)
            Wait(POLLIN, SetUpWaitMs());
        else if (e == SSL_ERROR_WANT_WRITE)
            Wait(POLLOUT, SetUpWaitMs());
        else
            return false;
    }
    return false;
}

}  // namespace tavrel::server
