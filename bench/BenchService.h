// The service as the benchmarks run it: a private folder with its own home
// and spool, a capture queue of its own on the fixture's cupsd, the
// connection server with the dispatcher and the print-job watcher in this
// process, and a page (tests/handlers/clients/job_client.py) that sends binary
// messages over wss.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ConfigManager.h"
#include "core/Process.h"
#include "core/UserInterface.h"
#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerContext.h"
#include "handlers/HandlerTable.h"
#include "printing/PrintJobsWatcher.h"
#include "server/HTTPSServerListeningThread.h"
#include "support/HttpTestServer.h"
#include "support/MainLoop.h"

namespace tavrel::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Four bytes, lowest first: 258 (0x0102) gives 02 01 00 00. The cast to unsigned makes the shifts
// well defined for negative values too, so -1 gives four FF bytes.
inline std::string Int32LE(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

// The temporary stream closes at the end of the statement, so the data is flushed before the
// caller's next step reads the file.
inline void WriteBytes(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Only names ending in .prn count; each comparison adds 0 or 1.
inline size_t CountCaptured(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".prn";
    return n;
}

// Polls every 5 ms until at least count outputs exist. The folder is looked at before the clock,
// so output found on the last look still counts as success. The poll interval also bounds how
// finely callers can time a job.
inline bool WaitForCaptured(const std::string& dir, size_t count, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (CountCaptured(dir) < count) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Removes every entry, not just the .prn ones, so that the next WaitForCaptured counts from zero.
inline void ClearCaptured(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
}

// A field of /proc/self/status in kB.
inline long StatusKb(const char* key) {
    // The key must include its colon, as in "VmRSS:". atol then skips the blanks and stops before
    // the unit, so "VmRSS:   2048 kB" gives 2048. A key that is not found gives -1.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Resets the peak resident size to the current level.
inline void ResetPeakMemory() { WriteBytes("/proc/self/clear_refs", "5"); }

inline int Run(const std::vector<std::string>& argv) {
    ProcessOptions o;
    o.searchPath = true;
    return RunProcess(argv, o).exitCode;
}

// Set-up problems do not throw: the constructor prints a message and returns early with ok_ still
// false, so callers must check Ok() before anything else. The destructor still runs then and has
// to cope with a half-built object. A job goes from Frame or GroupFrame into a file, through Send
// to the page, over wss to the server here, and on to the queue, whose output appears in
// Capture().
class BenchService {
public:
    // Sets everything up; Ok() tells whether it worked.
    BenchService() {
        cups_ = std::getenv("CUPS_SERVER") ? std::getenv("CUPS_SERVER") : "";
        const char* ppd = std::getenv("TAVREL_CUPS_PPD");
        if (cups_.empty() || !ppd) {
            std::cerr << "CUPS_SERVER / TAVREL_CUPS_PPD missing: start tests/fixtures/cups/up.sh first\n";
            return;
        }
        char tmpl[] = "/tmp/tavrel-bench-XXXXXX";
        root_ = mkdtemp(tmpl);
        // mkdtemp creates the folder with mode 0700; other users need to pass through it to reach
        // the capture folder.
        chmod(root_.c_str(), 0755);
        capture_ = root_ + "/capture";
        const std::string spool = root_ + "/spool", home = root_ + "/home";
        fs::create_directories(capture_);
        fs::create_directories(spool);
        fs::create_directories(home);
        chmod(capture_.c_str(), 0777);  // the backend runs as lp
        // Set before GetConfigDir() is called, so that the allow list and config go into the
        // private home.
        setenv("HOME", home.c_str(), 1);
        setenv("TEMP", spool.c_str(), 1);
        fs::create_directories(GetConfigDir());
        WriteBytes(GetConfigDir() + "allow_list", "bench.example:8443\n");
        OpenConfigAt(GetConfigDir() + "bench.config");

        // With -nodes the key is written unencrypted, so reading it below needs no passphrase
        // prompt.
        Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             root_ + "/key.pem", "-out", root_ + "/cert.pem", "-subj", "/CN=localhost", "-days", "1"});
        FILE* f = std::fopen((root_ + "/cert.pem").c_str(), "r");
        X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) std::fclose(f);
        f = std::fopen((root_ + "/key.pem").c_str(), "r");
        EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) std::fclose(f);
        // The process id keeps the queues of benchmarks running side by side apart.
        queue_ = "tavrel-bench-" + std::to_string(getpid());
        // The queue is only created once both PEM files have been read, as || stops at the first
        // failure.
        if (!cert || !key ||
            Run({"lpadmin", "-h", cups_, "-p", queue_, "-E", "-v", "capture:" + capture_, "-P", ppd}) != 0) {
            std::cerr << "set-up failed\n";
            return;
        }

        SetUI(nullptr);
        // The watcher runs before the server accepts connections, so no job can arrive ahead of
        // it.
        watcher_.Start();
        server_ =
            std::make_unique<server::THTTPSServerListeningThread>(static_cast<uint16_t>(test::FreeLoopbackPort()));
        server_->SetCertificate(cert, key);
        TDispatcherContext context;
        context.table = ServiceHandlerTable();
        auto handlers = std::make_shared<THandlerContext>();
        // The empty deleter matters: watcher_ is a member, and a normal shared_ptr would delete it
        // a second time.
        handlers->printJobs = std::shared_ptr<TPrintJobsWatcher>(&watcher_, [](TPrintJobsWatcher*) {});
        context.handlers = std::move(handlers);
        // context is copied into the handler, which keeps the shared handlers alive after the
        // constructor returns.
        server_->Callbacks.OnRequest = [context](const std::string& origin, const std::shared_ptr<IWsConnection>& c,
                                                 std::string& reply) {
            return AcceptPageConnection(origin, *c, reply, context);
        };
        server_->Start();
        while (server_->OwnPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ok_ = true;
    }

    // New jobs are cut off first, then the watcher stops, then the queue is removed, and only then
    // the folder it writes to. The tests skip what an early return in the constructor left unset.
    // Captured files vanish here, so results must be read before.
    ~BenchService() {
        if (server_) server_->Stop();
        watcher_.Stop();
        if (!queue_.empty()) Run({"lpadmin", "-h", cups_, "-x", queue_});
        if (!root_.empty()) fs::remove_all(root_);
    }

    bool Ok() const { return ok_; }
    const std::string& Root() const { return root_; }
    const std::string& Capture() const { return capture_; }
    const std::string& Queue() const { return queue_; }
    const std::string& Cups() const { return cups_; }

    // A whole binary print-job message for this queue: data part, printer, id.
    std::string Frame(const std::string& dataPart, const std::string& id) const {
        // Layout: marker, data length, data, printer JSON, two zero bytes, id. Only the data has a
        // length; the zero bytes mark where the JSON ends. They need the explicit count of 2,
        // since a plain C string would end at the first zero and add nothing.
        const Json printer = {{"type", 1}, {"name", queue_}};
        return "cpj\x02" + Int32LE(static_cast<int32_t>(dataPart.size())) + dataPart + printer.dump() +
               std::string("\0\0", 2) + id;
    }

    // A whole binary job-group message: one print job per data part, all for
    // this queue, then the JSON index and the id.
    std::string GroupFrame(const std::vector<std::string>& dataParts, const std::string& id) const {
        const std::string printer = Json{{"type", 1}, {"name", queue_}}.dump();
        std::string jobs;
        Json index = Json::array();
        for (const auto& part : dataParts) {
            // Offsets count from the start of jobs, not of the message, and endIndex is the last
            // byte itself. With a 10-byte part and a 30-byte printer text, a job takes 4 + 10 + 30
            // = 44 bytes: the first spans 0 to 43 and the second starts at 44.
            const size_t start = jobs.size();
            jobs += Int32LE(static_cast<int32_t>(part.size())) + part + printer;
            index.push_back({{"startIndex", start}, {"endIndex", jobs.size() - 1}});
        }
        // The two numbers after the marker are the count of jobs and the byte length of jobs,
        // which tells where the index begins.
        return "cpjg\x02" + Int32LE(static_cast<int32_t>(dataParts.size())) +
               Int32LE(static_cast<int32_t>(jobs.size())) + jobs + index.dump() + std::string("\0\0", 2) + id;
    }

    // Starts a page that sends the messages in these files; does not wait.
    void Send(const std::vector<std::string>& framePaths) const {
        // The page's transcript is not wanted here.
        std::vector<std::string> args{"/bin/sh",
                                      "-c",
                                      "exec \"$@\" >/dev/null",
                                      "sh",
                                      "/usr/bin/python3",
                                      TAVREL_SOURCE_DIR "/tests/handlers/clients/job_client.py",
                                      std::to_string(server_->OwnPort()),
                                      "https://bench.example:8443",
                                      "600"};
        // The "sh" after the script becomes $0, so "$@" starts at python3 and ends with these
        // paths. The origin passed above has to match the allow_list entry written in the
        // constructor.
        args.insert(args.end(), framePaths.begin(), framePaths.end());
        ProcessOptions o;
        o.captureOutput = false;
        // Returning at once lets the caller time the job with WaitForCaptured while the page is
        // still sending.
        o.wait = false;
        RunProcess(args, o);
    }

private:
    // Set as the constructor's last step, so true means that the server has a port and the queue
    // exists.
    bool ok_ = false;
    std::string cups_, root_, capture_, queue_;
    // Members are destroyed in reverse order, so the loop outlives both the watcher and the
    // server.
    test::MainLoop loop_;
    TPrintJobsWatcher watcher_{nullptr};
    std::unique_ptr<server::THTTPSServerListeningThread> server_;
};

}  // namespace tavrel::bench
