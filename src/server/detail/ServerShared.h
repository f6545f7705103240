// What the listening thread, its connection threads and the master/worker
// part share.  Everything here is held by shared pointer: a connection that
// outlives a stop's wait still finds what it reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Limits.h"
#include "server/HTTPSServerListeningThread.h"
#include "server/TlsSettings.h"
#include "server/detail/ServerHooks.h"

namespace tavrel::server {

class THTTPSServerThread;

struct ListenerShared : std::enable_shared_from_this<ListenerShared> {
    ListenerShared();
    ~ListenerShared();
    ListenerShared(const ListenerShared&) = delete;
    ListenerShared& operator=(const ListenerShared&) = delete;

    std::shared_ptr<ListenerLink> link = std::make_shared<ListenerLink>();
    std::shared_ptr<IMasterWorker> masterWorker;
    TServerCallbacks callbacks;
    bool useSSL = true;
    std::chrono::milliseconds setUpLimit{limits::kConnectionSetUpMs};
    SslCtxPtr sslCtx;  // none: TLS connections are refused
    std::atomic<bool> stopping{false};
    // Readable once the stop has begun: the listening thread sleeps in poll
    // on it beside its sockets.
    int stopFd;

    mutable std::mutex clientsLock;
    std::vector<std::shared_ptr<THTTPSServerThread>> clients;

    // Runs fn on the main thread and waits for it; its exception comes back.
    // Throws EMainThreadCancelled when the stop begins before fn ran, so a
    // thread waiting here never holds a stop up.
    void CallMain(std::function<void()> fn);
    // Queues fn for the main thread; dropped once the stop has begun.
    void PostMain(std::function<void()> fn);
    // A log line through the tray window, waited for; never throws.
    void Log(const std::string& text) noexcept;

    // Gives an accepted socket its connection thread (ownership of fd
    // included), which sorts it by its first byte.  masterPort: accepted on
    // the well-known port, where the first byte also chooses TLS or plain.
    // Never throws: a connection without a thread is closed.
    void StartConnection(int fd, bool masterPort);
    void RemoveClient(const THTTPSServerThread* conn);
    // Wakes every thread waiting in CallMain (the stop has begun).
    void BeginStop();

private:
    std::mutex callLock_;
    std::condition_variable callCv_;
};

// How long an orderly close waits for the peer to close its side.
using limits::kOrderlyDrainLimit;

// Shuts the sending side down, then reads and drops what the peer still
// sends until it closes, an error, the limit, or stop.  Does not close fd.
void OrderlyShutdown(int fd, const std::atomic<bool>& stop, std::chrono::milliseconds limit = kOrderlyDrainLimit);

}  // namespace tavrel::server
