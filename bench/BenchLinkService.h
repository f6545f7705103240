// The service as the link benchmarks run it: a private home whose allow
// list holds the bench page and every loopback port, a fresh certificate,
// and the connection server with the service's handlers in this process.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/ConfigManager.h"
#include "core/UserInterface.h"
#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerTable.h"
#include "server/HTTPSServerListeningThread.h"
#include "support/HttpTestServer.h"
#include "support/MainLoop.h"
#include "support/OpensslTestTool.h"

namespace tavrel::bench {

// The origin the bench page connects with.
constexpr const char* kLinkBenchOrigin = "https://bench.example:8443";

// The constructor builds everything in order (home, allow list, certificate, loop, server) and
// returns once the server has a port, so Port() is usable at once. A step that fails throws. HOME
// is changed for the whole process and is not restored.
class LinkService {
public:
    // name: the temporary folder's prefix.
    explicit LinkService(const std::string& name) {
        // mkdtemp replaces the six X's in place, so pattern holds the real folder name afterwards.
        std::string pattern = "/tmp/" + name + "-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        root_ = pattern;
        // HOME has to point into the new folder before GetConfigDir() is used, or the allow list
        // and config would not land in the private home.
        setenv("HOME", (root_ + "/home").c_str(), 1);
        std::filesystem::create_directories(GetConfigDir());
        std::ofstream(GetConfigDir() + "allow_list") << "bench.example:8443\n127.0.0.1:*\n";
        OpenConfigAt(GetConfigDir() + "bench.config");
        test::MakeSelfSigned(root_ + "/server", "localhost");
        const TCertificateWithKey pair = test::LoadPemPair(root_ + "/server");
        if (!pair) throw std::runtime_error("no certificate");

        SetUI(nullptr);
        loop_ = std::make_unique<test::MainLoop>();
        server_ =
            std::make_unique<server::THTTPSServerListeningThread>(static_cast<uint16_t>(test::FreeLoopbackPort()));
        server_->SetCertificate(pair.cert.get(), pair.key.get());
        TDispatcherContext context;
        context.table = ServiceHandlerTable();
        // The handler keeps its own copy of context, because the local one ends with the
        // constructor while requests keep coming.
        server_->Callbacks.OnRequest = [context](const std::string& origin, const std::shared_ptr<IWsConnection>& c,
                                                 std::string& reply) {
            return AcceptPageConnection(origin, *c, reply, context);
        };
        // The callback is set before this, so the first connection already finds it. OwnPort()
        // stays 0 until the port is known, hence the polling.
        server_->Start();
        while (server_->OwnPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~LinkService() {
        // The server stops and goes before the loop it ran beside, and the folder goes last.
        server_->Stop();
        server_.reset();
        loop_.reset();
        std::filesystem::remove_all(root_);
    }
    LinkService(const LinkService&) = delete;
    LinkService& operator=(const LinkService&) = delete;

    int Port() const { return server_->OwnPort(); }
    const std::string& Root() const { return root_; }

private:
    std::string root_;
    std::unique_ptr<test::MainLoop> loop_;
    std::unique_ptr<server::THTTPSServerListeningThread> server_;
};

}  // namespace tavrel::bench
