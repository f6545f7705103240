// Print jobs through the service against the printing service's own client.
//
//   eval "$(TAVREL_FIXTURE_DIR=/tmp/x bash tests/fixtures/cups/up.sh)"
//   build/bench/job_bench [jobs=20] [big-megabytes=50]
//
// 1. N raw jobs sent by one page over wss to the service (connection server,
//    dispatcher, print-job handler, watcher, in this process), timed from the
//    first send until the capture backend holds all N outputs.
// 2. The same N jobs submitted with `lp -o raw`, one process each, timed the
//    same way.
// 3. One raw job of the given size: this process's peak resident memory
//    above its level before the job.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

<<<<<<< HEAD
#include <openssl/pem.h>

#include "core/ConfigManager.h"
#include "core/Process.h"
#include "core/UserInterface.h"
#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerTable.h"
#include "printing/PrintJobsWatcher.h"
#include "server/ServerThread.h"
#include "support/HttpTestServer.h"
#include "support/MainLoop.h"
=======
#include "BenchService.h"
>>>>>>> main

using namespace tavrel;
using namespace tavrel::bench;

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 20;
    const int bigMb = argc > 2 ? std::atoi(argv[2]) : 50;
<<<<<<< HEAD
    const char* cups = std::getenv("CUPS_SERVER");
    const char* ppd = std::getenv("TAVREL_CUPS_PPD");
    if (!cups || !ppd) {
        std::cerr << "CUPS_SERVER / TAVREL_CUPS_PPD missing: start tests/fixtures/cups/up.sh first\n";
        return 2;
    }

    char tmpl[] = "/tmp/tavrel-bench-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    chmod(root.c_str(), 0755);
    const std::string capture = root + "/capture", spool = root + "/spool", home = root + "/home";
    fs::create_directories(capture);
    fs::create_directories(spool);
    fs::create_directories(home);
    chmod(capture.c_str(), 0777);  // the backend runs as lp
    setenv("HOME", home.c_str(), 1);
    setenv("TEMP", spool.c_str(), 1);
    fs::create_directories(GetConfigDir());
    WriteBytes(GetConfigDir() + "allow_list", "bench.example:8443\n");
    OpenConfigAt(GetConfigDir() + "bench.config");

    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         root + "/key.pem", "-out", root + "/cert.pem", "-subj", "/CN=localhost", "-days", "1"});
    FILE* f = std::fopen((root + "/cert.pem").c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    f = std::fopen((root + "/key.pem").c_str(), "r");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    const std::string queue = "tavrel-bench-" + std::to_string(getpid());
    if (!cert || !key ||
        Run({"lpadmin", "-h", cups, "-p", queue, "-E", "-v", "capture:" + capture, "-P", ppd}) != 0) {
        std::cerr << "set-up failed\n";
        return 1;
    }

    SetUI(nullptr);
    test::MainLoop loop;
    TPrintJobsWatcher watcher(nullptr);
    watcher.Start();
    server::THTTPSServerListeningThread server(static_cast<uint16_t>(test::FreeLoopbackPort()));
    server.SetCertificate(cert, key);
    TDispatcherContext context;
    context.table = ServiceHandlerTable();
    context.handlers.printJobs = std::shared_ptr<TPrintJobsWatcher>(&watcher, [](TPrintJobsWatcher*) {});
    server.Callbacks.OnRequest = [context](const std::string& origin, const std::shared_ptr<IWsConnection>& c,
                                           std::string& reply) { return AcceptPageConnection(origin, *c, reply, context); };
    server.Start();
    while (server.OwnPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const Json printer = {{"type", 1}, {"name", queue}};
    auto frame = [&](const std::string& data, int i) {
        char id[16];
        std::snprintf(id, sizeof id, "b%07d", i % 10000000);
        const std::string part = "PCC=1|" + data;
        return "cpj\x02" + Int32LE(static_cast<int32_t>(part.size())) + part + printer.dump() +
               std::string("\0\0", 2) + id;
    };
    auto sendFrames = [&](const std::vector<std::string>& paths) {
        // The page's transcript is not wanted here.
        std::vector<std::string> args{"/bin/sh", "-c", "exec \"$@\" >/dev/null", "sh", "/usr/bin/python3",
                                      TAVREL_SOURCE_DIR "/tests/handlers/clients/job_client.py",
                                      std::to_string(server.OwnPort()), "https://bench.example:8443", "600"};
        args.insert(args.end(), paths.begin(), paths.end());
        ProcessOptions o;
        o.captureOutput = false;
        o.wait = false;
        RunProcess(args, o);
=======
    BenchService bench;
    if (!bench.Ok()) return 2;
    const std::string& root = bench.Root();
    const std::string& capture = bench.Capture();
    const std::string cups = bench.Cups();
    const std::string queue = bench.Queue();
    auto frame = [&](const std::string& data, int i) {
        char id[16];
        std::snprintf(id, sizeof id, "b%07d", i % 10000000);
        return bench.Frame("PCC=1|" + data, id);
>>>>>>> main
    };
    auto sendFrames = [&](const std::vector<std::string>& paths) { bench.Send(paths); };

    const std::string label = std::string(4000, 'L') + "\n";
    std::vector<std::string> framePaths, dataPaths;
    for (int i = 0; i < jobs; ++i) {
        framePaths.push_back(root + "/frame" + std::to_string(i));
        WriteBytes(framePaths.back(), frame(label, i));
        dataPaths.push_back(root + "/data" + std::to_string(i));
        WriteBytes(dataPaths.back(), label);
    }

    // 1. Through the service.
    auto t0 = Clock::now();
    sendFrames(framePaths);
    const bool serviceOk = WaitForCaptured(capture, jobs, 600);
    const double service = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the page hear its last messages
    ClearCaptured(capture);

    // 2. With lp.
    t0 = Clock::now();
    for (const auto& p : dataPaths) Run({"lp", "-h", cups, "-d", queue, "-o", "raw", p});
    const bool lpOk = WaitForCaptured(capture, jobs, 600);
    const double lp = std::chrono::duration<double>(Clock::now() - t0).count();
    ClearCaptured(capture);

    // 3. One big job.
    std::string big(static_cast<size_t>(bigMb) << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
    const std::string bigPath = root + "/bigframe";
    WriteBytes(bigPath, frame(big, 9999999));
    big.clear();
    big.shrink_to_fit();
    ResetPeakMemory();
    const long before = StatusKb("VmRSS:");
    t0 = Clock::now();
    sendFrames({bigPath});
    const bool bigOk = WaitForCaptured(capture, 1, 600);
    const double bigSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long peak = StatusKb("VmHWM:");

    std::printf("raw jobs: %d x %zu bytes\n", jobs, label.size());
    std::printf("service over wss: %.3f s%s\n", service, serviceOk ? "" : " (NOT ALL PRINTED)");
    std::printf("lp -o raw:        %.3f s%s\n", lp, lpOk ? "" : " (NOT ALL PRINTED)");
    std::printf("ratio service/lp: %.2f\n", service / lp);
    std::printf("%d MB job: %.3f s%s, peak memory %.1f MB above the %.1f MB before it (%.2f x the job)\n", bigMb,
                bigSeconds, bigOk ? "" : " (NOT PRINTED)", (peak - before) / 1024.0, before / 1024.0,
                (peak - before) / 1024.0 / bigMb);
    return serviceOk && lpOk && bigOk ? 0 : 1;
}
