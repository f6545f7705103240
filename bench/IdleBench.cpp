// How often the idle service wakes up, and what that costs.
//
// Starts the program (headless, a home of its own, a well-known port of its
// own so no other instance meets it), waits until it is the master and has
// settled, then counts over the measured time, from /proc, every thread's
// context switches (a thread that sleeps and wakes again costs one
// voluntary switch) and time on a processor (schedstat).  No page is
// connected.
//
//   idle_bench [SECONDS]    default 60
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "app/AppTestEnv.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

using namespace tavrel::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct ThreadFigures {
    std::string name;
    long switches = 0;  // voluntary + involuntary
    long long cpuNs = 0;  // time on a processor
};

// Every live thread of pid by its id.
std::map<int, ThreadFigures> Threads(pid_t pid) {
    std::map<int, ThreadFigures> out;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
        ThreadFigures f;
        std::ifstream status(t.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) f.name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                f.switches += std::atol(line.c_str() + line.find(':') + 1);
        }
        std::ifstream(t.path() / "schedstat") >> f.cpuNs;
        out[std::atoi(t.path().filename().c_str())] = f;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    TempDir home("tavrel-idle-home");
    const int masterPort = FreePort();
    auto env = ServiceEnv(home.path());
    // The port setting is stored by a run that ends at once.
    if (RunToEnd({TAVREL_EXE, "--Port=" + std::to_string(masterPort)}, env).exitCode != 0) {
        std::cerr << "the program did not store its port\n";
        return 1;
    }
    ChildProcess service({TAVREL_EXE}, env);
    const auto until = Clock::now() + std::chrono::seconds(30);
    int fd = -1;
    while ((fd = ConnectTo(masterPort)) < 0 && Clock::now() < until && service.Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fd < 0) {
        std::cerr << "the service never took its port\n" << service.Stderr();
        return 1;
    }
    close(fd);
    // Start-up work (the certificate, the first printer list) is over by now.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const pid_t pid = service.Pid();
    const auto before = Threads(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto after = Threads(pid);
    service.Signal(SIGTERM);
    service.Wait(std::chrono::seconds(10));

    std::printf("idle service, no page connected, %.1f s measured\n", wall);
    std::printf("%-8s %-16s %12s\n", "thread", "name", "wakeups/s");
    long total = 0;
    long long cpuNs = 0;
    for (const auto& [tid, f] : after) {
        const auto it = before.find(tid);
        const long n = f.switches - (it == before.end() ? 0 : it->second.switches);
        total += n;
        cpuNs += f.cpuNs - (it == before.end() ? 0 : it->second.cpuNs);
        std::printf("%-8d %-16s %12.2f%s\n", tid, f.name.c_str(), n / wall, tid == pid ? "  (main)" : "");
    }
    const double cpuSeconds = static_cast<double>(cpuNs) / 1e9;
    std::printf("total wakeups/s %.2f\n", total / wall);
    std::printf("cpu %.3f %% of one core (%.2f s in %.1f s)\n", 100.0 * cpuSeconds / wall, cpuSeconds, wall);
    return 0;
}
