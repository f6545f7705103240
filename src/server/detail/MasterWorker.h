// The master/worker side of a process: the instance registry it keeps while
// it is the master, the channel it keeps to the master while it is a worker,
// and the thread that ticks between the two roles.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/Limits.h"
#include "server/AppInstances.h"
#include "server/SocketUtils.h"
#include "server/detail/ServerHooks.h"

namespace tavrel::server {

// Timings of the roles, in milliseconds.
using limits::kHealthCheckEvery;
using limits::kMasterAttemptEvery;
using limits::kPurgeEvery;
using limits::kRegisterEvery;
using limits::kRegistrationMaxAge;

// What one tick may do; the process's master/worker side implements it.
class ITickActions {
public:
    virtual ~ITickActions() = default;
    virtual bool IsMaster() const = 0;
    virtual bool IsRegistered() const = 0;
    virtual void TryBecomeMaster() = 0;
    virtual void SendRegister() = 0;
    virtual bool SendHealthCheck() = 0;
    virtual void Disconnect() = 0;
    virtual void RemoveExpiredInstances(uint64_t maxAgeMs) = 0;
    virtual void AcceptPendingMasterClient() = 0;
};

// The stamps of the tick; all start at 0, so the first tick tries at once.
struct TSatelliteTick {
    uint64_t LastMasterAttempt = 0;
    uint64_t LastHealthCheck = 0;
    uint64_t LastPurge = 0;
    uint64_t LastRegisterAttempt = 0;

    void Run(uint64_t now, ITickActions& actions);
    // Milliseconds from now until a step of the role falls due (0: one is
    // due now); the thread sleeps that long unless woken.
    uint64_t MsUntilDue(uint64_t now, const ITickActions& actions) const;
};

class TMasterWorker;

// Runs the tick whenever a step falls due, or a client knocks on the master
// port, until stopped; in between it sleeps (a stop wakes it).
class TMasterSatelliteThread {
public:
    explicit TMasterSatelliteThread(TMasterWorker& owner);
    ~TMasterSatelliteThread();
    // Does nothing once Stop has begun: the listening thread may reach its
    // Start while the stopping thread is already past Stop.
    void Start();
    // Asks the thread to end and waits; safe from the main thread even while
    // the thread waits for a call into it.  A second caller, also one that
    // comes while the first still waits, returns only once the thread ended.
    void Stop();

private:
    void Body();

    TMasterWorker& owner_;
    TSatelliteTick tick_;
    std::mutex stopLock_;  // held for the whole of Stop
    std::mutex runLock_;   // thread_ and stopped_, between Start and Stop
    bool stopped_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    int wakeFd_;  // written by Stop
};

class TMasterWorker : public IMasterWorker, public ITickActions {
public:
    TMasterWorker(std::shared_ptr<ListenerLink> link, TUserInfo ownUser, TTickClock clock = MonotonicTickMs,
                  std::vector<std::string> tcpTables = DefaultTcpTables());
    ~TMasterWorker() override;

    // IMasterWorker
    void Start() override;
    void Stop() override;
    void Disconnect() override;
    void SendUnregister() override;
    bool IsMaster() const override;
    Json GetInstancesJSON() const override;
    Json GetWorkerInstanceJSON(uint16_t peerPort) const override;
    Json GetWorkerInstanceJSON(const TTcpConnection& pageConnection) const override;

    // ITickActions
    bool IsRegistered() const override;
    void TryBecomeMaster() override;
    void SendRegister() override;
    bool SendHealthCheck() override;
    void RemoveExpiredInstances(uint64_t maxAgeMs) override;
    void AcceptPendingMasterClient() override;

    void SetMaster(bool master);
    void SetRegistered(bool registered);
    // Registry changes; each does nothing unless this process is the master.
    void RegisterInstance(const TUserInfo& info, int32_t port, bool permanent);
    void UnregisterPort(int32_t port);
    bool TouchInstance(const std::string& userId);
    std::vector<TAppInstance> Instances() const;

    const TUserInfo& OwnUser() const { return ownUser_; }
    int32_t OwnPort() const { return link_->OwnPort.load(); }
    const ListenerLink& Link() const { return *link_; }
    const std::vector<std::string>& TcpTables() const { return tcpTables_; }
    const TTickClock& Clock() const { return clock_; }
    // The master port's sockets (127.0.0.1, ::1), -1 while this process is a
    // worker; the second stays -1 on a machine without IPv6.
    std::array<int, 2> MasterSocketFds() const { return {masterSockets_[0].load(), masterSockets_[1].load()}; }

private:
    void DisconnectLocked();
    void CloseMasterSockets();

    std::shared_ptr<ListenerLink> link_;
    TUserInfo ownUser_;
    TTickClock clock_;
    std::vector<std::string> tcpTables_;

    mutable std::mutex stateLock_;  // the two flags; no other lock is taken under it
    bool master_ = false;
    bool registered_ = false;

    mutable std::shared_mutex registryLock_;
    TAppInstanceManager registry_;

    // The worker's channel to the master: the thread and the listening
    // thread's last words may both reach it.
    std::mutex channelLock_;
    int channel_ = -1;

    std::array<std::atomic<int>, 2> masterSockets_{-1, -1};
    TMasterSatelliteThread satellite_;
};

}  // namespace tavrel::server
