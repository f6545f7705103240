/*
 * Runs small real programs through RunProcess and checks the result it fills in: whether the
 * program started, its exit status, its output, and whether a time limit or a stop check ended it.
 * The signal test reads the child's own view from /proc, and the group test follows a helper
 * process by the pid it wrote to a file. Both therefore need a Linux system with a shell.
 */
#include "core/Process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/TestSupport.h"

using namespace tavrel;

namespace {

// One "SigXxx:" mask line of /proc/self/status as a number.
unsigned long long StatusMask(const std::string& status, const std::string& name) {
    // Matching the name together with its colon at the start of the line picks out one mask. The
    // digits are hexadecimal, and strtoull skips the whitespace before them.
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::strtoull(line.c_str() + name.size() + 1, nullptr, 16);
    ADD_FAILURE() << "no " << name << " line in\n" << status;
    return 0;
}

// Signal n occupies bit n - 1: SIGTERM is 15, so it is bit 14, or 0x4000.
bool Has(unsigned long long mask, int sig) { return (mask >> (sig - 1)) & 1; }

}  // namespace

// The service blocks its stop signals in every thread and ignores SIGPIPE;
// programs it starts (a converter, the log viewer, the administrator copy)
// must still stop on SIGTERM and die quietly on a closed pipe.
TEST(Process, ChildrenStartWithDefaultSignalsWhateverTheServiceBlocksOrIgnores) {
    ProcessResult result;
    // The blocked mask belongs to this short-lived thread and ends with it, leaving the test
    // thread's mask untouched. The SIGPIPE disposition is process-wide, so it has to be put back
    // before the thread ends.
    std::thread([&result] {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        struct sigaction ignore {
        }, previous{};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
        // /proc/self is resolved by cat, so the output describes the child and not the test
        // process.
        result = RunProcess({"/bin/cat", "/proc/self/status"});
        sigaction(SIGPIPE, &previous, nullptr);
    }).join();

    ASSERT_TRUE(result.started);
    ASSERT_EQ(0, result.exitCode);
    const auto blocked = StatusMask(result.output, "SigBlk");
    const auto ignored = StatusMask(result.output, "SigIgn");
    for (int sig : {SIGTERM, SIGINT, SIGPIPE}) {
        EXPECT_FALSE(Has(blocked, sig)) << "signal " << sig << " blocked in the child";
        EXPECT_FALSE(Has(ignored, sig)) << "signal " << sig << " ignored in the child";
    }
}

TEST(Process, ResultsOfFailingAndSearchedPrograms) {
    EXPECT_FALSE(RunProcess({}).started);

    ProcessResult failed = RunProcess({"/bin/sh", "-c", "echo out; exit 3"});
    EXPECT_TRUE(failed.started);
    EXPECT_EQ(3, failed.exitCode);
    EXPECT_EQ("out\n", failed.output);

    ProcessOptions search;
    search.searchPath = true;
    ProcessResult found = RunProcess({"sh", "-c", "printf %s \"$X\""}, search);
    EXPECT_EQ(0, found.exitCode);

    ProcessOptions env;
    env.env = std::vector<std::string>{"X=only this"};
    EXPECT_EQ("only this", RunProcess({"/bin/sh", "-c", "printf %s \"$X\""}, env).output);
}

TEST(Process, AProgramThatCannotBeExecutedIsNotStarted) {
    TAVREL_SKIP_UNDER_EMULATION(tavrel::test::kEmulatedSpawnFailure);
    EXPECT_FALSE(RunProcess({"/nonexistent/program"}).started);
}

TEST(Process, TimeLimitAndStopCheckEndTheWholeGroup) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    // A program that starts a helper and waits for it: both must go.
    auto hung = [&dir](const std::string& pidFile) {
        // The shell records the helper's pid before it prints "started" and waits. The helper
        // inherits the shell's output, so ending the shell alone would leave that output open for
        // up to 300 seconds.
        return std::vector<std::string>{"/bin/sh", "-c",
                                        "sleep 300 & echo $! > '" + dir / pidFile + "'; echo started; wait"};
    };
    auto helperEnded = [&dir](const std::string& pidFile) {
        // An empty pid file counts as failure here, which also keeps stoi from throwing on an
        // empty string.
        const std::string pid = test::ReadFile(dir / pidFile);
        return !pid.empty() && test::ProcessEnded(std::stoi(pid), 5s);
    };

    ProcessOptions limited;
    limited.timeLimit = 500ms;
    limited.ownProcessGroup = true;
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = RunProcess(hung("a.pid"), limited);
    // Five seconds is far above the 500 ms limit and far below the helper's 300 seconds, so a slow
    // machine passes but waiting for the helper does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.output, "started\n");
    EXPECT_TRUE(helperEnded("a.pid"));

    ProcessOptions stoppable;
    stoppable.ownProcessGroup = true;
    std::atomic<int> asked{0};
    // The first two checks return false and the third returns true, so the program is stopped only
    // after repeated polling. No time limit is set in these options.
    stoppable.shouldStop = [&asked] { return ++asked >= 3; };
    start = std::chrono::steady_clock::now();
    r = RunProcess(hung("b.pid"), stoppable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(helperEnded("b.pid"));

    // A program that ends in time keeps its exit status and output.
    r = RunProcess({"/bin/sh", "-c", "echo done; exit 4"}, limited);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.output, "done\n");
}
