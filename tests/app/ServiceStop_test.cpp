// Stopping the service while a page's print job is busy, as a real process
// with a real page, printing service and signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/AppTestEnv.h"
#include "core/JsonText.h"
#include "support/ChildProcess.h"
#include "support/TestJobPayloads.h"
#include "support/TestSupport.h"

using namespace tavrel;
using namespace tavrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The spool file the process is writing, found among its open files.
std::string OpenSpoolFile(pid_t pid) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.find("/OutPrinter_") != std::string::npos) return target;
    }
    return {};
}

}  // namespace

TEST(ServiceStop, ABusyJobLeavesNothingBehind) {
    const char* queue = std::getenv("TAVREL_CUPS_NULL_QUEUE");
    if (!std::getenv("CUPS_SERVER") || !queue)
        GTEST_FAIL() << "CUPS_SERVER and TAVREL_CUPS_* are missing: run tests/fixtures/cups/up.sh first";
    TempDir home;
    TempDir temp;  // job folders, printer-description copies
    TempDir work;
    fs::create_directories(home / ".brisquet/tvrl");
    WriteFile(home / ".brisquet/tvrl/allow_list", "shop.example:8443\n");
    const int port = FreePort();
    auto env = ServiceEnv(home.path());
    env["TEMP"] = temp.path();
    env["TMPDIR"] = temp.path();
    ASSERT_EQ(0, RunToEnd({TAVREL_EXE, "--Port=" + std::to_string(port)}, env).exitCode);
    ChildProcess service({TAVREL_EXE}, env);
    ASSERT_TRUE(WaitForLoopbackPort(port, tavrel::test::ServiceStartLimitMs())) << service.Stderr();
    // The tests' service keeps its vault in the build tree, never in the machine's folder.
    EXPECT_TRUE(fs::exists(TAVREL_TEST_VAULT_DIR "vault.db"));

    // 9999 copies of 4 MiB: the job is still writing when the stop comes.
    const std::string frame = work / "job";
    WriteFile(frame,
              "cpj\x02" +
                  JobPayload("PCC=9999|" + std::string(4 << 20, 'R'), Json{{"type", 1}, {"name", queue}}.dump()) +
                  std::string("\0\0", 2) + "stopjob1");
    ChildProcess page({"/usr/bin/python3", TAVREL_SOURCE_DIR "/tests/handlers/clients/job_client.py",
                       std::to_string(port), "https://shop.example:8443", "60", frame});
    std::string spool;
    ASSERT_TRUE(WaitUntil([&] { return !(spool = OpenSpoolFile(service.Pid())).empty(); }, 30s))
        << "the job never opened its spool file\n"
        << service.Stderr();
    EXPECT_FALSE(EntriesIn(temp).empty());

    service.Signal(SIGTERM);
    EXPECT_EQ(200, service.Wait(20s).value_or(-1)) << service.Stderr();
    // Job folder, spool file (and its folder), printer description: all gone.
    EXPECT_TRUE(EntriesIn(temp).empty());
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_FALSE(fs::exists(fs::path(spool).parent_path())) << spool;
    page.Wait(10s);
}
