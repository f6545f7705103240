// The service's connection server for end-to-end tests: a fresh self-signed
// certificate and the real dispatcher with the given context (its handler
// table too: the service's own is ServiceHandlerTable()), listening on a free
// loopback port until the object goes.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerTable.h"
#include "server/HTTPSServerListeningThread.h"
#include "support/HttpTestServer.h"
#include "support/OpensslTestTool.h"
#include "support/TestSupport.h"

namespace tavrel::test {

class PageServer {
public:
    explicit PageServer(TDispatcherContext context) {
        TCertificateWithKey pair;
        {
            // Only while it is read: the tests look at what TEMP holds.
            TempDir certs("tavrel-page-certs");
            MakeSelfSigned(certs / "server", "localhost");
            pair = LoadPemPair(certs / "server");
        }
        if (!pair) throw std::runtime_error("no test certificate");
        server_ = std::make_unique<server::THTTPSServerListeningThread>(static_cast<uint16_t>(FreeLoopbackPort()));
        server_->SetCertificate(pair.cert.get(), pair.key.get());
        server_->Callbacks.OnRequest = [context](const std::string& origin,
                                                 const std::shared_ptr<IWsConnection>& connection, std::string& reply) {
            return AcceptPageConnection(origin, *connection, reply, context);
        };
        server_->Start();
        if (auto listening = WaitUntil([&] { return server_->OwnPort() != 0; }, std::chrono::seconds(10)); !listening)
            throw std::runtime_error("the server did not listen: " + std::string(listening.message()));
    }
    ~PageServer() { server_->Stop(); }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    int Port() const { return server_->OwnPort(); }
    // For tests that stop the server themselves or count its connections.
    server::THTTPSServerListeningThread& Server() { return *server_; }

private:
    std::unique_ptr<server::THTTPSServerListeningThread> server_;
};

}  // namespace tavrel::test
