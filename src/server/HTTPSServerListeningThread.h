// The connection server: one listening thread with its own loopback port,
// the master/worker part it starts (see ServerHooks.h), and one thread per
// accepted connection running the TLS, HTTP upgrade and WebSocket exchange.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/Connection.h"
#include "core/JsonText.h"
#include "core/Limits.h"
#include "server/TlsSettings.h"

namespace tavrel::server {

struct ListenerShared;

// The tray window's callbacks.  Each runs on the main thread; the listening
// thread's status, the instance type, log lines and requests are waited for,
// the connections' binary-transfer status (2, then 1) is posted.
struct TServerCallbacks {
    std::function<void(int status)> OnStatus;
    std::function<void(bool isMaster)> OnInstanceType;
    std::function<void(const std::string& text)> OnLog;
    // Decides an upgraded connection; reply is sent as the first text
    // message when not empty.  Installing a message handler on the
    // connection is the way to receive its messages.
    std::function<bool(const std::string& origin, const std::shared_ptr<IWsConnection>& connection, std::string& reply)>
        OnRequest;
};

class THTTPSServerListeningThread {
public:
    explicit THTTPSServerListeningThread(uint16_t masterPort);
    // Runs the stop sequence when the thread was started.
    ~THTTPSServerListeningThread();
    THTTPSServerListeningThread(const THTTPSServerListeningThread&) = delete;
    THTTPSServerListeningThread& operator=(const THTTPSServerListeningThread&) = delete;

    // Settings, before Start.
    bool UseSSL = true;
    TSslTlsVersions SslTlsVersions = 0;
    std::string CipherSuites;
    TServerCallbacks Callbacks;
    // How long a stop waits for connection threads before closing their
    // sockets by force.
    std::chrono::milliseconds StopWait{limits::kServerStopWait};
    // A connection's TLS handshake and upgrade request end within this
    // time; a registry channel silent this long is closed.
    std::chrono::milliseconds SetUpLimit{limits::kConnectionSetUpMs};
    std::chrono::milliseconds RegistrySilenceLimit{limits::kRegistryChannelSilenceMs};
    // The server certificate and its key (up-referenced).  Without one, TLS
    // connections are refused.
    void SetCertificate(X509* cert, EVP_PKEY* key);

    // Builds the TLS context from the settings (throws ETlsSetupError) and
    // starts the listening thread.
    void Start();
    // Stop sequence: the master/worker thread, the listening thread, then the
    // connections (asked to end, waited for, then closed by force).
    void Stop();

    uint16_t MasterPort() const;
    // 0 until the own port is bound.
    int OwnPort() const;
    bool IsMaster() const;
    Json GetInstancesJSON() const;
    // The same as a function that stays safe to call after this object is
    // gone (it keeps the registry it reads alive).
    std::function<Json()> InstancesReader() const;
    Json GetWorkerInstanceJSON(uint16_t peerPort) const;
    // The same for a page's connection, its owner proven by both its ends.
    Json GetWorkerInstanceJSON(const IWsConnection& connection) const;
    // Live connection threads.
    size_t ClientCount() const;

private:
    void Body();

    std::shared_ptr<ListenerShared> shared_;
    X509* cert_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    std::thread thread_;
    bool started_ = false;
};

}  // namespace tavrel::server
