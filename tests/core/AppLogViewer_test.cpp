#include "core/AppLogViewer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/AppIdentity.h"
#include "core/UserInterface.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using test::ReadFile;
using test::WriteFile;

class TBoxRecorder : public THeadlessUI {
public:
    // The kind goes last, as a number, so a test can tell it from the final character of the
    // entry.
    MsgResult MessageBox(const std::string& caption, const std::string& text, MsgKind kind, MsgButtons) override {
        boxes.push_back(caption + "|" + text + "|" + std::to_string(int(kind)));
        return MsgResult::Ok;
    }
    std::vector<std::string> boxes;
};

class LogViewerTest : public ::testing::Test {
protected:
    void SetUp() override { SetUI(ui_); }
    // Takes the recorder out again, so later tests do not report into it.
    void TearDown() override { SetUI(nullptr); }

    // An opener that records its arguments, one per line, after a pause.
    std::string MakeOpener(int pauseSeconds) {
        const std::string path = dir_ / "opener.sh";
        // Each argument gets its own bracketed line, so a path split at a blank would show as
        // several lines. The list is written to args.part and then renamed: whoever sees "args"
        // finds it complete.
        WriteFile(path, "#!/bin/sh\nsleep " + std::to_string(pauseSeconds) +
                            "\nfor a in \"$@\"; do echo \"[$a]\"; done > " + (dir_ / "args.part") + "\nmv " +
                            (dir_ / "args.part") + " " + (dir_ / "args") + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    ::testing::AssertionResult WaitForFile(const std::string& path, std::chrono::seconds limit) {
        return test::WaitUntil([&] { return std::filesystem::exists(path); }, limit);
    }

    test::TempDir dir_{"tavrel-logview"};
    std::shared_ptr<TBoxRecorder> ui_ = std::make_shared<TBoxRecorder>();
};

TEST_F(LogViewerTest, OpensThePathAsOneArgumentWithoutWaiting) {
    // Blanks, a semicolon and a command substitution: a shell reading this name unquoted would
    // split it and create "pwned".
    const std::string log = dir_ / "my log $(touch pwned); x.log";
    WriteFile(log, "line\n");
    TAppLogViewer viewer(log, MakeOpener(3));
    const auto start = std::chrono::steady_clock::now();
    viewer.Open();
    // The opener takes 3 s: room for a slow start on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    ASSERT_TRUE(WaitForFile(dir_ / "args", std::chrono::seconds(10)));
    EXPECT_EQ(ReadFile(dir_ / "args"), "[" + log + "]\n");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(LogViewerTest, MissingFileGivesABox) {
    TAppLogViewer missing(dir_ / "none.log", MakeOpener(0));
    missing.Open();
    ASSERT_EQ(ui_->boxes.size(), 1u);
    EXPECT_EQ(ui_->boxes[0], ProductName() + "|Log file not found:\r\n" + (dir_ / "none.log") + "|0");
}

TEST_F(LogViewerTest, MissingOpenerGivesABox) {
    TAVREL_SKIP_UNDER_EMULATION(tavrel::test::kEmulatedSpawnFailure);
    const std::string log = dir_ / "x.log";
    WriteFile(log, "");
    TAppLogViewer noOpener(log, dir_ / "no-such-opener");
    EXPECT_NO_THROW(noOpener.Open());
    ASSERT_EQ(ui_->boxes.size(), 1u);
    EXPECT_NE(ui_->boxes[0].find(dir_ / "no-such-opener"), std::string::npos);
    // The box ends in kind 2, where the missing log file above gives kind 0.
    EXPECT_EQ(ui_->boxes[0].back(), '2');
    EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));
}

TEST(LogViewer, EmptyPathMeansTheProgramsOwnLog) {
    TAppLogViewer viewer("");
    // The link resolves to the running binary, so the expected name does not depend on how the
    // test was started.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(viewer.FileName(), self + ".log");  // the test program has no extension
}

}  // namespace
}  // namespace tavrel
