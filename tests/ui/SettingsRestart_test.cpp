// The settings window's server road with a real server: the tray's Settings
// item opens the window, its server Apply restarts the server, and pages (real
// WebSocket clients) meet the old server before and the new one after.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "app/MainForm.h"
#include "core/AppIdentity.h"
#include "core/ConfigManager.h"
#include "core/JsonText.h"
#include "core/MainThread.h"
#include "core/SiteAccess.h"
#include "core/UIStrings.h"
#include "security/CertStorage.h"
#include "security/Certificates.h"
#include "support/ChildProcess.h"
#include "support/HttpTestServer.h"
#include "support/ScopedConfigHome.h"
#include "support/ScopedProductName.h"
#include "support/TestSupport.h"
#include "ui/QtUserInterface.h"
#include "ui/SettingsForm.h"

namespace tavrel::ui {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

const std::string kPageScript = std::string(TAVREL_SOURCE_DIR) + "/tests/ui/clients/page_session.py";
const std::string kOrigin = "https://page.example";

// The tray as the form sees it, forwarding to the real Qt tray; a test may
// act at the moment a caption changes.
class TWatchedTray : public ITrayView {
public:
    explicit TWatchedTray(TTrayWindow& real) : real_(real) {}
    void SetCaption(TrayItem item, const std::string& caption) override {
        real_.SetCaption(item, caption);
        if (onCaption) onCaption(item, caption);
    }
    void SetEnabled(TrayItem item, bool enabled) override { real_.SetEnabled(item, enabled); }
    void SetChecked(TrayItem item, bool checked) override { real_.SetChecked(item, checked); }
    void SetVisible(TrayItem item, bool visible) override { real_.SetVisible(item, visible); }
    void SetImage(TrayImage image) override { real_.SetImage(image); }
    void SetHint(const std::string& hint) override { real_.SetHint(hint); }
    void SetRightToLeft(bool rtl) override { real_.SetRightToLeft(rtl); }
    void Show() override { real_.Show(); }
    void ShowAbout(const std::string& caption, const std::string& text) override { real_.ShowAbout(caption, text); }

    std::function<void(TrayItem, const std::string&)> onCaption;

private:
    TTrayWindow& real_;
};

// The Qt interface with its real tray and settings window; message boxes are
// recorded instead of waiting for a click, and the window is driven by the
// test instead of a user.
class TDrivenUI : public TQtUserInterface {
public:
    MsgResult MessageBox(const std::string& caption, const std::string& text, MsgKind, MsgButtons) override {
        boxes.push_back(caption + "|" + text);
        return MsgResult::Ok;
    }
    bool AskSiteAccess(const std::string&, bool& remember) override {
        remember = false;
        return false;
    }
    bool ShowSettings() override {
        TSettingsForm form;
        if (drive) drive(form);
        return form.ServerSettingsChanged();
    }
    ITrayView& Tray() override { return watched; }

    std::string Caption(TrayItem item) { return TrayWindow().Action(item)->text().toStdString(); }

    std::function<void(TSettingsForm&)> drive;
    std::vector<std::string> boxes;
    TWatchedTray watched{TrayWindow()};
};

// A page's connection, open until the service closes it.
class TPage {
public:
    TPage(int port, const std::string& mode, const std::string& path = "/")
        : process_({"/usr/bin/python3", kPageScript, std::to_string(port), mode, kOrigin, path}) {}

    // "OPEN <first message>" or "FAILED ..." (the main thread's queue is
    // served meanwhile: the service decides pages there).
    std::string Outcome() {
        mainthread::WaitServing([&] { return Has("OPEN ") || Has("FAILED ") || !process_.Running(); }, 30s);
        const std::string open = Line("OPEN ");
        return open.empty() ? Line("FAILED ") : open;
    }
    // The SHA-256 of the server certificate the page met (TLS only).
    std::string Certificate() {
        Outcome();
        const std::string line = Line("CERT ");
        return line.empty() ? "" : line.substr(5);
    }
    bool Opened() { return Outcome().rfind("OPEN ", 0) == 0; }
    // The first message, parsed (an empty object when none).
    Json FirstMessage() {
        const std::string line = Outcome();
        const Json j = Json::parse(line.rfind("OPEN ", 0) == 0 ? line.substr(5) : "", nullptr, false);
        return j.is_object() ? j : Json::object();
    }
    // The service's answer to an accepted page.
    bool Connected() { return FirstMessage().value("connection", "") == "CONNECTED"; }
    bool ClosedByService() {
        return mainthread::WaitServing([&] { return Has("CLOSED") || !process_.Running(); }, 30s) && Has("CLOSED");
    }
    std::string Output() { return process_.Stdout() + process_.Stderr(); }

private:
    bool Has(const char* text) { return process_.Stdout().find(text) != std::string::npos; }
    std::string Line(const char* head) {
        const std::string out = process_.Stdout();
        const size_t at = out.find(head);
        return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    }
    ChildProcess process_;
};

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A listening socket of another program on 127.0.0.1:port; -1 when taken.
int TakePort(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class SettingsRestartTest : public ::testing::Test {
protected:
    SettingsRestartTest() {
        mainthread::Reset();
        mainthread::SetMainThread();
        mainthread::SetPostedErrorHandler([this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                escaped_.push_back(ex.what());
            }
        });
        CertEnvironment().VaultDir = vaultDir_.path();
        CertEnvironment().IsAdmin = [] { return true; };
        OpenConfigAt(home_.ConfigDir() + TConfigManager::GetConfigFileName());
        ConfigSetString("Port", std::to_string(masterPort_));
        AddSiteToList("page.example", true);
        SetUI(ui_);
    }
    ~SettingsRestartTest() override {
        if (form_) form_->CloseThreads();
        form_.reset();
        SetUI(nullptr);
        mainthread::SetPostedErrorHandler(nullptr);
        CertEnvironment() = TCertEnvironment{};
        EXPECT_EQ(escaped_, std::vector<std::string>{});
    }

    void Start() {
        form_ = std::make_unique<TMainForm>(*ui_, TCommandLine());
        form_->FormCreate();
        ASSERT_FALSE(form_->Finished()) << ::testing::PrintToString(ui_->boxes);
    }

    // The port of the status caption once it reports a listening server (0
    // when none within the limit).
    int CaptionPort() {
        static const std::regex online(R"(WSS Port: (\d+) - .+)");
        std::smatch m;
        std::string caption;
        mainthread::WaitServing(
            [&] {
                caption = ui_->Caption(TrayItem::SrvStatus);
                return std::regex_match(caption, m, online) && m[1] != "0";
            },
            30s);
        return std::regex_match(caption, m, online) ? std::stoi(m[1]) : 0;
    }
    bool CaptionBecomes(TrayItem item, const std::string& text) {
        return mainthread::WaitServing([&] { return ui_->Caption(item) == text; }, 30s);
    }

    // The Settings item clicked, the window driven, and the road it leads to
    // run to its end.
    void ApplyInWindow(std::function<void(TSettingsForm&)> drive) {
        ui_->drive = std::move(drive);
        ui_->TrayWindow().Action(TrayItem::Settings)->trigger();
        ui_->drive = nullptr;
    }

    // The own port of the instance the master lists first (0 when none),
    // asked for on the master port.
    int ListedPort() {
        const Json list = TPage(masterPort_, "wss", "/getInstances").FirstMessage().value("instances", Json::array());
        return list.empty() ? 0 : list[0].value("port", 0);
    }

    test::ScopedConfigHome home_{"tavrel-restart"};
    test::ScopedEnv stateEnv_{"XDG_STATE_HOME", nullptr};
    test::TempDir vaultDir_{"tavrel-restart-vault"};
    const int masterPort_ = test::FreeLoopbackPort();
    std::shared_ptr<TDrivenUI> ui_ = std::make_shared<TDrivenUI>();
    std::unique_ptr<TMainForm> form_;
    std::vector<std::string> escaped_;
};

void OnlyVersions(TSettingsForm& form, const std::vector<int>& rows) {
    for (int i = 0; i < form.clbSslTlsVersions->count(); ++i)
        form.clbSslTlsVersions->item(i)->setCheckState(std::find(rows.begin(), rows.end(), i) != rows.end()
                                                           ? Qt::Checked
                                                           : Qt::Unchecked);
}

TEST_F(SettingsRestartTest, AppliedServerSettingsRestartTheServerOnANewPort) {
    Start();
    const int first = CaptionPort();
    ASSERT_NE(first, 0) << ui_->Caption(TrayItem::SrvStatus);
    ASSERT_TRUE(CaptionBecomes(TrayItem::InstanceType, "Master"));
    // The caption names the port this instance really listens on: a page is
    // accepted there, and the master lists it as this instance's.
    TPage before(first, "wss");
    EXPECT_TRUE(before.Connected()) << before.Output();
    TPage beforeOnMaster(masterPort_, "wss");
    ASSERT_TRUE(beforeOnMaster.Opened()) << beforeOnMaster.Output();
    EXPECT_EQ(ListedPort(), first);

    // TLS 1.3 alone.
    ApplyInWindow([](TSettingsForm& form) {
        OnlyVersions(form, {5});
        form.btnServerApply->click();
    });
    EXPECT_EQ(ui_->boxes, std::vector<std::string>{ProductName() + "|" + UIStrings::msgServerSettingsSaved});
    // The old server's pages are let go by the restart.
    EXPECT_TRUE(before.ClosedByService()) << before.Output();
    EXPECT_TRUE(beforeOnMaster.ClosedByService()) << beforeOnMaster.Output();

    const int second = CaptionPort();
    ASSERT_NE(second, 0) << ui_->Caption(TrayItem::SrvStatus);
    if (second != first) {
        EXPECT_FALSE(Accepts(first)) << "the old server's port is closed";
    }
    ASSERT_TRUE(CaptionBecomes(TrayItem::InstanceType, "Master"));
    TPage after(second, "wss13");
    EXPECT_TRUE(after.Connected()) << after.Output();
    EXPECT_FALSE(after.Certificate().empty());
    EXPECT_NE(after.Certificate(), before.Certificate()) << "each server start issues its own certificate";
    TPage oldVersion(second, "wss12");
    EXPECT_EQ(oldVersion.Outcome().rfind("FAILED ", 0), 0u) << "TLS 1.2 is no longer offered: " << oldVersion.Output();
    TPage afterOnMaster(masterPort_, "wss13");
    EXPECT_TRUE(afterOnMaster.Opened()) << afterOnMaster.Output();
    EXPECT_EQ(ListedPort(), second);

    // Without TLS: the own port speaks plain WebSocket only.  The master port
    // still sorts each client by its first byte, so a TLS handshake there
    // gets TLS whatever the setting says, and a plain request gets plain.
    ApplyInWindow([](TSettingsForm& form) {
        form.chkUseSSL->setChecked(false);
        form.btnServerApply->click();
    });
    EXPECT_TRUE(after.ClosedByService()) << after.Output();
    const int third = CaptionPort();
    ASSERT_NE(third, 0);
    if (third != second) {
        EXPECT_FALSE(Accepts(second));
    }
    ASSERT_TRUE(CaptionBecomes(TrayItem::InstanceType, "Master"));
    struct Probe {
        int port;
        const char* mode;
        bool opens;
    } probes[] = {
        {third, "ws", true},
        {third, "wss", false},
        {masterPort_, "ws", true},
        {masterPort_, "wss13", true},
    };
    for (const Probe& p : probes) {
        TPage page(p.port, p.mode);
        EXPECT_EQ(page.Opened(), p.opens) << (p.port == third ? "own port " : "master port ") << p.mode << "\n"
                                          << page.Output();
    }
    EXPECT_EQ(ui_->boxes.size(), 2u) << ::testing::PrintToString(ui_->boxes);
}

// The master port taken by another program between the old server's end and
// the new one's start: the new server serves as a worker on its own port, and
// the tray says so instead of keeping the old server's role.
TEST_F(SettingsRestartTest, MasterPortTakenDuringTheRestartLeavesAWorkerAndTheTraySaysSo) {
    Start();
    const int first = CaptionPort();
    ASSERT_NE(first, 0);
    ASSERT_TRUE(CaptionBecomes(TrayItem::InstanceType, "Master"));

    // The tray reports the old server gone before the new one starts; the
    // other program takes the port at that moment.
    int taken = -1;
    ui_->watched.onCaption = [&](TrayItem item, const std::string& caption) {
        if (item == TrayItem::SrvStatus && taken < 0 && caption.find("waiting") != std::string::npos)
            taken = TakePort(masterPort_);
    };
    ApplyInWindow([](TSettingsForm& form) { form.btnServerApply->click(); });
    const int second = CaptionPort();
    ui_->watched.onCaption = nullptr;
    ASSERT_GE(taken, 0) << "the master port was free after the old server stopped";
    ASSERT_NE(second, 0);
    EXPECT_NE(second, masterPort_);
    EXPECT_EQ(ui_->Caption(TrayItem::InstanceType), "Worker");
    TPage page(second, "wss");
    EXPECT_TRUE(page.Opened()) << "the caption's port serves pages: " << page.Output();

    // The other program goes: the worker takes the port over and says so.
    close(taken);
    EXPECT_TRUE(CaptionBecomes(TrayItem::InstanceType, "Master"));
    TPage onMaster(masterPort_, "wss");
    EXPECT_TRUE(onMaster.Opened()) << onMaster.Output();
    EXPECT_EQ(ui_->boxes, std::vector<std::string>{ProductName() + "|" + UIStrings::msgServerSettingsSaved});
}

// A restart that cannot start a server (here: a chosen vault with a wrong
// password) keeps what the window stored, shows why, and leaves the tray
// offline without naming a port nobody listens on; the next Apply with a
// good value brings the server back.
TEST_F(SettingsRestartTest, FailedRestartKeepsTheValuesShowsTheErrorAndTheTrayOffline) {
    test::ScopedProductName product("Acme Device Bridge");
    // The vault chosen in the window: an authority kept with the password "right".
    const std::string chosen = vaultDir_ / "chosen.pfx";
    {
        TCertStorage storage;
        storage.Add(CreateCACertificate());
        test::WriteFile(chosen, storage.ToPkcs12("right"));
    }

    Start();
    const int first = CaptionPort();
    ASSERT_NE(first, 0);
    ASSERT_TRUE(CaptionBecomes(TrayItem::InstanceType, "Master"));
    TPage before(first, "wss");
    ASSERT_TRUE(before.Opened()) << before.Output();

    ApplyInWindow([&](TSettingsForm& form) {
        form.txtPFXFilePath->setText(QString::fromStdString(chosen));
        form.txtPFXPassword->setText("wrong");
        form.btnPFXApply->click();
        OnlyVersions(form, {5});
        form.btnServerApply->click();
    });
    ASSERT_EQ(ui_->boxes.size(), 3u) << ::testing::PrintToString(ui_->boxes);
    EXPECT_EQ(ui_->boxes[2].rfind(ProductName() + "|", 0), 0u) << ui_->boxes[2];
    EXPECT_NE(ui_->boxes[2].find(chosen), std::string::npos) << "the error says what failed: " << ui_->boxes[2];
    EXPECT_NE(ui_->boxes[2].find("password"), std::string::npos) << ui_->boxes[2];

    // No server: the old pages are let go, neither port answers, and the tray
    // neither names a port nor claims the master's role.
    EXPECT_TRUE(before.ClosedByService()) << before.Output();
    EXPECT_FALSE(Accepts(first));
    EXPECT_FALSE(Accepts(masterPort_));
    EXPECT_EQ(ui_->TrayWindow().ImageIndex(), static_cast<int>(TrayImage::Offline));
    EXPECT_EQ(ui_->Caption(TrayItem::SrvStatus).find(std::to_string(first)), std::string::npos)
        << ui_->Caption(TrayItem::SrvStatus);
    EXPECT_EQ(ui_->Caption(TrayItem::InstanceType), "Worker");
    EXPECT_FALSE(form_->Finished()) << "the program goes on";

    // What the window stored stays, and the window shows it when opened again.
    ApplyInWindow([&](TSettingsForm& form) {
        EXPECT_EQ(form.txtPFXFilePath->text().toStdString(), chosen);
        EXPECT_EQ(form.txtPFXPassword->text(), "wrong");
        EXPECT_TRUE(form.chkUseSSL->isChecked());
        EXPECT_EQ(form.clbSslTlsVersions->item(4)->checkState(), Qt::Unchecked);
        EXPECT_EQ(form.clbSslTlsVersions->item(5)->checkState(), Qt::Checked);
        // The user mends the password and applies again.
        form.txtPFXPassword->setText("right");
        form.btnPFXApply->click();
        form.btnServerApply->click();
    });
    EXPECT_EQ(ui_->boxes.size(), 5u) << ::testing::PrintToString(ui_->boxes);
    const int again = CaptionPort();
    ASSERT_NE(again, 0) << ui_->Caption(TrayItem::SrvStatus);
    EXPECT_TRUE(CaptionBecomes(TrayItem::InstanceType, "Master"));
    EXPECT_EQ(ui_->TrayWindow().ImageIndex(), static_cast<int>(TrayImage::Online));
    TPage after(again, "wss13");
    EXPECT_TRUE(after.Opened()) << after.Output();
}

}  // namespace
}  // namespace tavrel::ui
