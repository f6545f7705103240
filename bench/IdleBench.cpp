// How often the idle service wakes up, and what that costs.
//
// Starts the program (headless, a home of its own, a well-known port of its
// own so no other instance meets it), waits until it is the master and has
// settled, then counts over the measured time, from /proc, every thread's
// context switches (a thread that sleeps and wakes again costs one
// voluntary switch) and time on a processor (schedstat).  No page is
// connected.
//
//   idle_bench [SECONDS] [--worker]    default 60; --worker: measure a second
//                                      instance (as nobody) that registers with the first
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/AppTestEnv.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

using namespace tavrel::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct ThreadFigures {
    std::string name;
    long switches = 0;    // voluntary + involuntary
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
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                f.switches += std::atol(line.c_str() + line.find(':') + 1);
        }
        std::ifstream(t.path() / "schedstat") >> f.cpuNs;
        out[std::atoi(t.path().filename().c_str())] = f;
    }
    return out;
}

// The program with a home of its own and masterPort as its well-known port,
// running until it answers there: the first one is the master; a second one,
// as nobody (one instance a user), registers with it as a worker.
std::unique_ptr<ChildProcess> StartService(const TempDir& home, int masterPort, bool asNobody) {
    auto env = ServiceEnv(home.path());
    std::vector<std::string> argv;
    if (asNobody) {
        chmod(home.path().c_str(), 0755);
        if (chown(home.path().c_str(), 65534, 65534) != 0) {
            std::cerr << "cannot hand the home to nobody\n";
            return nullptr;
        }
        env["USER"] = "nobody";
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.push_back(TAVREL_EXE);
    // The port setting is stored by a run that ends at once.
    auto withPort = argv;
    withPort.push_back("--Port=" + std::to_string(masterPort));
    if (RunToEnd(withPort, env).exitCode != 0) {
        std::cerr << "the program did not store its port\n";
        return nullptr;
    }
    auto service = std::make_unique<ChildProcess>(argv, env);
    const auto until = Clock::now() + std::chrono::seconds(30);
    int fd = -1;
    while ((fd = ConnectTo(masterPort)) < 0 && Clock::now() < until && service->Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fd < 0) {
        std::cerr << "the service never answered on its port\n" << service->Stderr();
        return nullptr;
    }
    close(fd);
    return service;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    bool worker = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--worker")
            worker = true;
        else
            seconds = std::max(1, std::atoi(argv[i]));
    }
    const int masterPort = FreePort();
    TempDir home("tavrel-idle-home");
    std::unique_ptr<ChildProcess> master = StartService(home, masterPort, false);
    if (!master) return 1;
    std::unique_ptr<TempDir> workerHome;
    std::unique_ptr<ChildProcess> second;
    if (worker) {
        workerHome = std::make_unique<TempDir>("tavrel-idle-worker");
        second = StartService(*workerHome, masterPort, true);
        if (!second) return 1;
    }
    ChildProcess& service = worker ? *second : *master;
    // Start-up work (the certificate, the worker's registration) is over by
    // now: the master answers on its port at once, the worker later.
    std::this_thread::sleep_for(std::chrono::seconds(worker ? 10 : 3));

    const pid_t pid = service.Pid();
    const auto before = Threads(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto after = Threads(pid);
    for (ChildProcess* p : {second.get(), master.get()}) {
        if (!p) continue;
        p->Signal(SIGTERM);
        p->Wait(std::chrono::seconds(10));
    }

    std::printf("idle service (%s), no page connected, %.1f s measured\n", worker ? "worker" : "master", wall);
    std::printf("%-8s %-16s %12s %10s\n", "thread", "name", "wakeups/s", "cpu ms");
    long total = 0;
    long long cpuNs = 0;
    for (const auto& [tid, f] : after) {
        const auto it = before.find(tid);
        const long n = f.switches - (it == before.end() ? 0 : it->second.switches);
        total += n;
        const long long ns = f.cpuNs - (it == before.end() ? 0 : it->second.cpuNs);
        cpuNs += ns;
        std::printf("%-8d %-16s %12.2f %10.2f%s\n", tid, f.name.c_str(), n / wall, ns / 1e6,
                    tid == pid ? "  (main)" : "");
    }
    const double cpuSeconds = static_cast<double>(cpuNs) / 1e9;
    std::printf("total wakeups/s %.2f\n", total / wall);
    std::printf("cpu %.3f %% of one core (%.2f s in %.1f s)\n", 100.0 * cpuSeconds / wall, cpuSeconds, wall);
    return 0;
}
