// The program's options, run as a real process with its own HOME.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/AppTestEnv.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

using namespace tavrel::test;
using namespace std::chrono_literals;

namespace {

const std::string kOptionsExe = TAVREL_EXE;
const std::string kVersion = std::to_string(TAVREL_TEST_VERSION_MAJOR) + "." +
                             std::to_string(TAVREL_TEST_VERSION_MINOR) + "." +
                             std::to_string(TAVREL_TEST_VERSION_PATCH) + "." +
                             std::to_string(TAVREL_TEST_VERSION_TWEAK);

std::string ConfigFile(const TempDir& home) { return home / ".brisquet/tvrl/tvrl.config"; }

RunResult RunTavrel(const TempDir& home, std::vector<std::string> args) {
    args.insert(args.begin(), kOptionsExe);
    return RunToEnd(args, ServiceEnv(home.path()));
}

// The service started with a port of its own, running until told to stop.
std::unique_ptr<ChildProcess> StartService(const TempDir& home, const std::vector<std::string>& extra = {},
                                           int* wellKnownPort = nullptr) {
    const int port = FreePort();
    if (wellKnownPort) *wellKnownPort = port;
    EXPECT_EQ(0, RunTavrel(home, {"--Port=" + std::to_string(port)}).exitCode);
    std::vector<std::string> args = {kOptionsExe};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<ChildProcess>(args, ServiceEnv(home.path()));
    // The well-known port accepts once the server runs, long after the stop
    // signals were routed to the signal thread: a signal sent from now on
    // takes the Quit road.
    EXPECT_TRUE(WaitForLoopbackPort(port, tavrel::test::ServiceStartLimitMs())) << p->Stderr();
    return p;
}

}  // namespace

TEST(Options, VersionPrintsExactlyTheVersionLine) {
    TempDir home;
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-v"}, {"-v", "-c"}, {"-c", "-v"}}) {
        RunResult r = RunTavrel(home, args);
        EXPECT_EQ(0, r.exitCode) << args[0];
        EXPECT_EQ(kVersion + "\n", r.out) << args[0];
    }
}

TEST(Options, SettingOptionsAreStoredAndListedWithVerbose) {
    TempDir home;
    RunResult r = RunTavrel(home, {"--Port=30000", "--verbose"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("Configurations updated: \n\nPort=30000\n\n", r.out);
    EXPECT_NE(std::string::npos, ReadFile(ConfigFile(home)).find("Port=\"30000\""));

    // Without --verbose nothing is printed; the later of two equal options counts.
    r = RunTavrel(home, {"--ProxyHost=a.example", "--ProxyHost=b.example", "--ProxyPass=s3cret", "--ProxyUser=anna"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("", r.out);
    const std::string config = ReadFile(ConfigFile(home));
    EXPECT_NE(std::string::npos, config.find("ProxyHost=\"b.example\""));

    // Keys in their fixed order, the password masked, "delete" in any case.
    r = RunTavrel(home, {"--verbose", "--ProxyPass=other", "--ProxyHost=DELETE", "--ProxyAutoDetect=true"});
    EXPECT_EQ("Configurations updated: \n\nProxyHost<deleted>\nProxyPass=********\nProxyAutoDetect=true\n\n", r.out);
    EXPECT_EQ(std::string::npos, r.out.find("other"));
    const std::string after = ReadFile(ConfigFile(home));
    EXPECT_EQ(std::string::npos, after.find("ProxyHost"));
    EXPECT_NE(std::string::npos, after.find("ProxyUser=\"anna\""));
}

TEST(Options, ASecondProcessOfTheSameUserIsRefusedWithCode200) {
    TempDir home;
    auto first = StartService(home);
    ASSERT_TRUE(first->Running()) << first->Stderr();

    RunResult second = RunTavrel(home, {});
    EXPECT_EQ(200, second.exitCode);
    EXPECT_EQ("", second.out);
    // Only the certificate reinstallation bypasses the check: --version is refused too.
    RunResult version = RunTavrel(home, {"--version"});
    EXPECT_EQ(200, version.exitCode);
    EXPECT_EQ("", version.out);
    // The certificate reinstallation is the one that runs beside the service
    // (the administrator copy is started while the user's own process waits).
    std::filesystem::remove(home / ".brisquet/tvrl/ca/tvrl_ca.cer");
    RunResult reinstall = RunTavrel(home, {"-c"});
    EXPECT_EQ(0, reinstall.exitCode) << reinstall.err;
    EXPECT_EQ("", reinstall.out);
    EXPECT_TRUE(std::filesystem::exists(home / ".brisquet/tvrl/ca/tvrl_ca.cer"));
    // With "quiet" the refusal is shown (headless: on stderr).
    RunResult quiet = RunTavrel(home, {"-q"});
    EXPECT_EQ(200, quiet.exitCode);
    EXPECT_NE(std::string::npos, quiet.err.find("Another instance of Tavrel is already running."));

    // Another user (another HOME) is not refused by this user's instance.
    TempDir otherHome;
    EXPECT_EQ(0, RunTavrel(otherHome, {"--version"}).exitCode);

    first->Signal(SIGTERM);
    EXPECT_EQ(200, first->Wait(10s).value_or(-1)) << first->Stderr();
}

TEST(Options, ALockFileThatCannotBeOpenedIsReportedAndTheProgramRuns) {
    TempDir home;
    std::filesystem::create_directories(home / ".brisquet/tvrl/tavrel.lock");
    RunResult version = RunTavrel(home, {"--version"});
    EXPECT_EQ(0, version.exitCode) << version.err;
    EXPECT_NE(std::string::npos, version.err.find("tavrel.lock cannot be opened (Is a directory)")) << version.err;
}

TEST(Options, UnknownLetterCaseIsNoOptionAndTheServiceRunsUntilStopped) {
    TempDir home;
    auto service = StartService(home, {"--port=30001"});
    EXPECT_TRUE(service->Running()) << "--port is no option: nothing stored, the service starts";
    EXPECT_EQ(std::string::npos, ReadFile(ConfigFile(home)).find("30001"));
    service->Signal(SIGINT);
    EXPECT_EQ(200, service->Wait(10s).value_or(-1));
}

// Pages and their links take descriptors: the service does not stay at the
// soft limit it was started with (often 1024) when the system allows more.
TEST(Options, TheServiceRaisesItsDescriptorLimitToTheHardLimit) {
    rlimit mine{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_max <= 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    // Started with a low soft limit, which the child inherits.
    rlimit low = mine;
    low.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    TempDir home;
    auto service = StartService(home);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
    const std::string limits = ReadFile("/proc/" + std::to_string(service->Pid()) + "/limits");
    const size_t row = limits.find("Max open files");
    ASSERT_NE(row, std::string::npos) << limits;
    unsigned long long soft = 0, hard = 0;
    ASSERT_EQ(std::sscanf(limits.c_str() + row, "Max open files %llu %llu", &soft, &hard), 2) << limits;
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(hard, static_cast<unsigned long long>(mine.rlim_max));
    service->Signal(SIGINT);
    EXPECT_EQ(200, service->Wait(10s).value_or(-1));
}

TEST(Options, MalformedConfigurationEndsTheStartWithAnErrorCode) {
    TempDir home;
    std::filesystem::create_directories(home / ".brisquet/tvrl");
    WriteFile(ConfigFile(home), "<CONFIG Port=");
    RunResult r = RunTavrel(home, {});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("Tavrel [Error]")) << r.err;
}

// A stop that hangs (here: a registry channel whose message never completes
// holds its connection thread for 5 s) is ended by a second stop signal at
// once, with the code of Quit and a log line.
TEST(Options, ASecondStopSignalEndsAHangingStopAtOnce) {
    TempDir home;
    int port = 0;
    auto service = StartService(home, {}, &port);
    ASSERT_TRUE(service->Running()) << service->Stderr();
    const int stuck = HoldARegistryChannel(port);
    ASSERT_GE(stuck, 0);

    service->Signal(SIGTERM);
    // The stop has begun once the well-known port is let go.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const int fd = ConnectTo(port);
            if (fd >= 0) close(fd);
            return fd < 0;
        },
        10s))
        << "the stop never let the port go";
    const auto second = std::chrono::steady_clock::now();
    service->Signal(SIGTERM);
    EXPECT_EQ(200, service->Wait(10s).value_or(-1)) << service->Stderr();
    // The hang lasts 5 s: room for a loaded machine, yet well short of it.
    EXPECT_LT(std::chrono::steady_clock::now() - second, 2500ms) << "the second signal ends the stop at once";
    close(stuck);
    std::string log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
        if (entry.path().extension() == ".log") log += ReadFile(entry.path());
    EXPECT_NE(std::string::npos, log.find("A second stop signal")) << log;
}
