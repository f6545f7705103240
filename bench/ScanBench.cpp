// Scanning through the service against the scanner tool a user would run.
//
//   build/bench/scan_bench [pages=1] [format=jpeg|pdf|tiff|tiff-none|png] [rounds=5] [dpi=300]
//
// Both sides scan the same A4 colour pages from the SANE test backend (its
// "Color pattern" picture; the flatbed for one page, the feeder for more) and
// write the same format (JPEG at quality 75, scanimage's own).  "tiff" is the
// service's default TIFF (LZW) against scanimage's (uncompressed);
// "tiff-none" asks the service for uncompressed TIFF too.  SCAN_BENCH_HELPER
// names another scan helper program (a build of another version).  Rounds
// alternate the two sides; the medians and the ratio of each pair's times
// are printed.
// 1. The service (this process: connection server, dispatcher, scan-job
//    handler, which runs the scan helper) asked over wss by a page client;
//    timed by the client from its request to the last message.  Memory: the
//    peak of this process above its level before, and the helper's peak.
//    The same request again from a C++ client (bench/BenchWsClient.h) in a
//    process of its own, as a browser's page is (this program run with
//    --page PORT DIR REQUEST), which writes each image to a file as
//    scanimage does: Python's websockets receiving the images is a large
//    part of the first figure.
// 2. `scanimage` (one page) or `scanimage --batch` (pages) with the same
//    backend and settings; timed from its start to its end, with its peak.
// At the end: this process's resident memory when idle, fresh and after
// the rounds.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>

#include "BenchService.h"
#include "BenchWsClient.h"
#include "core/ConfigManager.h"
#include "core/Process.h"
#include "core/UserInterface.h"
#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerContext.h"
#include "handlers/HandlerTable.h"
#include "scanning/ScanProcess.h"
#include "scanning/ScannersWatcher.h"
#include "server/HTTPSServerListeningThread.h"
#include "support/HttpTestServer.h"
#include "support/MainLoop.h"

using namespace tavrel;
using namespace tavrel::bench;
extern char** environ;

namespace {

// What RunMeasured gives for a program that had to be killed.
constexpr int kHung = -2;

// Runs a program to its end; its exit code, peak resident memory (kB) and
// time, measured by peak_of (bench/PeakOf.cpp): this process is large, and
// a program spawned from it would be reported at this process's size.  One
// still running after limit is killed with peak_of (kHung): the test
// backend's reader can leave the loader's lock taken, and scanimage then
// never returns from its last dlclose.
int RunMeasured(const std::vector<std::string>& argv, const std::string& peakFile, long& maxRssKb, double& seconds,
                bool quiet, std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::vector<char*> args{const_cast<char*>(TAVREL_PEAK_OF), const_cast<char*>(peakFile.c_str())};
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // A group of its own, so that a kill reaches the program under peak_of.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    fs::remove(peakFile);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false, killed = false;
    std::thread guard([&] {
        std::unique_lock<std::mutex> l(lock);
        if (!ended.wait_for(l, limit, [&] { return done; })) {
            killed = true;
            ::kill(-pid, SIGKILL);
        }
    });
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> l(lock);
        done = true;
    }
    ended.notify_one();
    guard.join();
    maxRssKb = 0;
    seconds = 0;
    std::ifstream(peakFile) >> maxRssKb >> seconds;
    if (killed) return kHung;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t CountFiles(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += fs::file_size(e.path()) > 0;
    return n;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The client's own time from the request to the last message.
double ClientSeconds(const std::string& output) {
    const std::string key = "\"seconds\": ";
    const auto at = output.find(key);
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + key.size());
}

// The C++ page: one scan request, each image written to its file in outDir
// as it comes (without the job's id at its end), timed from the request to
// the last message.  Prints {"seconds": S}; exits 1 when an image came
// without its id.
int PageScan(int port, const std::string& outDir, const std::string& request) {
    WsClient page(port, "https://bench.example:8443");
    const auto c0 = Clock::now();
    page.Send(request, true);
    int images = 0, failures = 0;
    for (bool last = false; !last;) {
        // Images go to their file as they come; anything else is JSON.
        std::string text, tail;
        FILE* file = nullptr;
        page.ReceiveStreaming([&](int opcode, const char* data, size_t n) {
            if (opcode != 2) {
                text.append(data, n);
                return;
            }
            if (!file) file = std::fopen((outDir + "/image" + std::to_string(images++)).c_str(), "wb");
            constexpr size_t kId = 6;  // "bench1"
            if (n >= kId) {
                std::fwrite(tail.data(), 1, tail.size(), file);
                std::fwrite(data, 1, n - kId, file);
                tail.assign(data + n - kId, kId);
            } else {
                tail.append(data, n);
                std::fwrite(tail.data(), 1, tail.size() - std::min(tail.size(), kId), file);
                tail.erase(0, tail.size() - std::min(tail.size(), kId));
            }
        });
        if (file) {
            std::fclose(file);
            failures += tail != "bench1";
            continue;
        }
        const Json reply = Json::parse(text, nullptr, false);
        last = reply.is_object() && reply.value("last", false);
    }
    std::printf("{\"seconds\": %.6f}\n", std::chrono::duration<double>(Clock::now() - c0).count());
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--page") return PageScan(std::atoi(argv[2]), argv[3], argv[4]);
    const int pages = argc > 1 ? std::atoi(argv[1]) : 1;
    const std::string format = argc > 2 ? argv[2] : "jpeg";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const int dpi = argc > 4 ? std::atoi(argv[4]) : 300;
    const bool tiffNone = format == "tiff-none";
    const int formatCode = format == "png" ? 1 : format == "tiff" || tiffNone ? 2 : format == "pdf" ? 3 : 0;
    if (pages < 1 || pages > 10 || rounds < 1 || dpi < 1 || dpi > 1200) {
        std::cerr << "pages: 1 to 10 (the test backend's feeder holds 10 sheets); rounds 1 or more; dpi 1 to 1200\n";
        return 2;
    }
    const bool feeder = pages > 1;
    const std::string self = fs::read_symlink("/proc/self/exe");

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
    const char* helper = std::getenv("SCAN_BENCH_HELPER");
    TScanProcess::SetHelperPath(helper && *helper ? helper : TAVREL_BINARY_DIR "/tavrel-scan");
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
    auto handlers = std::make_shared<THandlerContext>();
    handlers->scanners = std::make_shared<TScannersWatcher>();
    context.handlers = std::move(handlers);
    server.Callbacks.OnRequest = [context](const std::string& origin, const std::shared_ptr<IWsConnection>& c,
                                           std::string& reply) {
        return AcceptPageConnection(origin, *c, reply, context);
    };
    server.Start();
    while (server.OwnPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    Json job = {{"scanner_name", "test:0"},
                {"resolution", dpi},
                {"pixel_mode", 1},
                {"output_image_format", formatCode},
                {"jpg_compression_quality", 75}};
    // The image library's flag for uncompressed TIFF.
    if (tiffNone) job["tiff_compression"] = 0x0800;
    if (feeder) {
        job["enable_feeder"] = true;
        job["feeder_count"] = pages;
    }
    const std::string request = Json{{"id", "bench1"}, {"type", "scan_job"}, {"data", job.dump()}}.dump();
    const std::string toolFormat = tiffNone ? "tiff" : format;
    const char* ext = format == "jpeg" ? "jpg" : toolFormat == "tiff" ? "tif" : format.c_str();
    std::vector<std::string> tool = {
        "scanimage", "-d", "test:0", "--mode", "Color", "--resolution", std::to_string(dpi), "--format=" + toolFormat};
    if (feeder) {
        tool.insert(tool.end(), {"--source", "Automatic Document Feeder", "--batch=" + viaTool + "/out%d." + ext,
                                 "--batch-count=" + std::to_string(pages)});
    } else {
        tool.insert(tool.end(), {"--source", "Flatbed", "-o", viaTool + "/out." + ext});
    }

    const long fresh = StatusKb("VmRSS:");
    std::vector<double> serviceTimes, toolTimes, ratios, servicePeaks, helperPeaks, toolPeaks, nativeTimes,
        nativeRatios;
    size_t serviceFiles = 0, toolFiles = 0, nativeFiles = 0;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        // 1. Through the service.
        for (const auto& e : fs::directory_iterator(viaService)) fs::remove(e.path());
        ResetPeakMemory();
        const long before = StatusKb("VmRSS:");
        ProcessResult client = RunProcess({"/usr/bin/python3",
                                           TAVREL_SOURCE_DIR "/tests/handlers/clients/scan_client.py",
                                           std::to_string(server.OwnPort()), "https://bench.example:8443", viaService,
                                           "600", request});
        const double service = ClientSeconds(client.output);
        servicePeaks.push_back((StatusKb("VmHWM:") - before) / 1024.0);
        helperPeaks.push_back(TScanProcess::LastHelperPeakKb() / 1024.0);
        serviceFiles = CountFiles(viaService);
        failures += client.exitCode != 0 || service < 0;

        // 1b. Through the service, asked by a client in C++ in a process of
        // its own, as a browser's page is (the Python client's own receiving
        // of the images takes about as long as the scan: this side shows what
        // the service itself takes).
        for (const auto& e : fs::directory_iterator(viaService)) fs::remove(e.path());
        {
            ProcessResult page = RunProcess({self, "--page", std::to_string(server.OwnPort()), viaService, request});
            const double native = ClientSeconds(page.output);
            failures += page.exitCode != 0 || native < 0;
            nativeTimes.push_back(native);
            nativeFiles = CountFiles(viaService);
        }

        // 2. With scanimage.
        for (const auto& e : fs::directory_iterator(viaTool)) fs::remove(e.path());
        long toolRss = 0;
        double scanimage = 0;
        for (int attempt = 0;; ++attempt) {
            const int rc = RunMeasured(tool, root + "/tool-peak", toolRss, scanimage, true);
            if (rc == kHung && attempt < 3) {
                std::fprintf(stderr, "scanimage hung and was killed; its round is run again\n");
                for (const auto& e : fs::directory_iterator(viaTool)) fs::remove(e.path());
                continue;
            }
            failures += rc != 0;
            break;
        }
        toolFiles = CountFiles(viaTool);
        toolPeaks.push_back(toolRss / 1024.0);

        serviceTimes.push_back(service);
        toolTimes.push_back(scanimage);
        ratios.push_back(service / scanimage);
        nativeRatios.push_back(nativeTimes.back() / scanimage);
    }
    // Idle: give the connection a moment to end, as a page that has left.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long idle = StatusKb("VmRSS:");

    server.Stop();
    fs::remove_all(root);

    const double rawMb = 210 / 25.4 * dpi * (297 / 25.4 * dpi) * 3 / 1048576.0;
    std::printf("%d colour A4 page%s at %d dpi (raw page %.1f MB), %s, %d rounds (medians)\n", pages,
                pages > 1 ? "s" : "", dpi, rawMb, format.c_str(), rounds);
    std::printf("service over wss: %.3f s (%zu reply files)\n", Median(serviceTimes), serviceFiles);
    std::printf("scanimage%s:        %.3f s (%zu files)\n", feeder ? " --batch" : "", Median(toolTimes), toolFiles);
    std::printf("ratio service/scanimage: %.2f (pairwise median)\n", Median(ratios));
    std::printf("service, C++ client: %.3f s (%zu reply files), ratio %.2f (pairwise median)\n", Median(nativeTimes),
                nativeFiles, Median(nativeRatios));
    std::printf("peak memory: service +%.1f MB, scan helper %.1f MB (%.2fx the raw page); scanimage %.1f MB\n",
                Median(servicePeaks), Median(helperPeaks), Median(helperPeaks) / rawMb, Median(toolPeaks));
    std::printf("service resident when idle: %.1f MB fresh, %.1f MB after the rounds (%.2fx)\n", fresh / 1024.0,
                idle / 1024.0, static_cast<double>(idle) / fresh);
    return failures == 0 ? 0 : 1;
}
