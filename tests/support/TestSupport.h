// Helpers shared by the tests: temporary folders and environment overrides.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::test {

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tavrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or, with nullptr, unsets) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Polls condition until it holds, for at most limit.  A test waits this way for
// a readiness it can observe, never for a fixed time; the failure says how long
// it waited, so ASSERT_TRUE(WaitUntil(...)) << "what"; explains itself.
[[nodiscard]] ::testing::AssertionResult WaitUntil(const std::function<bool()>& condition,
                                                   std::chrono::milliseconds limit);

// Waits until the process has ended (gone, or a zombie nobody reaps yet);
// false when it still runs after the timeout.
bool ProcessEnded(int pid, std::chrono::milliseconds timeout);

// This process's resident memory (VmRSS) in bytes.
size_t ResidentBytes();
// Its peak (VmHWM) in bytes, since it began or since ResetResidentPeak;
// with pid, another process's (0 when it is gone).
size_t PeakResidentBytes(pid_t pid = 0);
void ResetResidentPeak();
// Under a sanitizer memory figures measure its runtime (redzones, a
// quarantine of freed blocks, shadow memory), not the code: bounds on them
// hold elsewhere.
constexpr bool kMemoryFiguresHold =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif
// A socket listening on a free loopback port with this backlog (connections
// complete in the backlog without an accept); port tells which; extra socket
// type flags such as SOCK_NONBLOCK.  Throws.
int ListenOnLoopbackPort(int backlog, int& port, int flags = 0);

// A cross-built suite runs under a user-mode emulator (qemu-user): ctest sets
// TAVREL_TEST_EMULATOR to its command words, joined by '|'.
bool UnderEmulation();
// A limit on waiting for an observable readiness of the test's own code or
// programs: four times as long under the emulator, which runs them several
// times slower (more on a loaded machine).
std::chrono::milliseconds EmulationSlack(std::chrono::milliseconds limit);
// Milliseconds to wait for a started copy of the service to listen: it makes
// its certificates first, far slower under the emulator.
int ServiceStartLimitMs();
// argv with the emulator's words put before the first word that names a
// program of this test's own architecture (the kernel here cannot start
// those by itself); argv itself when not emulated.
std::vector<std::string> WithEmulator(const std::vector<std::string>& argv);
// A path by which the code under test can start a program of this build (a
// helper it finds by path): under the emulator a small script that runs the
// program through it, since the kernel here cannot start it and qemu-user
// does not follow an exec; the program itself when not emulated.
std::string StartablePath(const std::string& program);
// The name /proc gives a process started through StartablePath(program).
std::string StartedProcessName(const std::string& program);
// Why the paths of a program that cannot be executed are skipped there:
// qemu-user runs posix_spawn's vfork as a fork, so the exec's failure never
// reaches the parent, which sees the program start and end with 127.
constexpr const char* kEmulatedSpawnFailure =
    "qemu-user runs posix_spawn's vfork as a fork, so a program that cannot be executed is seen as "
    "started (exit 127)";

}  // namespace tavrel::test

// Ends a test that cannot run under the emulator as skipped, saying why.
#define TAVREL_SKIP_UNDER_EMULATION(why) \
    if (::tavrel::test::UnderEmulation()) GTEST_SKIP() << "not under emulation (qemu-user): " << why
