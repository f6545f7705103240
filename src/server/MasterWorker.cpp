#include "server/detail/MasterWorker.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "core/Limits.h"
#include "core/MainThread.h"

namespace tavrel::server {

namespace {
// How long the thread sleeps when it cannot tell what falls due next.
constexpr uint64_t kFallbackWaitMs = 100;
bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
}  // namespace

// ---------------------------------------------------------------- the tick

void TSatelliteTick::Run(uint64_t now, ITickActions& actions) {
    // Stamps and now are compared as unsigned differences, so a stamp from
    // a later moment than now (never on a monotonic clock) still counts.
    if (!actions.IsMaster()) {
        if (now - LastMasterAttempt >= kMasterAttemptEvery) {
            LastMasterAttempt = now;
            actions.TryBecomeMaster();
        }
        if (actions.IsMaster()) return;
        if (!actions.IsRegistered()) {
            if (now - LastRegisterAttempt >= kRegisterEvery) {
                LastRegisterAttempt = now;
                actions.SendRegister();
            }
        } else if (now - LastHealthCheck >= kHealthCheckEvery) {
            LastHealthCheck = now;
            if (!actions.SendHealthCheck()) actions.Disconnect();
        }
        return;
    }
    if (now - LastPurge >= kPurgeEvery) {
        LastPurge = now;
        actions.RemoveExpiredInstances(kRegistrationMaxAge);
    }
    actions.AcceptPendingMasterClient();
}

uint64_t TSatelliteTick::MsUntilDue(uint64_t now, const ITickActions& actions) const {
    // The same unsigned differences as Run: what Run would do now is due now.
    auto left = [now](uint64_t stamp, uint64_t every) -> uint64_t {
        const uint64_t age = now - stamp;
        return age >= every ? 0 : every - age;
    };
    if (actions.IsMaster()) return left(LastPurge, kPurgeEvery);
    const uint64_t own = actions.IsRegistered() ? left(LastHealthCheck, kHealthCheckEvery)
                                                : left(LastRegisterAttempt, kRegisterEvery);
    return std::min(left(LastMasterAttempt, kMasterAttemptEvery), own);
}

// ---------------------------------------------------------------- the thread

TMasterSatelliteThread::TMasterSatelliteThread(TMasterWorker& owner)
    : owner_(owner), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TMasterSatelliteThread::~TMasterSatelliteThread() {
    Stop();
    close(wakeFd_);
}

void TMasterSatelliteThread::Start() {
    std::lock_guard lk(runLock_);
    if (stopped_ || thread_.joinable()) return;
    stop_ = false;
    finished_ = false;
    thread_ = std::thread([this] { Body(); });
}

void TMasterSatelliteThread::Stop() {
    // The stop sequence and the listening thread's last words both stop us;
    // whoever comes second must not go on while the thread still runs.
    std::lock_guard stopping(stopLock_);
    std::thread running;
    {
        std::lock_guard lk(runLock_);
        stopped_ = true;
        stop_ = true;
        running.swap(thread_);
    }
    if (!running.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    // The thread may be inside a synchronous call into the main thread (the
    // instance-type caption); when the main thread stops us it serves such
    // calls while it waits instead of blocking on them.
    if (mainthread::IsMainThread()) mainthread::WaitServing([this] { return finished_.load(); }, std::chrono::hours(1));
    running.join();
}

void TMasterSatelliteThread::Body() {
    // An idle service must rest: the thread sleeps until a step of its role
    // falls due (at most a few times a second), a client knocks on the
    // master port, or the stop wakes it.
    while (!stop_) {
        try {
            tick_.Run(owner_.Clock()(), owner_);
        } catch (const std::exception& e) {
            // One failed step must not end the role for the process's life;
            // its stamp is set, so it is tried again when it is next due.
            if (owner_.Link().Log) owner_.Link().Log(std::string("Master/worker tick failed: ") + e.what());
        }
        uint64_t waitMs = kFallbackWaitMs;
        try {
            waitMs = tick_.MsUntilDue(owner_.Clock()(), owner_);
        } catch (const std::exception&) {
        }
        if (stop_) break;
        const auto fds = owner_.MasterSocketFds();
        // A negative descriptor (a worker has none) is ignored by poll.
        pollfd p[3]{{wakeFd_, POLLIN, 0}, {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 3, static_cast<int>(std::min<uint64_t>(waitMs, INT_MAX))) > 0 && (p[0].revents & POLLIN)) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = read(wakeFd_, &v, sizeof v);
        }
    }
    finished_ = true;
}

// ---------------------------------------------------------------- the side

TMasterWorker::TMasterWorker(std::shared_ptr<ListenerLink> link, TUserInfo ownUser, TTickClock clock,
                             std::vector<std::string> tcpTables)
    : link_(std::move(link)),
      ownUser_(std::move(ownUser)),
      clock_(std::move(clock)),
      tcpTables_(std::move(tcpTables)),
      registry_(clock_),
      satellite_(*this) {}

TMasterWorker::~TMasterWorker() {
    satellite_.Stop();
    {
        std::lock_guard lk(stateLock_);
        master_ = false;
    }
    CloseMasterSockets();
    Disconnect();
}

void TMasterWorker::Start() { satellite_.Start(); }

void TMasterWorker::Stop() {
    satellite_.Stop();
    // Nobody accepts on the master port any more: free it now, so that a
    // worker (or this program's next server) can take it while connections
    // of this one still finish.
    CloseMasterSockets();
}

void TMasterWorker::CloseMasterSockets() {
    for (auto& socketFd : masterSockets_) {
        const int fd = socketFd.exchange(-1);
        if (fd >= 0) close(fd);
    }
}

bool TMasterWorker::IsMaster() const {
    std::lock_guard lk(stateLock_);
    return master_;
}

bool TMasterWorker::IsRegistered() const {
    std::lock_guard lk(stateLock_);
    return registered_;
}

void TMasterWorker::SetMaster(bool master) {
    {
        std::lock_guard lk(stateLock_);
        master_ = master;
    }
    if (link_->InstanceType) link_->InstanceType(master);
}

void TMasterWorker::SetRegistered(bool registered) {
    std::lock_guard lk(stateLock_);
    registered_ = registered;
}

void TMasterWorker::RegisterInstance(const TUserInfo& info, int32_t port, bool permanent) {
    if (!IsMaster()) return;
    std::unique_lock lk(registryLock_);
    registry_.Register(info, port, permanent);
}

void TMasterWorker::UnregisterPort(int32_t port) {
    if (!IsMaster()) return;
    std::unique_lock lk(registryLock_);
    registry_.RemoveByPort(port);
}

bool TMasterWorker::TouchInstance(const std::string& userId) {
    if (!IsMaster()) return false;
    std::unique_lock lk(registryLock_);
    return registry_.Touch(userId);
}

void TMasterWorker::RemoveExpiredInstances(uint64_t maxAgeMs) {
    if (!IsMaster()) return;
    std::unique_lock lk(registryLock_);
    registry_.RemoveExpired(maxAgeMs);
}

std::vector<TAppInstance> TMasterWorker::Instances() const {
    std::shared_lock lk(registryLock_);
    return registry_.Items();
}

void TMasterWorker::TryBecomeMaster() {
    if (link_->Terminated) return;
    // Loopback only, like the own port: the master port serves this
    // machine's pages and its registry trusts loopback peers alone.  Both
    // sockets listen before we call ourselves master, so of two workers
    // racing for the port only one wins.  Address reuse lets us take the
    // port while the former master's closed connections linger in TIME_WAIT
    // on it (up to a minute); a live master's listening socket still refuses.
    int err = 0;
    const int v4 = ListenLoopback(AF_INET, link_->MasterPort, true, err);
    if (v4 < 0) return;
    const int v6 = ListenLoopback(AF_INET6, link_->MasterPort, true, err);
    if (v6 < 0 && err == EADDRINUSE) {  // someone else answers there
        close(v4);
        return;
    }
    Disconnect();
    {
        std::unique_lock lk(registryLock_);
        registry_.Clear();
        registry_.Register(ownUser_, OwnPort(), true);
    }
    masterSockets_[1] = v6;
    masterSockets_[0] = v4;
    SetMaster(true);
}

void TMasterWorker::AcceptPendingMasterClient() {
    for (auto& socketFd : masterSockets_) {
        const int masterFd = socketFd.load();
        if (masterFd < 0) continue;
        pollfd p{masterFd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) continue;
        const int fd = accept4(masterFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors and the like: do not spin on the waiting client.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(limits::kAcceptBackOffMs));
            continue;
        }
        if (link_->AcceptMasterClient)
            link_->AcceptMasterClient(fd);
        else
            close(fd);
    }
}

void TMasterWorker::DisconnectLocked() {
    if (channel_ >= 0) {
        CloseSocketOrderly(channel_);
        channel_ = -1;
    }
    SetRegistered(false);
}

void TMasterWorker::Disconnect() {
    std::lock_guard lk(channelLock_);
    DisconnectLocked();
}

void TMasterWorker::SendRegister() {
    std::lock_guard lk(channelLock_);
    DisconnectLocked();
    const int fd = ConnectLoopback(link_->MasterPort, limits::kRegistryConnectMs);
    if (fd < 0) return;
    channel_ = fd;
    bool ok = false;
    try {
        if (TSocketJSONHelper::SendMessage(fd, BuildRegisterMessage(OwnPort(), ownUser_))) {
            std::string reply;
            if (TSocketJSONHelper::ReceiveMessage(fd, reply, kHeaderWithStart, limits::kRegistrationReplyMs))
                ok = Contains(reply, "\"status\":\"ok\"");
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok)
        SetRegistered(true);
    else
        DisconnectLocked();
}

bool TMasterWorker::SendHealthCheck() {
    std::lock_guard lk(channelLock_);
    if (channel_ < 0) return false;
    try {
        std::string reply;
        if (TSocketJSONHelper::SendMessage(channel_, BuildHealthCheckMessage(ownUser_.UserId)) &&
            TSocketJSONHelper::ReceiveMessage(channel_, reply, kHeaderWithStart, limits::kHealthCheckReplyMs) &&
            !Contains(reply, "\"status\":\"removed\"") && Contains(reply, "\"status\":\"ok\""))
            return true;
    } catch (const std::exception&) {
    }
    DisconnectLocked();
    return false;
}

void TMasterWorker::SendUnregister() {
    if (IsMaster()) return;
    const std::string text = BuildUnregisterMessage(OwnPort());
    std::lock_guard lk(channelLock_);
    if (IsRegistered() && channel_ >= 0) {
        TSocketJSONHelper::SendMessage(channel_, text);
        return;
    }
    const int fd = ConnectLoopback(link_->MasterPort, 500);
    if (fd < 0) return;
    if (TSocketJSONHelper::SendMessage(fd, text)) {
        // The master proves who sent the message by the owner of our end of
        // the connection, and a closed socket soon shows in the kernel's table
        // as user 0's: stay until the master has read it and closed its end.
        shutdown(fd, SHUT_WR);
        char drop[256];
        pollfd p{fd, POLLIN, 0};
        const uint64_t start = MonotonicTickMs();
        while (MonotonicTickMs() - start < 500 && poll(&p, 1, 50) >= 0) {
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = recv(fd, drop, sizeof drop, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        }
    }
    close(fd);
}

// ---------------------------------------------------------------- answers

Json TMasterWorker::GetInstancesJSON() const {
    std::shared_lock lk(registryLock_);
    return registry_.ToJSON();
}

Json TMasterWorker::GetWorkerInstanceJSON(const TTcpConnection& pageConnection) const {
    Json result = Json::object();
    try {
        const std::string userId = GetPortOwnerUidText(pageConnection, tcpTables_);
        if (!userId.empty()) {
            std::shared_lock lk(registryLock_);
            TUserInfo info;
            if (registry_.Find(userId, info)) {
                result["user"] = info.UserName;
                result["domain"] = info.Domain;
                result["port"] = registry_.GetPort(userId);
            }
            return result;
        }
    } catch (const std::exception&) {
        return Json{{"user", "ERROR"}, {"domain", ""}, {"port", pageConnection.Peer.Port}};
    }
    return Json{{"user", ""}, {"domain", ""}, {"port", OwnPort()}};
}

Json TMasterWorker::GetWorkerInstanceJSON(uint16_t peerPort) const {
    // Only the port is known: find our own end of that page's connection (a
    // socket of ours on one of our listening ports whose peer uses peerPort).
    // More than one such connection leaves the page's user unproven.
    try {
        const int ownPort = OwnPort();
        const int masterPort = IsMaster() ? link_->MasterPort : -1;
        const int ownUid = static_cast<int>(getuid());
        std::vector<TTcpConnection> ours;
        for (const auto& line : ReadTcpTables(tcpTables_)) {
            if (line.Remote.Port != peerPort || line.State == kTcpStateTimeWait || line.Uid != ownUid) continue;
            if (line.Local.Port != ownPort && line.Local.Port != masterPort) continue;
            ours.push_back(TTcpConnection{line.Local, line.Remote});
        }
        if (ours.size() > 1) throw Exception("Connection of port " + std::to_string(peerPort) + " is ambiguous");
        if (ours.size() == 1) return GetWorkerInstanceJSON(ours.front());
    } catch (const std::exception&) {
        return Json{{"user", "ERROR"}, {"domain", ""}, {"port", peerPort}};
    }
    return Json{{"user", ""}, {"domain", ""}, {"port", OwnPort()}};
}

std::shared_ptr<IMasterWorker> CreateMasterWorker(std::shared_ptr<ListenerLink> link) {
    TUserInfo user;
    GetCurrentUserInfo(user);
    return std::make_shared<TMasterWorker>(std::move(link), std::move(user));
}

}  // namespace tavrel::server
