// A connection server on loopback for tests: certificates made on the spot,
// a main-thread loop, recorded callbacks and an echoing message handler.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Connection.h"
#include "core/Limits.h"
#include "core/Process.h"
#include "server/HTTPSServerListeningThread.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace tavrel::test {

// A test authority and a server certificate it signed (RSA, for localhost
// and 127.0.0.1), shared by the tests of one process.
struct TestCertificates {
    X509* ca = nullptr;
    EVP_PKEY* caKey = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string caPem;
};
const TestCertificates& Certificates();

// Records what a connection delivers and echoes it back.
class EchoHandler : public IMessageHandler {
public:
    explicit EchoHandler(std::weak_ptr<IWsConnection> conn) : conn_(std::move(conn)) {}
    void OnText(const std::string& text) override;
    void OnBinary(const TBinaryPayload& data) override;
    void OnClosed() override;

    // Runs before the echo; may throw or block.
    std::function<void(const std::string&)> beforeText;
    // Keep what arrives (tests) or only echo it (benchmarks).
    bool record = true;
    // Longer texts are answered with their length ("N bytes").
    size_t echoUpTo = SIZE_MAX;
    std::weak_ptr<IWsConnection> conn_;

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
    bool closed = false;
};

struct TestServerOptions {
    bool useSSL = true;
    server::TSslTlsVersions versions = 0;
    std::string cipherSuites;
    bool withCertificate = true;
    // Used in place of the test certificate when set (not taken over).
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::chrono::milliseconds stopWait{5000};
    std::chrono::milliseconds setUpLimit{limits::kConnectionSetUpMs};
    std::chrono::milliseconds registrySilence{limits::kRegistryChannelSilenceMs};
    // Runs before an echo of each text (every connection).
    std::function<void(const std::string&)> beforeText;
    bool record = true;
    size_t echoUpTo = SIZE_MAX;
    // Decides a page by its origin in place of the "blocked" rule (the
    // benchmark asks the real site lists).
    std::function<bool(const std::string& origin)> pageCheck;
};

// Pages whose origin contains "blocked" are refused; the three information
// paths are answered whatever the origin; every other page is accepted with
// {"version", "connection"} and an EchoHandler.
class TestServer {
public:
    explicit TestServer(TestServerOptions options = {});
    ~TestServer();

    int Port() const { return server->OwnPort(); }
    uint16_t MasterPort() const { return server->MasterPort(); }
    void Stop() { server->Stop(); }

    std::vector<int> Statuses();
    std::vector<std::string> Logs();
    std::vector<std::string> Origins();
    std::shared_ptr<EchoHandler> LastHandler();
    // Waits until pred holds: WaitUntil, under the name the server tests use.
    ::testing::AssertionResult WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
        return WaitUntil(pred, timeout);
    }

    MainLoop loop;
    std::unique_ptr<server::THTTPSServerListeningThread> server;

private:
    std::mutex lock_;
    std::vector<int> statuses_;
    std::vector<std::string> logs_;
    std::vector<std::string> origins_;
    std::vector<std::shared_ptr<EchoHandler>> handlers_;
};

// A port nobody listens on right now.
uint16_t FreePort();

// A blocking TCP connection to 127.0.0.1:port; -1 when refused.
int Connect(uint16_t port);
// Milliseconds until the server closes fd (-1: still open after limitMs).
int MsUntilClosed(int fd, int limitMs);

// /usr/bin/python3 with a script from tests/server/clients.
ProcessResult RunClient(const std::string& script, const std::vector<std::string>& args);

std::string Hex(const std::string& bytes);

}  // namespace tavrel::test
