/*
 * Serves one accepted connection on a thread of its own, from the first byte to the closing of its
 * descriptor. A first byte of 0x02 leads to the registry channel; other connections go through an
 * optional TLS handshake, the HTTP upgrade and then a poll loop that drives wslay. Senders on
 * other threads append to a locked queue and wake the poll through an eventfd; the loop hands the
 * queue to wslay, which writes through the transport routines here. Incoming frames are gathered
 * in the wslay callbacks and passed to the message handler on the connection's thread.
 */
#include "server/WsConnection.h"

#include "core/CommonUtils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <chrono>
#include <cstring>
#include <ctime>

#include "core/MainThread.h"
#include "server/ServerShared.h"

namespace tavrel::server {

namespace http = boost::beast::http;

namespace {

// Messages up to this size are copied into one frame; larger ones are read
// straight from their buffer, frame by frame.
constexpr size_t kSingleFrameLimit = 64 * 1024;
// The longest WebSocket frame header, and how much payload joins it.
constexpr size_t kMaxFrameHeader = 14;
// 16 KiB is also the most plaintext one TLS record carries, so a header and the payload joined to
// it fit in a single record.
constexpr size_t kCoalesceLimit = 16 * 1024;

// A value of nothing but blanks comes back empty, so ReadRequest treats such an origin like a
// missing one.
std::string TrimBlanks(std::string s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The path of a request target: origin-form as it is, else the path part of
// an absolute URL.
std::string GetURLPath(const std::string& target) {
    if (!target.empty() && target[0] == '/') return target;
    size_t scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    size_t slash = target.find('/', scheme + 3);
    if (slash == std::string::npos) return "/";
    size_t end = target.find_first_of("?#", slash);
    return target.substr(slash, end == std::string::npos ? std::string::npos : end - slash);
}

bool HasToken(boost::beast::string_view list, boost::beast::string_view token) {
    return http::token_list(list).exists(token);
}

std::string WebSocketAccept(const std::string& key) {
    static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string in = key + kGuid;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, md, static_cast<int>(mdLen));
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string TimeOfDayText() {
    auto now = std::chrono::system_clock::now();
    time_t t = std::chrono::system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, so the two parts of the text belong
    // together.
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms);
    return buf;
}

const char* BoolToText(bool b) { return b ? "true" : "false"; }

// The index is reserved once for the process and shared by all connections; Handshake stores the
// connection under it and TlsInfoCb reads it back.
int SslIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A name counts wherever it stands in the path, with letter case respected. Exchange closes such a
// connection with code 1000 once the reply is out.
bool IsInformationPath(const std::string& path) {
    return path.find("getWorkerInstance") != std::string::npos ||
           path.find("getClientAppInfo") != std::string::npos ||
           path.find("getInstances") != std::string::npos;
}

}  // namespace

THTTPSServerThread::THTTPSServerThread(std::shared_ptr<ListenerShared> shared, int fd, bool tls,
                                       bool registry, bool sniffed)
    : shared_(std::move(shared)),
      fd_(fd),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      tls_(tls),
      registry_(registry),
      sniffed_(sniffed) {
    // Takes over fd: from here on this object closes it. The two ends are read now, while the
    // socket is still connected; remotePort_ keeps its initial value when they cannot be had.
    hasEnds_ = GetSocketConnection(fd_, ends_);
    if (hasEnds_) remotePort_ = ends_.Peer.Port;
}

// Run has normally released the TLS object and the socket by now, leaving null and -1 behind, so
// they are not released twice. The wslay context lives until the last reference to the connection
// is gone.
THTTPSServerThread::~THTTPSServerThread() {
    if (ws_) wslay_event_context_free(ws_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

// The thread is detached and nobody joins it, so the captured pointer is what keeps the object
// alive while Run works. The object must already belong to a shared_ptr, or shared_from_this
// throws.
void THTTPSServerThread::Start() {
    auto self = shared_from_this();
    std::thread([self] { self->Run(); }).detach();
}

// The flag is set before the eventfd is written, so a poll woken by the write finds it. The
// connection's thread then leaves its loops by itself; nothing is waited for here.
void THTTPSServerThread::Terminate() {
    terminated_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

// Shuts the socket down instead of closing it: the connection's thread may be using the
// descriptor, and a closed number could be given to another socket at once. The lock shared with
// CloseSocket keeps the shutdown from hitting a number that is already free.
void THTTPSServerThread::ForceClose() {
    Terminate();
    std::lock_guard<std::mutex> lk(fdLock_);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void THTTPSServerThread::CloseSocket() {
    std::lock_guard<std::mutex> lk(fdLock_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// The whole life of the connection: choose the protocol, serve it, then release everything in a
// fixed order. Exceptions from serving stop here, because one leaving a thread function would end
// the process.
void THTTPSServerThread::Run() {
    // OpenSSL writes to the socket with write(): a peer gone away must give
    // EPIPE on this thread, not a signal that ends the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    try {
        if (!sniffed_) {
            // The first byte decides, as on the master port; a peer that says
            // nothing for 2 s is let go.
            unsigned char b = 0;
            // The byte is only peeked at and stays in the socket: RunRegistry reads the 0x02
            // itself, and a TLS or HTTP parser needs its first byte too.
            if (!Wait(POLLIN, 2000) || recv(fd_, &b, 1, MSG_PEEK) != 1) {
                OrderlyShutdown(fd_, terminated_);
            } else {
                if (b == 0x02) registry_ = true;
                sniffed_ = true;
            }
        }
        if (sniffed_) {
            if (registry_)
                RunRegistry();
            else
                RunWebSocket();
        }
    } catch (const std::exception& e) {
        shared_->Log(std::string("Connection ended by an error: ") + e.what());
    } catch (...) {
    }
    // Set before the queue is emptied, so that Enqueue turns later messages away.
    closed_ = true;
    wsActive_ = false;
    {
        std::lock_guard<std::mutex> lk(queueLock_);
        queue_.clear();
        pendingCount_ = 0;
    }
    // The handler is taken out under the lock but told outside it, so OnClosed may call back into
    // this connection without blocking on handlerLock_. Emptying handler_ also drops the
    // connection's own reference to it.
    std::shared_ptr<IMessageHandler> handler;
    {
        std::lock_guard<std::mutex> lk(handlerLock_);
        handler.swap(handler_);
    }
    if (handler) {
        try {
            handler->OnClosed();
        } catch (const std::exception& e) {
            shared_->Log(std::string("Failed to release WS client resources. Error: ") + e.what());
        } catch (...) {
        }
    }
    handler.reset();
    // The TLS object goes before the descriptor it works on, and the pointer is cleared for the
    // destructor's sake.
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    CloseSocket();
    // Comes last, after the socket is gone. The pointer held by the thread started in Start keeps
    // this object valid even if the list held the only other reference.
    shared_->RemoveClient(this);
}

void THTTPSServerThread::RunRegistry() {
    // Registry code works on a blocking socket of its own pace.
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    unsigned char b = 0;
    // Consumes the start byte that was so far only peeked at, so the channel begins at the frame's
    // length. A creator that passes sniffed as true must likewise leave this byte unread.
    if (recv(fd_, &b, 1, 0) != 1 || b != 0x02) {
        OrderlyShutdown(fd_, terminated_);
        return;
    }
    if (shared_->masterWorker) ServeRegistryChannel(fd_, terminated_, shared_->masterWorker, shared_->link);
    OrderlyShutdown(fd_, terminated_);
}

// ---------------------------------------------------------------- transport

bool THTTPSServerThread::Wait(short events, int timeoutMs) {
    // Watches the socket and the wake descriptor together. True means that the socket has an
    // event, an error or hang-up included, which the next read or write will report. False covers
    // a stop, a timeout, a failed poll and a wake without socket activity; callers in the transfer
    // loops ignore the result and simply try again.
    pollfd p[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int r = poll(p, 2, timeoutMs);
    if (terminated_) return false;
    if (r <= 0) return false;
    if (p[1].revents) DrainWake();
    return p[0].revents != 0;
}

// One read takes the eventfd's whole counter and resets it: three wakes of 1 come back as a single
// 3. The next read fails because the descriptor is non-blocking, and that ends the loop.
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
        // Zero bytes from recv is the peer's ordinary end and falls through to Closed; only these
        // errors mean that a later try may succeed.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Io::WouldBlock;
        return Io::Closed;
    }
    // SSL_get_error also looks at this thread's error queue, so an old entry left there could make
    // a mere "try again" look like a fatal error.
    ERR_clear_error();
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
            // TLS may have to write before it can read on. The flag tells the caller to poll for
            // POLLOUT instead of POLLIN; callers clear it before the next attempt.
            sslWantsWrite_ = true;
            return Io::WouldBlock;
        default:
            return Io::Closed;
    }
}

THTTPSServerThread::Io THTTPSServerThread::WriteSome(const void* buf, size_t len, size_t& sent) {
    sent = 0;
    if (!ssl_) {
        ssize_t n = send(fd_, buf, len, MSG_NOSIGNAL);
        if (n >= 0) {
            sent = static_cast<size_t>(n);
            return n > 0 ? Io::Ok : Io::WouldBlock;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::WouldBlock;
        return Io::Closed;
    }
    ERR_clear_error();
    // May send less than asked, as the context enables partial writes. It also accepts a moved
    // buffer, so a retry need not come from the same address. The length is capped because
    // SSL_write takes an int.
    int n = SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 30)));
    FlushTlsLog();
    if (n > 0) {
        sent = static_cast<size_t>(n);
        return Io::Ok;
    }
    switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_WRITE:
            sslWantsWrite_ = true;
            return Io::WouldBlock;
        case SSL_ERROR_WANT_READ:
            return Io::WouldBlock;
        default:
            return Io::Closed;
    }
}

// Used for the short HTTP answers, before wslay exists. Goes on from the first unsent byte until
// all is out, the peer is gone or a stop is asked for.
bool THTTPSServerThread::WriteAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        size_t sent = 0;
        sslWantsWrite_ = false;
        Io r = WriteSome(data.data() + off, data.size() - off, sent);
        if (r == Io::Closed) return false;
        off += sent;
        if (r == Io::WouldBlock) {
            // A plain socket that is full can only wait for room, while TLS may need input first.
            // The 100 ms bound makes the loop look again even when no event comes.
            Wait(sslWantsWrite_ || !ssl_ ? POLLOUT : POLLIN, 100);
            if (terminated_) return false;
        }
    }
    return true;
}

// Runs inside OpenSSL on the connection's thread, so it only collects lines for FlushTlsLog. The
// alert is packed into ret: 0x0228 gives level 2, fatal, and code 40. "Remote" is true for an
// alert that was received and false for one sent.
void THTTPSServerThread::TlsInfoCb(const SSL* ssl, int where, int ret) {
    if (!(where & SSL_CB_ALERT)) return;
    auto* self = static_cast<THTTPSServerThread*>(SSL_get_ex_data(ssl, SslIndex()));
    if (!self) return;
    int level = ret >> 8, code = ret & 0xff;
    if (code == SSL3_AD_CLOSE_NOTIFY) return;  // the ordinary end, not an error
    char line[256];
    snprintf(line, sizeof line,
             "[%s] SSL Error - Code: %d, Fatal: %s, Remote: %s, WSActive: %s, Status: %d, PendingCount: %d",
             TimeOfDayText().c_str(), code, BoolToText(level == SSL3_AL_FATAL),
             BoolToText((where & SSL_CB_READ) != 0), BoolToText(self->wsActive_.load()),
             self->status_.load(), self->pendingCount_.load());
    self->tlsLog_.push_back(line);
}

void THTTPSServerThread::FlushTlsLog() {
    // Logged outside OpenSSL's callback: the log call waits for the main
    // thread and may throw.
    std::vector<std::string> lines;
    // Emptied before logging, so a Log that throws cannot make the same lines come again.
    lines.swap(tlsLog_);
    for (const std::string& l : lines) shared_->Log(l);
}

bool THTTPSServerThread::Handshake() {
    ssl_ = SSL_new(shared_->sslCtx.get());
    if (!ssl_) return false;
    // Must come before SSL_accept: an alert during the handshake already reaches TlsInfoCb, which
    // finds the connection through this entry.
    SSL_set_ex_data(ssl_, SslIndex(), this);
    SSL_set_info_callback(ssl_, &THTTPSServerThread::TlsInfoCb);
    // SSL_set_fd does not hand over ownership; SSL_free leaves fd_ open, and CloseSocket remains
    // responsible for it.
    SSL_set_fd(ssl_, fd_);
    while (!terminated_) {
        ERR_clear_error();
        // On the non-blocking socket each call carries the handshake on from where it stopped, so
        // it is repeated until it succeeds, fails or a stop comes.
        int r = SSL_accept(ssl_);
        FlushTlsLog();
        if (r == 1) return true;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ)
            Wait(POLLIN, 100);
        else if (e == SSL_ERROR_WANT_WRITE)
            Wait(POLLOUT, 100);
        else
            return false;
    }
    return false;
}

// ---------------------------------------------------------------- upgrade

bool THTTPSServerThread::ReadRequest(std::string& leftover) {
    // The parser lives through the whole loop and keeps what it has consumed; acc holds only the
    // bytes it has not taken yet.
    http::request_parser<http::empty_body> parser;
    std::string acc;
    char buf[16384];
    while (!terminated_) {
        size_t got = 0;
        Io r = ReadSome(buf, sizeof buf, got);
        if (r == Io::Closed) return false;
        if (r == Io::WouldBlock) {
            Wait(sslWantsWrite_ ? POLLOUT : POLLIN, 100);
            sslWantsWrite_ = false;
            continue;
        }
        acc.append(buf, got);
        boost::system::error_code ec;
        size_t used = parser.put(boost::asio::const_buffer(acc.data(), acc.size()), ec);
        if (ec == http::error::need_more) {
            acc.erase(0, used);
            continue;
        }
        if (ec) return false;
        // What remains after the header are WebSocket frames the client sent early. They are
        // already out of the socket, so they must reach RecvCb by way of leftover or be lost.
        acc.erase(0, used);
        if (!parser.is_header_done()) continue;
        const auto& req = parser.get();
        requestPath_ = GetURLPath(std::string(req.target()));
        auto it = req.find("Origin");
        origin_ = it == req.end() ? std::string() : TrimBlanks(std::string(it->value()));
        if (origin_.empty()) return false;  // no answer at all, not even HTTP

        bool upgrade = req.method() == http::verb::get && req.version() == 11 &&
                       HasToken(req[http::field::connection], "upgrade") &&
                       HasToken(req[http::field::upgrade], "websocket");
        std::string key(req[http::field::sec_websocket_key]);
        if (!upgrade || key.empty()) {
            WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return false;
        }
        if (req[http::field::sec_websocket_version] != "13") {
            WriteAll("HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
            return false;
        }
        if (!WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      WebSocketAccept(key) + "\r\n\r\n"))
            return false;
        leftover = std::move(acc);
        return true;
    }
    return false;
}

void THTTPSServerThread::RunWebSocket() {
    // Every loop below relies on reads and writes that return at once and does its waiting in
    // poll; a blocking socket would leave a stop unnoticed.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    bool ok = true;
    if (tls_) ok = shared_->sslCtx && Handshake();
    if (ok && ReadRequest(leftover_)) Exchange();
    // A close alert makes sense only after a finished handshake. SSL_shutdown is called once and
    // sends ours without waiting for the peer's.
    if (ssl_ && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        FlushTlsLog();
    }
    // Only this thread closes fd_; a forced close merely shuts it down.
    OrderlyShutdown(fd_, terminated_);
}

void THTTPSServerThread::Exchange() {
    wslay_event_callbacks cbs = {&THTTPSServerThread::RecvCb, &THTTPSServerThread::SendCb, nullptr,
                                 &THTTPSServerThread::FrameStartCb, &THTTPSServerThread::FrameChunkCb,
                                 &THTTPSServerThread::FrameEndCb, nullptr};
    if (wslay_event_context_server_init(&ws_, &cbs, this) != 0) return;
    // wslay then does not collect data messages itself; the frame callbacks gather them, which is
    // why the message callback above is null. The mask callback is null because a server sends its
    // frames unmasked.
    wslay_event_config_set_no_buffering(ws_, 1);
    wslay_event_config_set_max_recv_msg_length(ws_, kMaxBinaryMessage);
    wsActive_ = true;

    bool accepted = false;
    std::string reply;
    auto self = shared_from_this();
    // Without a callback accepted stays false and the connection is refused. The 101 answer has
    // already gone, so the refusal travels as close code 403, not as an HTTP status.
    if (shared_->callbacks.OnRequest) {
        // The callback may throw (its own failure, or a stop): the
        // connection ends.
        shared_->CallMain([&] { accepted = shared_->callbacks.OnRequest(origin_, self, reply); });
    }
    if (!accepted) {
        CloseAfterData(403);
    } else if (!reply.empty()) {
        QueueOut(WSLAY_TEXT_FRAME, std::move(reply));
        if (IsInformationPath(requestPath_)) CloseAfterData(1000);
    }

    // Early frames have left the socket, so poll would not report them; the first round has to
    // read without waiting.
    bool readNow = !leftover_.empty();
    while (!terminated_ && !failed_) {
        if (readNow) {
            readNow = false;
            sslWantsWrite_ = false;
            if (wslay_event_recv(ws_) != 0 || failed_) {
                // A protocol error leaves wslay's close frame queued: it goes
                // out if it can (a failed handler's replies do not).
                if (!failed_ && !peerGone_ && wslay_event_want_write(ws_) && wslay_event_send(ws_) == 0)
                    FlushHeld();
                break;
            }
        }
        // Queued messages reach wslay only here, on the connection's thread, so no other thread
        // touches its context while the loop runs.
        FlushQueue();
        if (wslay_event_want_write(ws_)) {
            sslWantsWrite_ = false;
            if (wslay_event_send(ws_) != 0) break;
        }
        if (!held_.data.empty() && FlushHeld() == Io::Closed) break;
        // wslay sends control frames ahead of data: a close asked for after
        // messages waits until they are out.
        if (closeAfterData_ && !OutputPending()) {
            // By now wslay and held_ are both empty, so the close frame cannot overtake data. The
            // next round sends it; closeQueued_ stays set and keeps later messages out.
            wslay_event_queue_close(ws_, closeCode_, nullptr, 0);
            closeAfterData_ = false;
            continue;
        }
        // After the closing handshake wslay wants neither to read nor to write, which is the
        // normal way out of the loop.
        if (!wslay_event_want_read(ws_) && !OutputPending()) break;
        if (peerGone_) break;
        // Bytes already decrypted inside OpenSSL do not make the socket readable; polling now
        // could sleep while a frame is waiting.
        if (ssl_ && SSL_pending(ssl_) > 0) {
            readNow = true;
            continue;
        }
        short events = 0;
        if (wslay_event_want_read(ws_)) events |= POLLIN;
        // Asked for only with something to send: an idle socket is nearly always writable, and
        // poll would return at once in an endless spin.
        if (OutputPending() || sslWantsWrite_) events |= POLLOUT;
        pollfd p[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
        int r = poll(p, 2, 100);
        if (r < 0 && errno != EINTR) break;
        if (p[1].revents) DrainWake();
        // Hang-up and error count as readable too, so that the next read finds out that the peer
        // has gone.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) readNow = true;
    }
    wsActive_ = false;
    closed_ = true;
}

// ---------------------------------------------------------------- sending

void THTTPSServerThread::Enqueue(Pending p) {
    // Callable from any thread. On a closed connection the item is dropped without a word to the
    // sender.
    if (closed_) return;
    {
        std::lock_guard<std::mutex> lk(queueLock_);
        queue_.push_back(std::move(p));
        pendingCount_ = static_cast<int>(queue_.size());
    }
    // Written after the item is in the queue, so the woken loop finds it and need not sit out its
    // 100 ms.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void THTTPSServerThread::SendText(std::string text) {
    // A browser fails the whole connection on a text frame that is not
    // UTF-8; a reply quoting a page's stray bytes must not cost its jobs.
    if (!IsValidUtf8(text)) text = ToValidUtf8(text);
    Enqueue({Pending::Text, std::move(text), 0});
}

void THTTPSServerThread::SendBinary(std::string data) { Enqueue({Pending::Binary, std::move(data), 0}); }

// Takes its place in the queue, so messages sent earlier still go out before the close frame.
void THTTPSServerThread::Close(uint16_t code) { Enqueue({Pending::CloseFrame, {}, code}); }

void THTTPSServerThread::SetMessageHandler(std::shared_ptr<IMessageHandler> handler) {
    std::lock_guard<std::mutex> lk(handlerLock_);
    handler_ = std::move(handler);
}

// Returns a reference of its own, so the handler stays alive during a call even if it is replaced
// meanwhile, and the lock is not held while it runs.
std::shared_ptr<IMessageHandler> THTTPSServerThread::Handler() {
    std::lock_guard<std::mutex> lk(handlerLock_);
    return handler_;
}

// Swaps the whole queue out under the lock and works on it outside, so senders do not wait for
// wslay. Messages behind a close are discarded.
void THTTPSServerThread::FlushQueue() {
    std::vector<Pending> items;
    {
        std::lock_guard<std::mutex> lk(queueLock_);
        items.swap(queue_);
        pendingCount_ = 0;
    }
    for (Pending& p : items) {
        if (closeQueued_) break;  // nothing may follow a close frame
        if (p.kind == Pending::CloseFrame) {
            CloseAfterData(p.code);
        } else {
            QueueOut(p.kind == Pending::Text ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME, std::move(p.data));
        }
    }
}

// The two flags end at different times: closeAfterData_ is cleared when Exchange passes the close
// to wslay, closeQueued_ stays set for good.
void THTTPSServerThread::CloseAfterData(uint16_t code) {
    closeQueued_ = true;
    closeAfterData_ = true;
    closeCode_ = code;
}

void THTTPSServerThread::QueueOut(uint8_t opcode, std::string data) {
    // wslay copies a message queued this way, so data may end with this call. 65536 bytes still
    // take this path; 65537 take the one below.
    if (data.size() <= kSingleFrameLimit) {
        wslay_event_msg msg = {opcode, reinterpret_cast<const uint8_t*>(data.data()), data.size()};
        wslay_event_queue_msg(ws_, &msg);
        return;
    }
    // wslay keeps only a pointer to this entry and reads from it later. Each entry is allocated
    // separately, so its address holds while others come and go.
    outMessages_.push_back(std::make_unique<OutMessage>(OutMessage{std::move(data), 0}));
    wslay_event_fragmented_msg msg{};
    msg.opcode = opcode;
    msg.source.data = outMessages_.back().get();
    msg.read_callback = &THTTPSServerThread::ReadOutCb;
    // A message that was not accepted will never reach ReadOutCb, which otherwise removes the
    // entry.
    if (wslay_event_queue_fragmented_msg(ws_, &msg) != 0) outMessages_.pop_back();
}

ssize_t THTTPSServerThread::ReadOutCb(wslay_event_context_ptr, uint8_t* buf, size_t len,
                                      const wslay_event_msg_source* source, int* eof, void* user) {
    auto* self = static_cast<THTTPSServerThread*>(user);
    auto* m = static_cast<OutMessage*>(source->data);
    // Hands out the next piece: with len 4096, a message of 100000 bytes takes 24 full calls and a
    // 25th of 1696 bytes, which sets eof. Removing the entry then destroys m, so only n is used
    // afterwards.
    size_t n = std::min(len, m->data.size() - m->offset);
    memcpy(buf, m->data.data() + m->offset, n);
    m->offset += n;
    if (m->offset == m->data.size()) {
        *eof = 1;
        // Messages leave in queue order: the finished one is the oldest.
        if (!self->outMessages_.empty() && self->outMessages_.front().get() == m)
            self->outMessages_.pop_front();
    }
    return static_cast<ssize_t>(n);
}

// status_ also appears in the TLS alert lines. The frame callbacks report 2 when a binary frame
// starts and 1 when its message is finished or refused.
void THTTPSServerThread::PostStatus(int status) {
    status_ = status;
    if (!shared_->callbacks.OnStatus) return;
    // The value travels, never the connection.
    auto cb = shared_->callbacks.OnStatus;
    shared_->PostMain([cb, status] { cb(status); });
}

// ---------------------------------------------------------------- wslay callbacks

ssize_t THTTPSServerThread::RecvCb(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int,
                                   void* user) {
    auto* self = static_cast<THTTPSServerThread*>(user);
    if (self->failed_ || self->terminated_) {
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    // Bytes that came with the upgrade request precede anything still in the socket, so they are
    // used up first.
    if (self->leftoverPos_ < self->leftover_.size()) {
        size_t n = std::min(len, self->leftover_.size() - self->leftoverPos_);
        memcpy(buf, self->leftover_.data() + self->leftoverPos_, n);
        self->leftoverPos_ += n;
        if (self->leftoverPos_ == self->leftover_.size()) {
            self->leftover_.clear();
            self->leftoverPos_ = 0;
        }
        return static_cast<ssize_t>(n);
    }
    size_t got = 0;
    switch (self->ReadSome(buf, len, got)) {
        case Io::Ok:
            return static_cast<ssize_t>(got);
        case Io::WouldBlock:
            // For wslay this is the normal end of a round: wslay_event_recv returns 0 and keeps a
            // half-read frame for the next one.
            wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
            return -1;
        case Io::Closed:
        default:
            // Tells a lost socket from a protocol error, so Exchange does not try to send a close
            // frame to nobody.
            self->peerGone_ = true;
            wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
            return -1;
    }
}

ssize_t THTTPSServerThread::SendCb(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int flags,
                                   void* user) {
    auto* self = static_cast<THTTPSServerThread*>(user);
    auto fail = [&](int code) {
        if (code == WSLAY_ERR_CALLBACK_FAILURE) self->peerGone_ = true;
        wslay_event_set_error(ctx, code);
        return ssize_t(-1);
    };
    Held& held = self->held_;
    // Bytes held from an earlier call go first, or the stream would be out of order. If they still
    // do not fit, wslay is told to offer the new data again later.
    if (held.sending) {
        Io r = self->FlushHeld();
        if (r == Io::Closed) return fail(WSLAY_ERR_CALLBACK_FAILURE);
        if (held.sending) return fail(WSLAY_ERR_WOULDBLOCK);
    }
    // wslay hands over a frame's header and its payload separately; sent
    // apart they would make two TLS records and two TCP segments.
    if ((flags & WSLAY_MSG_MORE) && len <= kMaxFrameHeader && held.data.empty()) {
        held.data.assign(reinterpret_cast<const char*>(data), len);
        return static_cast<ssize_t>(len);
    }
    if (!held.data.empty()) {
        // For a 20000-byte payload with a 4-byte header, take is 16384 - 4 = 16380. wslay then
        // offers the remaining 3620 bytes, which go out directly. The taken bytes count as sent
        // even if the socket is full, since held_ now owns them.
        size_t take = std::min(len, kCoalesceLimit - held.data.size());
        held.data.append(reinterpret_cast<const char*>(data), take);
        held.sending = true;
        if (self->FlushHeld() == Io::Closed) return fail(WSLAY_ERR_CALLBACK_FAILURE);
        return static_cast<ssize_t>(take);
    }
    size_t sent = 0;
    switch (self->WriteSome(data, len, sent)) {
        case Io::Ok:
            return static_cast<ssize_t>(sent);
        case Io::WouldBlock:
            return fail(WSLAY_ERR_WOULDBLOCK);
        case Io::Closed:
        default:
            return fail(WSLAY_ERR_CALLBACK_FAILURE);
    }
}

THTTPSServerThread::Io THTTPSServerThread::FlushHeld() {
    // A header held back with nothing after it goes out alone.
    if (!held_.data.empty()) held_.sending = true;
    while (held_.sending) {
        size_t sent = 0;
        Io r = WriteSome(held_.data.data() + held_.pos, held_.data.size() - held_.pos, sent);
        // A partial write moves pos on and leaves sending set, so the next call resumes at that
        // byte.
        held_.pos += sent;
        if (held_.pos == held_.data.size()) {
            held_.data.clear();
            held_.pos = 0;
            held_.sending = false;
            return Io::Ok;
        }
        if (r != Io::Ok) return r;
    }
    return Io::Ok;
}

// Counts held_ as well, because wslay already regards those bytes as sent.
bool THTTPSServerThread::OutputPending() { return wslay_event_want_write(ws_) || !held_.data.empty(); }

void THTTPSServerThread::FrameStartCb(wslay_event_context_ptr ctx,
                                      const wslay_event_on_frame_recv_start_arg* arg, void* user) {
    auto* self = static_cast<THTTPSServerThread*>(user);
    // Opcodes with bit 0x8 are control frames, such as 0x9 for a ping. They may arrive between the
    // fragments of a message, so they must not change its state.
    self->frameIsData_ = (arg->opcode & 0x8) == 0;
    if (!self->frameIsData_ || self->failed_) return;
    // Opcode 0 continues the current message, which keeps its type and, if it was refused, stays
    // refused.
    if (arg->opcode != 0) {
        self->messageOpcode_ = arg->opcode;
        self->messageRefused_ = false;
    }
    self->frameFin_ = arg->fin != 0;
    if (self->messageRefused_) return;
    if (self->messageOpcode_ == WSLAY_TEXT_FRAME) {
        self->textFrame_.clear();
        // The reservation stops at 1 MiB whatever length the frame announces; a longer text grows
        // as its bytes arrive.
        self->textFrame_.reserve(std::min<uint64_t>(arg->payload_length, 1 << 20));
        return;
    }
    if (self->messageOpcode_ != WSLAY_BINARY_FRAME) return;
    self->PostStatus(2);
    // Grows over all frames of the message. Earlier frames passed the same test, so its size is at
    // most kMaxBinaryMessage and the subtraction below cannot wrap.
    std::string& b = self->binary_;
    // The windows over a binary message are 32-bit.  Compared in 64 bits: the
    // announced length may not fit a 32-bit size_t.
    if (arg->payload_length > kMaxBinaryMessage - b.size()) {
        self->RefuseMessage(ctx);
        return;
    }
    size_t need = b.size() + static_cast<size_t>(arg->payload_length);
    try {
        // Grows by at least half: with 100 MB gathered and a 1 MB frame to come, 150 MB are
        // reserved, not 101, so many small frames do not each copy the whole message.
        if (need > b.capacity()) b.reserve(std::max<size_t>(need, b.size() + b.size() / 2));
    } catch (const std::bad_alloc&) {
        // A 32-bit process may not find the room for a message below the limit.
        self->RefuseMessage(ctx);
    }
}

// Ends reading for good. The close frame is queued, FlushQueue lets nothing follow it, and
// Exchange leaves once it is out. Later frames of the message are skipped through messageRefused_.
void THTTPSServerThread::RefuseMessage(wslay_event_context_ptr ctx) {
    messageRefused_ = true;
    // Swapping with an empty string gives the memory back; clear() would normally keep the
    // capacity.
    std::string().swap(binary_);
    std::string().swap(textFrame_);
    wslay_event_queue_close(ctx, WSLAY_CODE_MESSAGE_TOO_BIG, nullptr, 0);
    closeQueued_ = true;
    wslay_event_shutdown_read(ctx);
    if (messageOpcode_ == WSLAY_BINARY_FRAME) PostStatus(1);
}

void THTTPSServerThread::FrameChunkCb(wslay_event_context_ptr ctx, const wslay_event_on_frame_recv_chunk_arg* arg,
                                      void* user) {
    auto* self = static_cast<THTTPSServerThread*>(user);
    if (!self->frameIsData_ || self->failed_ || self->messageRefused_) return;
    const char* d = reinterpret_cast<const char*>(arg->data);
    try {
        if (self->messageOpcode_ == WSLAY_TEXT_FRAME)
            self->textFrame_.append(d, arg->data_length);
        else if (self->messageOpcode_ == WSLAY_BINARY_FRAME)
            self->binary_.append(d, arg->data_length);
    } catch (const std::bad_alloc&) {
        // Nothing may cross wslay's C frames; a frame the memory cannot hold
        // (a large text frame in a 32-bit process) is refused like one too big.
        self->RefuseMessage(ctx);
    }
}

void THTTPSServerThread::FrameEndCb(wslay_event_context_ptr, void* user) {
    auto* self = static_cast<THTTPSServerThread*>(user);
    if (!self->frameIsData_ || self->failed_ || self->messageRefused_) return;
    // A handler's exception must not cross wslay's C frames: it is kept as
    // a failure that ends the connection, its queued replies dropped.
    try {
        // A text frame is handed over as soon as it ends, while binary frames gather until the one
        // with the fin bit. Empty ones are not passed on.
        if (self->messageOpcode_ == WSLAY_TEXT_FRAME) {
            std::string text;
            text.swap(self->textFrame_);
            auto h = self->Handler();
            if (h && !text.empty()) h->OnText(text);
        } else if (self->messageOpcode_ == WSLAY_BINARY_FRAME && self->frameFin_) {
            // Moved, not copied, into a shared constant string, so a handler can keep a large
            // payload by holding the pointer.
            auto payload = std::make_shared<const std::string>(std::move(self->binary_));
            // A moved-from string has no specified content, and the size check for the next
            // message needs an empty one.
            self->binary_ = std::string();
            auto h = self->Handler();
            if (h && !payload->empty()) h->OnBinary(payload);
            payload.reset();
            self->PostStatus(1);
        }
    } catch (...) {
        self->failed_ = true;
    }
    // RecvCb and Exchange both stop on failed_. closed_ is set before the queue is emptied, so
    // that replies sent from now on are dropped as well.
    if (self->failed_) {
        self->closed_ = true;
        std::lock_guard<std::mutex> lk(self->queueLock_);
        self->queue_.clear();
        self->pendingCount_ = 0;
    }
}

}  // namespace tavrel::server
