// "All printers, complete description" through the service against the
// printing service's own tools, on the same cupsd.
//
//   eval "$(TAVREL_FIXTURE_DIR=/tmp/x bash tests/fixtures/cups/up.sh)"
//   build/bench/printers_bench [queues=20] [rounds=5]
//
// The bench adds queues until the cupsd has the given number (the fixture's
// own included), then times, each for the given number of rounds:
// 1. "printers_complete_list" sent by one page over wss to the service
//    (connection server, dispatcher, printer information handler, in this
//    process), less the same page sending "ping" as often;
// 2. `lpstat -l -p` plus `lpoptions -p QUEUE -l` for every queue.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ConfigManager.h"
#include "core/Process.h"
#include "core/UserInterface.h"
#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerTable.h"
#include "printing/PrinterInfo.h"
#include "server/HTTPSServerListeningThread.h"
#include "support/HttpTestServer.h"
#include "support/MainLoop.h"
#include "support/OpensslTestTool.h"
#include "support/TestSupport.h"

using namespace tavrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int Run(const std::vector<std::string>& argv, bool quiet = true) {
    ProcessOptions o;
    o.searchPath = true;
    o.captureOutput = quiet;
    return RunProcess(argv, o).exitCode;
}

// One page: connects, sends every text, waits for count replies; seconds taken.
double Page(int port, const std::vector<std::string>& texts, size_t count, bool& ok) {
    const Json spec = Json::array({Json{{"origin", "https://bench.example:8443"}, {"send", texts}, {"expect", count}}});
    const auto t0 = Clock::now();
    ProcessResult r = RunProcess({"/usr/bin/python3", TAVREL_SOURCE_DIR "/tests/dispatch/clients/page_client.py",
                                  std::to_string(port), spec.dump()});
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ok = r.exitCode == 0 && r.output.find("\"close\"") != std::string::npos &&
         Json::parse(r.output)["received"].size() == count;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int wanted = argc > 1 ? std::atoi(argv[1]) : 20;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const char* cups = std::getenv("CUPS_SERVER");
    const char* ppd = std::getenv("TAVREL_CUPS_PPD");
    if (!cups || !ppd) {
        std::cerr << "CUPS_SERVER / TAVREL_CUPS_PPD missing: start tests/fixtures/cups/up.sh first\n";
        return 2;
    }
    test::TempDir root("tavrel-printers-bench");
    setenv("HOME", (root / "home").c_str(), 1);
    fs::create_directories(GetConfigDir());
    test::WriteFile(GetConfigDir() + "allow_list", "bench.example:8443\n");
    OpenConfigAt(GetConfigDir() + "bench.config");

    // Queues of the bench's own up to the wanted count.
    std::vector<std::string> added;
    const int present = static_cast<int>(PrinterNamesJSON().size());
    for (int i = present; i < wanted; ++i) {
        const std::string name = "tavrel-bench-" + std::to_string(getpid()) + "-" + std::to_string(i);
        if (Run({"lpadmin", "-h", cups, "-p", name, "-E", "-v", "file:///dev/null", "-P", ppd}) != 0) {
            std::cerr << "lpadmin failed\n";
            return 1;
        }
        added.push_back(name);
    }
    const Json names = PrinterNamesJSON();

    test::MakeSelfSigned(root / "server", "localhost");
    const TCertificateWithKey pair = test::LoadPemPair(root / "server");
    SetUI(nullptr);
    test::MainLoop loop;
    server::THTTPSServerListeningThread server(static_cast<uint16_t>(test::FreeLoopbackPort()));
    server.SetCertificate(pair.cert.get(), pair.key.get());
    TDispatcherContext context;
    context.table = ServiceHandlerTable();
    server.Callbacks.OnRequest = [context](const std::string& origin, const std::shared_ptr<IWsConnection>& c,
                                           std::string& reply) {
        return AcceptPageConnection(origin, *c, reply, context);
    };
    server.Start();
    while (server.OwnPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::vector<std::string> lists, pings;
    for (int i = 0; i < rounds; ++i) {
        lists.push_back(
            Json{{"id", "l" + std::to_string(i)}, {"type", "printers_complete_list"}, {"data", "{}"}}.dump());
        pings.push_back(Json{{"id", "p" + std::to_string(i)}, {"type", "ping"}, {"data", "{}"}}.dump());
    }
    // One reply and one last message per request, and the connection message.
    bool listOk = false, pingOk = false;
    const double withLists = Page(server.OwnPort(), lists, 2 * rounds + 1, listOk);
    const double withPings = Page(server.OwnPort(), pings, 2 * rounds + 1, pingOk);
    const double service = withLists - withPings;

    auto t0 = Clock::now();
    bool toolsOk = true;
    for (int i = 0; i < rounds; ++i) {
        toolsOk &= Run({"lpstat", "-h", cups, "-l", "-p"}) == 0;
        for (const Json& name : names) toolsOk &= Run({"lpoptions", "-h", cups, "-p", name, "-l"}) == 0;
    }
    const double tools = std::chrono::duration<double>(Clock::now() - t0).count();

    server.Stop();
    for (const std::string& name : added) Run({"lpadmin", "-h", cups, "-x", name});

    std::printf("queues: %zu, rounds: %d\n", names.size(), rounds);
    std::printf("service over wss, printers_complete_list: %.3f s per round%s\n", service / rounds,
                listOk && pingOk ? "" : " (REPLIES MISSING)");
    std::printf("lpstat -l -p + lpoptions -l per queue:    %.3f s per round%s\n", tools / rounds,
                toolsOk ? "" : " (A TOOL FAILED)");
    std::printf("ratio service/tools: %.2f\n", service / tools);
    return listOk && pingOk && toolsOk ? 0 : 1;
}
