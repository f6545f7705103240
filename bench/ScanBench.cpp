// Scanning through the service against the scanner tool a user would run.
//
//   build/bench/scan_bench [pages=5] [format=jpeg|pdf|tiff|png]
//
// Both sides scan the same A4 colour pages at 300 dpi from the SANE test
// backend (its "Color pattern" picture, the feeder as source) and write the
// same format (JPEG at quality 75, scanimage's own).
// 1. One page (this process: connection server, dispatcher, scan-job
//    handler) asked over wss by a page client; timed from the request to the
//    last message, with this process's peak memory above its level before.
// 2. `scanimage --batch` with the same backend and settings; timed from its
//    start to its end, with its peak memory.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>

#include "core/ConfigManager.h"
#include "core/Process.h"
#include "core/UserInterface.h"
#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerTable.h"
#include "scanning/ScannersWatcher.h"
#include "server/ServerThread.h"
#include "support/HttpTestServer.h"
#include "support/MainLoop.h"
#include "BenchService.h"

using namespace tavrel;
using namespace tavrel::bench;
extern char** environ;

namespace {

// Runs a program to its end; its exit code and peak resident memory (kB).
int RunMeasured(const std::vector<std::string>& argv, long& maxRssKb, bool quiet) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    maxRssKb = ru.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t CountFiles(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += fs::file_size(e.path()) > 0;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string format = argc > 2 ? argv[2] : "jpeg";
    const int formatCode = format == "png" ? 1 : format == "tiff" ? 2 : format == "pdf" ? 3 : 0;
    if (pages < 1 || pages > 10) {
        std::cerr << "pages: 1 to 10 (the test backend's feeder holds 10 sheets)\n";
        return 2;
    }

    char tmpl[] = "/tmp/tavrel-scanbench-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    const std::string sane = root + "/sane", home = root + "/home", viaService = root + "/service",
                      viaTool = root + "/scanimage";
    for (const auto& d : {sane, home, viaService, viaTool}) fs::create_directories(d);
    WriteBytes(sane + "/dll.conf", "test\n");
    WriteBytes(sane + "/test.conf",
               "number_of_devices 1\nmode Color\ndepth 8\nresolution 300\ntest-picture \"Color pattern\"\n"
               "geometry_max 300.0\nbr_x 210.0\nbr_y 297.0\n");
    setenv("SANE_CONFIG_DIR", sane.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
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
    if (!cert || !key) {
        std::cerr << "set-up failed\n";
        return 1;
    }

    SetUI(nullptr);
    test::MainLoop loop;
    server::THTTPSServerListeningThread server(static_cast<uint16_t>(test::FreeLoopbackPort()));
    server.SetCertificate(cert, key);
    TDispatcherContext context;
    context.table = ServiceHandlerTable();
    context.handlers.scanners = std::make_shared<TScannersWatcher>();
    server.Callbacks.OnRequest = [context](const std::string& origin, const std::shared_ptr<IWsConnection>& c,
                                           std::string& reply) { return AcceptPageConnection(origin, *c, reply, context); };
    server.Start();
    while (server.OwnPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const Json job = {{"scanner_name", "test:0"},        {"resolution", 300},
                      {"pixel_mode", 1},                 {"output_image_format", formatCode},
                      {"enable_feeder", true},           {"feeder_count", pages},
                      {"jpg_compression_quality", 75}};
    const std::string request = Json{{"id", "bench1"}, {"type", "scan_job"}, {"data", job.dump()}}.dump();

    // 1. Through the service.
    ResetPeakMemory();
    const long before = StatusKb("VmRSS:");
    long clientRss = 0;
    auto t0 = Clock::now();
    const int clientRc = RunMeasured({"/usr/bin/python3", TAVREL_SOURCE_DIR "/tests/handlers/clients/scan_client.py",
                                      std::to_string(server.OwnPort()), "https://bench.example:8443", viaService,
                                      "600", request},
                                     clientRss, true);
    const double service = std::chrono::duration<double>(Clock::now() - t0).count();
    const long peak = StatusKb("VmHWM:");
    const size_t serviceFiles = CountFiles(viaService);

    // 2. With scanimage.
    const char* ext = format == "jpeg" ? "jpg" : format == "tiff" ? "tif" : format.c_str();
    std::vector<std::string> tool = {"scanimage", "-d", "test:0", "--mode", "Color", "--resolution", "300",
                                     "--source", "Automatic Document Feeder", "--format=" + format};
    // One file per page (scanimage writes its documents page by page).
    tool.push_back("--batch=" + viaTool + "/out%d." + ext);
    tool.push_back("--batch-count=" + std::to_string(pages));
    long toolRss = 0;
    t0 = Clock::now();
    const int toolRc = RunMeasured(tool, toolRss, true);
    const double scanimage = std::chrono::duration<double>(Clock::now() - t0).count();
    const size_t toolFiles = CountFiles(viaTool);

    server.Stop();
    fs::remove_all(root);

    std::printf("%d colour A4 pages at 300 dpi (2480 x 3507 pixels), %s\n", pages, format.c_str());
    std::printf("service over wss: %.3f s (%zu reply files, client exit %d)\n", service, serviceFiles, clientRc);
    std::printf("scanimage:        %.3f s (%zu files, exit %d)\n", scanimage, toolFiles, toolRc);
    std::printf("ratio service/scanimage: %.2f\n", service / scanimage);
    std::printf("service peak memory: %.1f MB above the %.1f MB before, %.1f MB per page; scanimage peak %.1f MB\n",
                (peak - before) / 1024.0, before / 1024.0, (peak - before) / 1024.0 / pages, toolRss / 1024.0);
    return clientRc == 0 && toolRc == 0 ? 0 : 1;
}
