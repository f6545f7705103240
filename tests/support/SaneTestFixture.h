// The SANE "test" backend behind a private SANE_CONFIG_DIR: dll.conf names
// only "test", test.conf holds the options a case needs (faults included).
// SANE reads SANE_CONFIG_DIR once per process, so every case of a process
// shares one folder and rewrites test.conf; the backend reads it at the next
// SANE initialisation (when no session is open).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "scanning/ScanProcess.h"
#include "support/TestSupport.h"

namespace tavrel::test {

// Keeps the backend's reading threads from being cancelled inside the
// allocator (SaneReaderCancel.cpp).
void SaneReadersCancelSafely();

// The scan helpers this process has started that still exist (zombies
// too), but for the one waiting for the next scan.
inline int HelperChildren() {
    static const std::string kHelperComm = "(" + StartedProcessName("tavrel-scan") + ")";
    const std::string spare = std::to_string(TScanProcess::SparePid());
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string pid, comm, state;
        long ppid = 0;
        if (stat >> pid >> comm >> state >> ppid && ppid == getpid() && comm == kHelperComm && pid != spare) ++n;
    }
    return n;
}

class SaneTestBackend {
public:
    // options: test.conf lines "key value" over the backend's defaults.
    explicit SaneTestBackend(const std::map<std::string, std::string>& options = {}) {
        SaneReadersCancelSafely();
        TScanProcess::SetHelperPath(StartablePath(TAVREL_BINARY_DIR "/tavrel-scan"));
        Faulty() = false;
        Configure(options);
    }

    // Rewrites test.conf; takes effect at the next SANE initialisation.
    void Configure(const std::map<std::string, std::string>& options) {
        std::map<std::string, std::string> conf = {
            {"number_of_devices", "2"},
            {"mode", "Gray"},
            {"depth", "8"},
            {"resolution", "50"},
            {"test-picture", "\"Color pattern\""},
            {"br_x", "40.0"},
            {"br_y", "30.0"},
        };
        for (const auto& [k, v] : options) conf[k] = v;
        std::string text;
        for (const auto& [k, v] : conf) text += k + " " + v + "\n";
        WriteFile(Dir() / "dll.conf", Faulty() ? "test\nfaulty\n" : "test\n");
        WriteFile(Dir() / "test.conf", text);
    }
    // Adds the faulty backend (tests/scanning/fake_backend) beside "test"
    // in dll.conf (not through dll.d: a 32-bit program under qemu-user reads
    // no folder entries of a 64-bit host's file system); SANE's dll backend
    // finds its file through LD_LIBRARY_PATH, which it reads at each
    // initialisation.
    void AddFaultyBackend() {
        Faulty() = true;
        WriteFile(Dir() / "dll.conf", "test\nfaulty\n");
        static ScopedEnv path("LD_LIBRARY_PATH", TAVREL_FAULTY_SANE_DIR);
    }
    // SANE with no backend at all: no scanners.  (The test backend itself
    // crashes when told to offer no devices.)
    void ConfigureNoBackends() {
        Faulty() = false;
        WriteFile(Dir() / "dll.conf", "");
    }
    static const std::string& ConfigDir() { return Dir().path(); }

private:
    static bool& Faulty() {
        static bool faulty = false;
        return faulty;
    }
    static const TempDir& Dir() {
        static TempDir dir("tavrel-sane");
        static ScopedEnv env("SANE_CONFIG_DIR", dir.path().c_str());
        return dir;
    }
};

}  // namespace tavrel::test
