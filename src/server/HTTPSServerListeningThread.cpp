#include "server/HTTPSServerListeningThread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/Limits.h"
#include "core/MainThread.h"
#include "server/SocketUtils.h"
#include "server/detail/HTTPSServerThread.h"
#include "server/detail/ServerShared.h"

namespace tavrel::server {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- shared state

ListenerShared::ListenerShared() : stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (stopFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ListenerShared::~ListenerShared() { close(stopFd); }

void ListenerShared::CallMain(std::function<void()> fn) {
    if (mainthread::IsMainThread()) {
        fn();
        return;
    }
    struct State {
        bool started = false, done = false, abandoned = false;
        std::exception_ptr error;
    };
    auto st = std::make_shared<State>();
    auto self = shared_from_this();
    if (stopping) throw EMainThreadCancelled("The server is stopping");
    // fn may refer to the caller's frame: it runs only while the caller waits.
    mainthread::Post([self, st, &fn] {
        {
            std::lock_guard<std::mutex> lk(self->callLock_);
            if (st->abandoned || self->stopping) {
                st->abandoned = true;
                self->callCv_.notify_all();
                return;
            }
            st->started = true;
        }
        try {
            fn();
        } catch (...) {
            st->error = std::current_exception();
        }
        std::lock_guard<std::mutex> lk(self->callLock_);
        st->done = true;
        self->callCv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(callLock_);
    while (!st->done) {
        // A call not yet begun is given up when the stop begins or the main
        // thread's queue was cancelled (posted calls are dropped then).
        if (!st->started && (st->abandoned || stopping || mainthread::IsCancelled())) {
            st->abandoned = true;
            throw EMainThreadCancelled("The server is stopping");
        }
        callCv_.wait_for(lk, 50ms);
    }
    if (st->error) std::rethrow_exception(st->error);
}

void ListenerShared::PostMain(std::function<void()> fn) {
    if (stopping) return;
    std::weak_ptr<ListenerShared> weak = shared_from_this();
    mainthread::Post([weak, fn = std::move(fn)] {
        auto self = weak.lock();
        if (self && !self->stopping) fn();
    });
}

void ListenerShared::Log(const std::string& text) noexcept {
    if (!callbacks.OnLog || text.empty()) return;
    try {
        CallMain([&] { callbacks.OnLog(text); });
    } catch (...) {
    }
}

void ListenerShared::BeginStop() {
    {
        std::lock_guard<std::mutex> lk(callLock_);
        stopping = true;
        link->Terminated = true;
    }
    callCv_.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stopFd, &one, sizeof one);
}

void ListenerShared::StartConnection(int fd, bool masterPort) {
    if (stopping) {
        close(fd);
        return;
    }
    // Replies are small and wanted at once; Nagle would hold them for the
    // peer's delayed acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<THTTPSServerThread> conn;
    try {
        conn = std::make_shared<THTTPSServerThread>(shared_from_this(), fd, useSSL, masterPort);
    } catch (...) {
        close(fd);
        Log("Connection refused: out of resources");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(clientsLock);
        clients.push_back(conn);
    }
    try {
        conn->Start();
    } catch (const std::exception& e) {
        // No thread for this one (threads or memory ran out): it goes, the
        // server keeps listening.  Its socket closes with the object.
        RemoveClient(conn.get());
        Log(std::string("Connection refused: no thread for it: ") + e.what());
    }
}

void ListenerShared::RemoveClient(const THTTPSServerThread* conn) {
    std::lock_guard<std::mutex> lk(clientsLock);
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (it->get() == conn) {
            clients.erase(it);
            return;
        }
    }
}

void OrderlyShutdown(int fd, const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
    if (fd < 0) return;
    if (shutdown(fd, SHUT_WR) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

// ---------------------------------------------------------------- listener

namespace {

// The listening socket polls for connections: non-blocking.
int BindLoopback(int family, uint16_t port, int& err) {
    const int fd = ListenLoopback(family, port, false, err);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

}  // namespace

THTTPSServerListeningThread::THTTPSServerListeningThread(uint16_t masterPort)
    : shared_(std::make_shared<ListenerShared>()) {
    shared_->link->MasterPort = masterPort;
}

THTTPSServerListeningThread::~THTTPSServerListeningThread() {
    Stop();
    if (cert_) X509_free(cert_);
    if (key_) EVP_PKEY_free(key_);
}

void THTTPSServerListeningThread::SetCertificate(X509* cert, EVP_PKEY* key) {
    if (cert) X509_up_ref(cert);
    if (key) EVP_PKEY_up_ref(key);
    if (cert_) X509_free(cert_);
    if (key_) EVP_PKEY_free(key_);
    cert_ = cert;
    key_ = key;
}

void THTTPSServerListeningThread::Start() {
    if (started_) return;
    ListenerShared& s = *shared_;
    s.callbacks = Callbacks;
    s.useSSL = UseSSL;
    s.setUpLimit = SetUpLimit;
    s.link->RegistrySilenceMs = static_cast<int>(RegistrySilenceLimit.count());
    if (cert_ && key_) {
        try {
            s.sslCtx = MakeServerContext(cert_, key_, {SslTlsVersions, CipherSuites});
        } catch (const ETlsNoVersionError&) {
            // Such a set yields no handshakes; the plain-HTTP and registry
            // roads still serve.
            s.Log("No offered TLS version is available (setting \"SslTlsVersions\"): TLS connections are refused");
        }
    }
    std::weak_ptr<ListenerShared> weak = shared_;
    // The first byte of a master-port connection is sorted on its own
    // thread: a silent client never holds up the master/worker thread.
    s.link->AcceptMasterClient = [weak](int fd) {
        if (auto self = weak.lock())
            self->StartConnection(fd, true);
        else
            close(fd);
    };
    s.link->InstanceType = [weak](bool isMaster) {
        auto self = weak.lock();
        if (!self || !self->callbacks.OnInstanceType) return;
        try {
            self->CallMain([&] { self->callbacks.OnInstanceType(isMaster); });
        } catch (...) {
        }
    };
    s.link->Log = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->Log(text);
    };
    s.masterWorker = CreateMasterWorker(s.link);
    started_ = true;
    thread_ = std::thread([this] { Body(); });
}

void THTTPSServerListeningThread::Body() {
    ListenerShared& s = *shared_;
    auto status = [&](int v) {
        if (s.callbacks.OnStatus) s.CallMain([&] { s.callbacks.OnStatus(v); });
    };
    int fds[2] = {-1, -1};
    try {
        status(0);
        // Loopback only: the pages served are those of this machine's browser.
        while (!s.link->Terminated) {
            int err = 0;
            fds[0] = BindLoopback(AF_INET, 0, err);
            if (fds[0] >= 0) {
                uint16_t port = LocalPort(fds[0]);
                if (port == s.link->MasterPort) {
                    close(fds[0]);
                    fds[0] = -1;
                    continue;
                }
                fds[1] = BindLoopback(AF_INET6, port, err);
                if (fds[1] < 0 && err == EADDRINUSE) {
                    // The same port on ::1 belongs to someone else: another port.
                    close(fds[0]);
                    fds[0] = -1;
                } else {
                    s.link->OwnPort = port;
                    break;
                }
            }
            pollfd stop = {s.stopFd, POLLIN, 0};
            poll(&stop, 1, 100);
        }
        if (!s.link->Terminated) {
            status(1);
            if (s.masterWorker) s.masterWorker->Start();
            while (!s.link->Terminated) {
                // Idle, the thread sleeps here until a page knocks or the
                // stop begins (a missing ::1 socket, -1, is ignored by poll).
                pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {s.stopFd, POLLIN, 0}};
                int n = poll(p, 3, -1);
                if (n <= 0) continue;
                for (int i = 0; i < 2; ++i) {
                    if (fds[i] < 0 || !(p[i].revents & POLLIN)) continue;
                    int c = accept4(fds[i], nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        s.StartConnection(c, false);
                    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                        // Out of descriptors (EMFILE, ENFILE) and the like: the
                        // waiting connection stays waiting, so the next poll
                        // would return at once; pause instead of spinning.
                        pollfd stop = {s.stopFd, POLLIN, 0};
                        poll(&stop, 1, limits::kAcceptBackOffMs);
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        s.Log(std::string("Server thread ended by an error: ") + e.what());
    } catch (...) {
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (s.masterWorker) {
        try {
            // On a stop the master/worker thread must be over before the
            // unregistration, or its next tick registers this instance again.
            if (s.link->Terminated) s.masterWorker->Stop();
            s.masterWorker->Disconnect();
            s.masterWorker->SendUnregister();
        } catch (...) {
        }
    }
}

void THTTPSServerListeningThread::Stop() {
    if (!started_) return;
    started_ = false;
    ListenerShared& s = *shared_;
    // Waiting callers give up first, so nobody holds the stop up.
    s.BeginStop();
    if (s.masterWorker) {
        try {
            s.masterWorker->Stop();
        } catch (...) {
        }
    }
    if (thread_.joinable()) thread_.join();

    std::vector<std::shared_ptr<THTTPSServerThread>> clients;
    {
        std::lock_guard<std::mutex> lk(s.clientsLock);
        clients = s.clients;
    }
    for (auto& c : clients) c->Terminate();
    clients.clear();
    auto empty = [&] { return ClientCount() == 0; };
    if (!empty()) {
        if (mainthread::IsMainThread()) {
            mainthread::WaitServing(empty, StopWait);
        } else {
            const auto deadline = std::chrono::steady_clock::now() + StopWait;
            while (!empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        }
    }
    // Threads still busy (a handler that does not return) lose their socket;
    // they hold what they use and end on their own.
    {
        std::lock_guard<std::mutex> lk(s.clientsLock);
        clients = s.clients;
    }
    for (auto& c : clients) c->ForceClose();
}

uint16_t THTTPSServerListeningThread::MasterPort() const { return shared_->link->MasterPort; }

int THTTPSServerListeningThread::OwnPort() const { return shared_->link->OwnPort; }

bool THTTPSServerListeningThread::IsMaster() const {
    return shared_->masterWorker && shared_->masterWorker->IsMaster();
}

Json THTTPSServerListeningThread::GetInstancesJSON() const { return InstancesReader()(); }

std::function<Json()> THTTPSServerListeningThread::InstancesReader() const {
    return [shared = shared_] {
        if (shared->masterWorker) return shared->masterWorker->GetInstancesJSON();
        return Json{{"instances", Json::array()}};
    };
}

Json THTTPSServerListeningThread::GetWorkerInstanceJSON(uint16_t peerPort) const {
    if (shared_->masterWorker) return shared_->masterWorker->GetWorkerInstanceJSON(peerPort);
    return Json::object();
}

Json THTTPSServerListeningThread::GetWorkerInstanceJSON(const IWsConnection& connection) const {
    auto* conn = dynamic_cast<const THTTPSServerThread*>(&connection);
    if (shared_->masterWorker && conn && conn->Ends())
        return shared_->masterWorker->GetWorkerInstanceJSON(*conn->Ends());
    return GetWorkerInstanceJSON(connection.RemotePort());
}

size_t THTTPSServerListeningThread::ClientCount() const {
    std::lock_guard<std::mutex> lk(shared_->clientsLock);
    return shared_->clients.size();
}

}  // namespace tavrel::server
