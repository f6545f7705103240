// Where the connection server and the master/worker part (instance registry,
// registry channel) meet.  The listening thread owns a ListenerLink and one
// IMasterWorker; connection threads and the master/worker thread hold the link
// by shared pointer, so a stop never frees what a late thread still reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/JsonText.h"
#include "core/Limits.h"
#include "server/SocketUtils.h"

namespace tavrel::server {

// What the listening thread shares with the master/worker part.
struct ListenerLink {
    // The well-known port given at creation.
    uint16_t MasterPort = 0;
    // The own listening port; 0 until it is bound.
    std::atomic<int> OwnPort{0};
    // Set when the listening thread is asked to stop.
    std::atomic<bool> Terminated{false};
    // A registry channel silent this long is closed.
    int RegistrySilenceMs = limits::kRegistryChannelSilenceMs;
    // The instance-type callback, already routed as a synchronous call into
    // the main thread; never throws (a stop in progress drops the call).
    std::function<void(bool isMaster)> InstanceType;
    // Hands over a socket accepted on the master port (ownership of fd
    // included): the connection server sorts it by its first byte and gives
    // it a connection thread.  Callable from any thread.
    std::function<void(int fd)> AcceptMasterClient;
    // A line for the tray window's log (routed like InstanceType).
    std::function<void(const std::string& text)> Log;
};

// The master/worker thread with the instance registry it keeps.
class IMasterWorker {
public:
    virtual ~IMasterWorker() = default;
    // Starts the thread (the own port is bound and listening by then).
    virtual void Start() = 0;
    // Asks the thread to end and waits for it.
    virtual void Stop() = 0;
    // The listening thread's last words: drop the channel to the master,
    // then tell the master this instance is gone.
    virtual void Disconnect() = 0;
    virtual void SendUnregister() = 0;
    virtual bool IsMaster() const = 0;
    // {"instances": [...]} and the instance serving the owner of peerPort.
    virtual Json GetInstancesJSON() const = 0;
    virtual Json GetWorkerInstanceJSON(uint16_t peerPort) const = 0;
    // The same for a page's connection given by both its ends (see
    // GetSocketConnection): the owner is then proven by the whole connection,
    // not by a port number another user may also hold.
    virtual Json GetWorkerInstanceJSON(const TTcpConnection& pageConnection) const = 0;
};

// Made by the listening thread at creation (not started).
std::shared_ptr<IMasterWorker> CreateMasterWorker(std::shared_ptr<ListenerLink> link);

// Runs a registry channel on its connection thread until it ends: the
// leading 0x02 of the first message has been read already; fd (blocking)
// stays open
// and owned by the caller, which closes it afterwards.  Returns early once
// stop holds.  An exception ends the channel.
void ServeRegistryChannel(int fd, const std::atomic<bool>& stop, const std::shared_ptr<IMasterWorker>& registry,
                          const std::shared_ptr<ListenerLink>& link);

}  // namespace tavrel::server
