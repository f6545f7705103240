// What the listening thread, its connection threads and the master/worker
// part share.  Everything here is held by shared pointer: a connection that
// outlives a stop's wait still finds what it reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/ServerHooks.h"
#include "server/ServerThread.h"
#include "server/TlsSettings.h"

namespace tavrel::server {

class THTTPSServerThread;

struct ListenerShared : std::enable_shared_from_this<ListenerShared> {
    std::shared_ptr<ListenerLink> link = std::make_shared<ListenerLink>();
    std::shared_ptr<IMasterWorker> masterWorker;
    TServerCallbacks callbacks;
    bool useSSL = true;
    SslCtxPtr sslCtx;  // none: TLS connections are refused
    std::atomic<bool> stopping{false};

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

    // Gives an accepted socket its connection thread.  sniffed: the first
    // byte was looked at already and chose tls / registry.
    void StartConnection(int fd, bool tls, bool registry, bool sniffed);
    // The first-byte sorting of a socket accepted on the master port.
    void AcceptMasterClient(int fd);
    void RemoveClient(const THTTPSServerThread* conn);
    // Wakes every thread waiting in CallMain (the stop has begun).
    void BeginStop();

private:
    std::mutex callLock_;
    std::condition_variable callCv_;
};

// Shuts the sending side down, then reads and drops what the peer still
// sends until it closes, an error, 60 s, or stop.  Does not close fd.
void OrderlyShutdown(int fd, const std::atomic<bool>& stop);

}  // namespace tavrel::server
