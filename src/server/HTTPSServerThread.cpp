// The connection thread's life: start, stop, the first byte's choice and
// the registry channel.  Its other aspects: HTTPSServerThread-transport.cpp
// (socket and TLS), -upgrade.cpp (a page's set-up), -frames.cpp (the
// WebSocket exchange).
#include "server/detail/HTTPSServerThread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <chrono>

#include "core/Limits.h"
#include "server/detail/ServerShared.h"

namespace tavrel::server {

namespace {

// How long a connection waits for its first byte: on the master port before
// the byte may choose TLS or plain, then as on the own port.
using limits::kFirstByteWaitMs;
using limits::kMasterFirstByteWaitMs;

}  // namespace

THTTPSServerThread::THTTPSServerThread(std::shared_ptr<ListenerShared> shared, int fd, bool tls, bool masterPort)
    : shared_(std::move(shared)),
      fd_(fd),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      tls_(tls),
      masterPort_(masterPort) {
    hasEnds_ = GetSocketConnection(fd_, ends_);
    if (hasEnds_) remotePort_ = ends_.Peer.Port;
}

THTTPSServerThread::~THTTPSServerThread() {
    if (ws_) wslay_event_context_free(ws_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

void THTTPSServerThread::Start() {
    auto self = shared_from_this();
    std::thread([self] { self->Run(); }).detach();
}

void THTTPSServerThread::Terminate() {
    terminated_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void THTTPSServerThread::ForceClose() {
    Terminate();
    std::lock_guard<std::mutex> lk(fdLock_);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

bool THTTPSServerThread::IsGone() {
    if (closed_ || terminated_) return true;
    // A page that pings (a keepalive) and hears no pong closes itself: its
    // scan or print group would be lost to a long handler that reads nothing.
    if (WritesAtOnce()) AnswerPings();
    // The thread may be busy in a handler and read nothing: ask the socket
    // itself whether the page has hung up, without taking any of its data.
    std::lock_guard<std::mutex> lk(fdLock_);
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void THTTPSServerThread::WaitForOutgoingRoom(const std::function<bool()>& stopped) {
    // The reader's stop is a flag of its own: it is looked at between short waits.
    constexpr auto kSlice = std::chrono::milliseconds(20);
    auto full = [this] { return !closed_ && queuedBytes_ + wireBytes_ > limits::kOutgoingQueueHighWater; };
    if (!full()) return;
    ++roomWaiters_;
    std::unique_lock<std::mutex> lk(roomLock_);
    while (full() && !(stopped && stopped())) roomFree_.wait_for(lk, kSlice);
    --roomWaiters_;
}

void THTTPSServerThread::NotifyRoom() {
    if (roomWaiters_ == 0) return;
    if (!closed_ && queuedBytes_ + wireBytes_ > limits::kOutgoingQueueHighWater) return;
    // Taken so that a waiter between its check and its wait is not missed.
    std::lock_guard<std::mutex> lk(roomLock_);
    roomFree_.notify_all();
}

void THTTPSServerThread::CloseSocket() {
    std::lock_guard<std::mutex> lk(fdLock_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void THTTPSServerThread::Run() {
    thread_ = std::this_thread::get_id();
    // OpenSSL writes to the socket with write(): a peer gone away must give
    // EPIPE on this thread, not a signal that ends the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    try {
        if (masterPort_) SortMasterPortByte();
        if (!sniffed_ && !refused_) {
            // The first byte decides between a registry channel and a page; a
            // peer that says nothing for 2 s is let go (with nothing of it
            // to drain).
            unsigned char b = 0;
            if (!Wait(POLLIN, kFirstByteWaitMs) || recv(fd_, &b, 1, MSG_PEEK) != 1) {
                OrderlyShutdown(fd_, terminated_, std::chrono::milliseconds(0));
            } else {
                if (b == 0x02) registry_ = true;
                sniffed_ = true;
            }
        }
        if (sniffed_ && !refused_) {
            if (registry_)
                RunRegistry();
            else
                RunWebSocket();
        }
    } catch (const std::exception& e) {
        shared_->Log(std::string("Connection ended by an error: ") + e.what());
    } catch (...) {
    }
    closed_ = true;
    wsActive_ = false;
    {
        std::lock_guard<std::mutex> lk(queueLock_);
        queue_.clear();
        pendingCount_ = 0;
    }
    NotifyRoom();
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
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    // This thread's OpenSSL state (its error queue) goes now: a stop waits
    // for the connection to leave the list below, not for the thread's
    // end, and a process that exits right after it would find the state
    // of a thread still on its way out.
    OPENSSL_thread_stop();
    CloseSocket();
    shared_->RemoveClient(this);
}

void THTTPSServerThread::SortMasterPortByte() {
    // Nothing within 100 ms: the defaults stand and the byte is waited for
    // as on the own port.
    if (!Wait(POLLIN, kMasterFirstByteWaitMs)) return;
    unsigned char b = 0;
    if (recv(fd_, &b, 1, MSG_PEEK) != 1) {
        refused_ = true;
        return;
    }
    sniffed_ = true;
    if (b == 0x02) {
        registry_ = true;
        tls_ = false;
    } else if (b == 0x16) {
        // A TLS handshake gets TLS whatever the setting says.
        tls_ = true;
        refused_ = !shared_->sslCtx;
    } else if (b >= 'A' && b <= 'Z') {
        tls_ = false;  // plain HTTP whatever the setting says
    } else {
        refused_ = true;
    }
}

void THTTPSServerThread::RunRegistry() {
    // Registry code works on a blocking socket of its own pace.
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    unsigned char b = 0;
    if (recv(fd_, &b, 1, 0) != 1 || b != 0x02) {
        OrderlyShutdown(fd_, terminated_);
        return;
    }
    if (shared_->masterWorker) ServeRegistryChannel(fd_, terminated_, shared_->masterWorker, shared_->link);
    OrderlyShutdown(fd_, terminated_);
}

}  // namespace tavrel::server
