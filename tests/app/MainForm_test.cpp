// The tray window's behaviour through a fake user interface.
#include "app/MainForm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "app/AppTestEnv.h"
#include "core/ConfigManager.h"
#include "core/MainThread.h"
#include "core/SessionUser.h"
#include "core/UIStrings.h"
#include "security/Certificates.h"
#include "support/TestSupport.h"

using namespace tavrel;
using tavrel::test::ReadFile;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;
using tavrel::test::WriteFile;

namespace {

class FakeTray : public ITrayView {
public:
    std::map<TrayItem, std::string> captions;
    std::map<TrayItem, bool> checked, enabled, visible;
    TrayImage image = TrayImage::Offline;
    std::string hint;
    int shows = 0;
    std::string aboutText;

    void SetCaption(TrayItem item, const std::string& caption) override { captions[item] = caption; }
    void SetEnabled(TrayItem item, bool e) override { enabled[item] = e; }
    void SetChecked(TrayItem item, bool c) override { checked[item] = c; }
    void SetVisible(TrayItem item, bool v) override { visible[item] = v; }
    void SetImage(TrayImage i) override { image = i; }
    void SetHint(const std::string& h) override { hint = h; }
    void SetRightToLeft(bool) override {}
    void Show() override { ++shows; }
    void ShowAbout(const std::string&, const std::string& text) override { aboutText = text; }
};

class FakeUI : public IUserInterface {
public:
    FakeTray tray;
    std::vector<std::string> boxes;
    int quitCode = -1;
    int quits = 0;
    ITrayActions* actions = nullptr;

    bool HasDisplay() const override { return false; }
    MsgResult MessageBox(const std::string& caption, const std::string& text, MsgKind, MsgButtons) override {
        boxes.push_back(caption + ": " + text);
        return MsgResult::Ok;
    }
    ITrayView& Tray() override { return tray; }
    void SetTrayActions(ITrayActions* a) override { actions = a; }
    bool AskSiteAccess(const std::string&, bool& remember) override {
        remember = false;
        return false;
    }
    void QuitLoop(int code) override {
        quitCode = code;
        ++quits;
    }
};

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        OpenConfigAt(dir / "tvrl.config");
        // As at start-up: English (no language file in this folder).
        LoadUIStrings("en", dir.path() + "/");
    }
    TempDir dir;
    FakeUI ui;
};

}  // namespace

TEST_F(MainFormTest, StatusSetsCaptionAndTrayImage) {
    TMainForm form(ui, TCommandLine({"--Port=1"}));
    EXPECT_EQ(TrayImage::Offline, ui.tray.image);
    EXPECT_EQ(&form, ui.actions) << "menu clicks reach the form";

    struct Case {
        int status;
        std::string caption;
        TrayImage image;
    } cases[] = {
        // The instance's own port, 0 while none is bound: never the configured
        // (master) port 1.
        {0, "WSS is waiting for port 0 to be ready...", TrayImage::Offline},
        {1, "WSS Port: 0 - " + GetHostName(), TrayImage::Online},
        {2, "WSS is downloading data...", TrayImage::Download},
        {1, "WSS Port: 0 - " + GetHostName(), TrayImage::Online},
    };
    for (const auto& c : cases) {
        form.SetServerStatus(c.status);
        EXPECT_EQ(c.caption, ui.tray.captions[TrayItem::SrvStatus]) << c.status;
        EXPECT_EQ(c.image, ui.tray.image) << c.status;
    }
    EXPECT_TRUE(ui.tray.checked[TrayItem::SrvStatus]);
    // An unknown status changes nothing.
    form.SetServerStatus(7);
    EXPECT_EQ(TrayImage::Online, ui.tray.image);

    form.SetInstanceType(true);
    EXPECT_EQ("Master", ui.tray.captions[TrayItem::InstanceType]);
    form.SetInstanceType(false);
    EXPECT_EQ("Worker", ui.tray.captions[TrayItem::InstanceType]);
}

TEST_F(MainFormTest, MenuTextsAndAutostartToggle) {
    TMainForm form(ui, TCommandLine());
    form.ApplyMenuTexts();
    EXPECT_TRUE(ui.tray.checked[TrayItem::AutoRestart]) << "no stored value shows checked";
    EXPECT_EQ(0u, ui.tray.captions[TrayItem::Version].rfind("Version: ", 0));
    EXPECT_EQ("Quit", ui.tray.captions[TrayItem::Exit]);
    EXPECT_EQ("Logs...", ui.tray.captions[TrayItem::Logs]);
    EXPECT_EQ("Settings...", ui.tray.captions[TrayItem::Settings]);
    EXPECT_TRUE(ui.tray.visible[TrayItem::Logs]);

    form.AutoRestartClick();
    EXPECT_FALSE(ui.tray.checked[TrayItem::AutoRestart]);
    EXPECT_NE(std::string::npos, ReadFile(dir / "tvrl.config").find("AutoRestart=\"False\""));
    form.AutoRestartClick();
    EXPECT_TRUE(ui.tray.checked[TrayItem::AutoRestart]);
}

TEST_F(MainFormTest, PortSettingKeepsTheLowSixteenBits) {
    TempDir logDir;
    auto logger = std::make_shared<TEventLog>(logDir / "t.log");
    struct Case {
        const char* stored;
        int expected;
        bool errorLine;
    } cases[] = {
        {nullptr, 29443, false}, {"30000", 30000, false}, {"abc", 29443, false},
        {"70000", 4464, false},  {"65536", 29443, true},  {"0", 29443, true},
    };
    for (const auto& c : cases) {
        if (c.stored)
            ConfigSetString("Port", c.stored);
        else
            ConfigDeleteValue("Port");
        TMainForm form(ui, TCommandLine());
        form.SetLogger(logger);
        const auto before = ReadFile(logDir / "t.log").size();
        form.ReadPort();
        EXPECT_EQ(c.expected, form.Port()) << (c.stored ? c.stored : "(none)");
        EXPECT_EQ(c.errorLine, ReadFile(logDir / "t.log").size() > before) << (c.stored ? c.stored : "(none)");
    }
}

TEST_F(MainFormTest, UnhandledExceptionIsLoggedShownAndEndsTheLoopWithCode1) {
    TempDir logDir;
    TMainForm form(ui, TCommandLine());
    form.SetLogger(std::make_shared<TEventLog>(logDir / "t.log"));
    form.HandleAppException(std::make_exception_ptr(Exception("disk on fire")));
    const std::string log = ReadFile(logDir / "t.log");
    EXPECT_NE(std::string::npos, log.find("Error] Program halted: "));
    EXPECT_NE(std::string::npos, log.find("disk on fire"));
    ASSERT_EQ(1u, ui.boxes.size());
    EXPECT_EQ("Tavrel: Program halted, please review the logs for error details.", ui.boxes[0]);
    EXPECT_EQ(1, ui.quitCode);
    EXPECT_EQ(1, form.ExitCode());
}

TEST_F(MainFormTest, QuitEndsWithCode200AndAboutShowsVersionCompanyAndSite) {
    TMainForm form(ui, TCommandLine());
    form.AboutClick();
    EXPECT_EQ(0u, ui.tray.aboutText.rfind("Version: ", 0));
    EXPECT_NE(std::string::npos, ui.tray.aboutText.find("\n\n"));
    form.ExitClick();
    EXPECT_EQ(200, ui.quitCode);
    EXPECT_EQ("WSS is closing...", ui.tray.captions[TrayItem::Exit]);
    EXPECT_FALSE(ui.tray.enabled[TrayItem::Exit]);
    // A second Quit (a stop signal served while the first one stops the
    // server) leaves the work to the first: it returns at once.
    ui.quitCode = -1;
    form.ExitClick();
    EXPECT_EQ(-1, ui.quitCode);
    EXPECT_TRUE(form.Closing());
}

namespace {

// Runs work on a thread of its own while this (the main) thread serves the
// calls the server's threads make into it.
void ServingWhile(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    mainthread::WaitServing([&] { return done.load(); }, std::chrono::seconds(60));
    worker.join();
}

}  // namespace

// A Quit served while a stop of the server waits (a stop signal during the
// tray's Quit, or during the restart after the settings) ends the program
// once, and a restart it interrupted starts nothing afterwards.  A real
// server whose stop is held by a registry channel that never completes its
// message; the Quit is posted, as the signal thread posts it.
TEST_F(MainFormTest, AQuitServedWhileTheServerStopsEndsTheProgramOnce) {
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path().c_str());
    ScopedEnv userEnv("USER", "root");
    ScopedEnv sudoEnv("SUDO_USER", nullptr);
    CertEnvironment().VaultDir = home / "vault";
    mainthread::SetMainThread();
    mainthread::Reset();
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "a restart interrupted" : "a Quit interrupted");
        const int port = test::FreePort();
        ConfigSetString("Port", std::to_string(port));
        ui.quits = 0;
        ui.quitCode = -1;
        TMainForm form(ui, TCommandLine());
        form.ReadPort();
        form.StartServer();
        ASSERT_EQ(ui.quitCode, -1) << (ui.boxes.empty() ? "" : ui.boxes.back());
        int stuck = -1;
        ServingWhile([&] {
            if (test::WaitForLoopbackPort(port, tavrel::test::ServiceStartLimitMs()))
                stuck = test::HoldARegistryChannel(port);
        });
        ASSERT_GE(stuck, 0) << "the master port serves a registry channel";

        bool nestedReturned = false;
        mainthread::Post([&] {
            form.ExitClick();
            nestedReturned = true;
            close(stuck);  // the stop may end now
        });
        if (restart)
            form.RestartServer();
        else
            form.ExitClick();
        EXPECT_TRUE(nestedReturned) << "the Quit was served during the stop";
        EXPECT_TRUE(form.Closing());
        EXPECT_EQ(ui.quitCode, 200);
        EXPECT_EQ(ui.quits, 1) << "the program ends once";
        // Nothing was started after the Quit (the start road makes the
        // watchers with the server).
        EXPECT_EQ(form.PrintersWatcher(), nullptr);
        EXPECT_EQ(form.ScannersWatcher(), nullptr);
        const int after = test::ConnectTo(port);
        EXPECT_LT(after, 0) << "the master port was let go";
        if (after >= 0) close(after);
    }
    CertEnvironment() = TCertEnvironment{};
}

// A user who refuses the privilege prompt that renewal needs (here: an
// authority made before an extra name was added) is asked once per start,
// and the server runs with what the old authority may sign; the names left
// out are logged in one line.
TEST_F(MainFormTest, ARefusedRenewalPromptsOnceAndLogsTheNamesLeftOut) {
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path().c_str());
    ScopedEnv userEnv("USER", "root");
    ScopedEnv sudoEnv("SUDO_USER", nullptr);
    struct Restore {
        ~Restore() { CertEnvironment() = TCertEnvironment{}; }
    } restore;
    CertEnvironment().VaultDir = home / "vault";
    CertEnvironment().IsAdmin = [] { return true; };
    const std::string authority = getCertificateStorage().Entry(0).CommonName();
    WriteFile(GetExtraNamesPath(), "printer.lan\n10.9.8.7\n");
    int prompts = 0;
    CertEnvironment().IsAdmin = [] { return false; };
    CertEnvironment().RunElevated = [&](const std::string&, const std::string&) {
        ++prompts;
        return true;
    };

    mainthread::SetMainThread();
    mainthread::Reset();
    ConfigSetString("Port", std::to_string(test::FreePort()));
    TempDir logDir;
    TMainForm form(ui, TCommandLine());
    form.SetLogger(std::make_shared<TEventLog>(logDir / "t.log"));
    form.ReadPort();
    form.StartServer();
    ASSERT_EQ(ui.quitCode, -1) << (ui.boxes.empty() ? "" : ui.boxes.back());
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(getCertificateStorage().Entry(0).CommonName(), authority);
    const std::string log = ReadFile(logDir / "t.log");
    const std::string line =
        "Warning] The server certificate leaves out names its certificate authority may not sign: printer.lan, "
        "10.9.8.7\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
    form.CloseThreads();
}
