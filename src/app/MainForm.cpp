#include "app/MainForm.h"

#include <ctime>
#include <filesystem>
#include <functional>

#include "core/AppIdentity.h"
#include "core/AppLogViewer.h"
#include "core/CommonUtils.h"
#include "core/ConfigManager.h"
#include "core/Exceptions.h"
#include "core/JsonText.h"
#include "core/SessionUser.h"
#include "core/UIStrings.h"
#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerContext.h"
#include "handlers/HandlerTable.h"
#include "printing/PrintJobsWatcher.h"
#include "printing/PrintersWatcher.h"
#include "scanning/ScannersWatcher.h"
#include "security/BrowserCertInstall.h"
#include "security/Certificates.h"
#include "security/KivHTTP.h"
#include "server/HTTPSServerListeningThread.h"

namespace tavrel {

namespace {

// The registry of the server that was running when a page connected; it
// stays readable (and unchanged) after a restart replaced that server.
class TServerInstancesView : public IAppInstancesView {
public:
    explicit TServerInstancesView(std::function<Json()> read) : read_(std::move(read)) {}
    Json InstancesJSON() const override { return read_(); }

private:
    std::function<Json()> read_;
};

}  // namespace

TMainForm::TMainForm(IUserInterface& ui, TCommandLine commandLine, std::FILE* out)
    : ui_(ui),
      cmd_(std::move(commandLine)),
      out_(out),
      port_(static_cast<uint16_t>(DefaultWSSPort())),
      dialogPrinter_(std::make_shared<TDialogPrinter>(Printer.get(), nullptr)) {
    ui_.Tray().SetHint(ProductName() + " " + GetAppShortVersion());
    ui_.Tray().SetImage(TrayImage::Offline);
    ui_.SetTrayActions(this);
}

TMainForm::~TMainForm() { ui_.SetTrayActions(nullptr); }

void TMainForm::SetPrintDialog(TDialogPrinter::TDialog dialog) {
    dialogPrinter_ = std::make_shared<TDialogPrinter>(Printer.get(), std::move(dialog));
}

void TMainForm::EndLoop(int code) {
    exitCode_ = code;
    ui_.QuitLoop(code);
}

void TMainForm::ShowError(const std::string& message) {
    ui_.MessageBox(ProductName(), message, MsgKind::Error, MsgButtons::Ok);
}

void TMainForm::FormCreate() {
    try {
        OpenConfig();
        LoadUIStrings(GetUILanguage());
        ITrayView& tray = ui_.Tray();
        tray.SetRightToLeft(UIRightToLeft);
        tray.SetCaption(TrayItem::InstanceType, "Worker");
        tray.SetImage(TrayImage::Offline);
        tray.SetCaption(TrayItem::About, UIStrings::sysMenuAbout + " " + ProductName());
        InitLogger(logger_);

        if (cmd_.Has("version", 'v')) {
            const std::string line = GetAppVersion() + "\n";
            std::fwrite(line.data(), 1, line.size(), out_);
            std::fflush(out_);
            EndLoop(kExitNormal);
            return;
        }
        if (cmd_.Has("reinstall-certificates", 'c')) {
            // Also the administrator copy's whole work: its exit code tells
            // the waiting process whether the installation went through.
            EndLoop(ReinstallCerts(true) ? kExitNormal : kExitFailure);
            return;
        }
        if (cmd_.Has("debug", 'd') && logger_) logger_->SetActive(true);
        if (VaultFileMissing()) ReinstallCerts(false);

        const std::vector<std::string> changes = ApplyCommandLineConfig();
        if (!changes.empty()) {
            if (cmd_.Has("verbose")) {
                std::string text = "Configurations updated: \n\n";
                for (const auto& line : changes) text += line + "\n";
                text += "\n";
                std::fwrite(text.data(), 1, text.size(), out_);
                std::fflush(out_);
            }
            EndLoop(kExitNormal);
            return;
        }

        ReadPort();
        ApplyMenuTexts();
        StartServer();
    } catch (const std::exception& e) {
        ShowError(e.what());
        EndLoop(kExitFailure);
    }
}

void TMainForm::ReadPort() {
    try {
        const int stored = ConfigGetInt("Port", port_);
        const auto low = static_cast<uint16_t>(stored & 0xFFFF);
        if (low == 0) {
            // Port 0 would bind a random port and make every process a master.
            if (logger_)
                logger_->Error("Error trying to change server port: " + std::to_string(stored) +
                               " is not a valid port, using " + std::to_string(DefaultWSSPort()));
            port_ = static_cast<uint16_t>(DefaultWSSPort());
        } else {
            port_ = low;
        }
    } catch (const std::exception& e) {
        if (logger_) logger_->Error(std::string("Error trying to change server port: ") + e.what());
    }
}

std::vector<std::string> TMainForm::ApplyCommandLineConfig() {
    std::vector<std::string> changes;
    for (const char* key : ConfigKeyNames) {
        const std::string v = cmd_.Value(key);
        if (LowerCase(v) == "delete") {
            ConfigDeleteValue(key);
            changes.push_back(std::string(key) + "<deleted>");
        } else if (!v.empty()) {
            ConfigSetString(key, v);
            // The proxy password never reaches the terminal.
            changes.push_back(std::string(key) + "=" + (std::string(key) == "ProxyPass" ? "********" : v));
        }
    }
    return changes;
}

void TMainForm::ApplyMenuTexts() {
    ITrayView& tray = ui_.Tray();
    tray.SetChecked(TrayItem::AutoRestart, ConfigGetBool("AutoRestart", true));
    tray.SetCaption(TrayItem::Version, UIStrings::sysMenuVersion + ": " + GetAppVersion());
    tray.Show();
    tray.SetVisible(TrayItem::Logs, true);
    tray.SetCaption(TrayItem::Exit, UIStrings::sysMenuQuit);
    tray.SetCaption(TrayItem::Logs, UIStrings::sysMenuLogs);
    tray.SetCaption(TrayItem::Settings, UIStrings::sysMenuSettings);
}

void TMainForm::StartServer() {
    if (const auto error = RunStartRoad()) {
        ShowError(*error);
        EndLoop(kExitFailure);
    }
}

void TMainForm::RestartServer() {
    if (const auto error = RunStartRoad()) {
        // The applied settings stay; the user learns why no server runs and
        // the tray says so, instead of the program ending.
        if (logger_) logger_->Error("Server restart failed: " + *error);
        CloseThreads();
        ShowServerGone();
        ui_.Tray().SetChecked(TrayItem::SrvStatus, false);
        ShowError(*error);
    }
}

void TMainForm::ShowServerGone() {
    // Until the next server reports, the tray names no port and no role of
    // the server that stopped: another program may take the master port
    // meanwhile, and a server that fails to start has neither.
    SetServerStatus(0);
    SetInstanceType(false);
}

std::optional<std::string> TMainForm::RunStartRoad() {
    if (closing_) return std::nullopt;
    try {
        CloseThreads();
        // A Quit served while the old server stopped has ended the program.
        if (closing_) return std::nullopt;
        ShowServerGone();
        StartThreads();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void TMainForm::StartThreads() {
    // One load of the vault (a second would ask again for the privilege
    // prompt the user just refused): the authority stays with the
    // dispatchers, the server gets a fresh certificate signed by it.  The
    // two storages share the certificates, which nobody changes.
    const TCertStorage vault = getCertificateStorage();
    std::vector<std::string> leftOut;
    certStorage_ = std::make_shared<TCertStorage>(MakeServerStorage(vault, &leftOut));
    if (!leftOut.empty() && logger_) {
        std::string names;
        for (const std::string& name : leftOut) names += (names.empty() ? "" : ", ") + name;
        logger_->Warning("The server certificate leaves out names its certificate authority may not sign: " + names);
    }
    caStorage_ = std::make_shared<TCertStorage>(vault);
    // The watcher exists before the server starts: dispatchers of the
    // first pages are handed it.
    printJobsWatcher_ = std::make_shared<TPrintJobsWatcher>(logger_);
    printersWatcher_ = std::make_shared<TPrintersWatcher>(logger_);
    BuildServer();
    StartWatchers();
    // Pages that connect from now on are handed it (the dispatcher
    // context is made on this thread for each connection).
    scannersWatcher_ = std::make_shared<TScannersWatcher>();
}

void TMainForm::StartWatchers() {
    // Each watcher in its own guarded step: one that fails leaves the
    // others (and the server) running.
    try {
        if (printJobsWatcher_) printJobsWatcher_->Start();
    } catch (const std::exception& e) {
        if (logger_) logger_->Error(e.what());
    }
    try {
        if (printersWatcher_) printersWatcher_->Start();
    } catch (const std::exception& e) {
        if (logger_) logger_->Error(e.what());
    }
}

void TMainForm::CloseThreads() {
    // Each stop step is guarded by itself; a failure is logged and the next
    // step runs.
    auto step = [this](const char* prefix, const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            if (logger_) logger_->Error(std::string(prefix) + e.what());
        }
    };
    step("CloseThreads ServerThread: ", [this] {
        // Out of the field before it stops: the stop serves the main thread's
        // queue while it waits, and whatever runs there meanwhile (a Quit
        // included) must not find a server half stopped.
        std::unique_ptr<server::THTTPSServerListeningThread> server = std::move(serverThread_);
        if (server) server->Stop();
    });
    step("CloseThreads PrintJobThread: ", [this] {
        if (!printJobsWatcher_) return;
        printJobsWatcher_->Stop();
        // A connection the server had to abandon after its stop wait may still
        // hold this watcher: the last dispatcher to let go frees it.
        printJobsWatcher_.reset();
    });
    step("CloseThreads PrintersThread: ", [this] {
        if (!printersWatcher_) return;
        printersWatcher_->Stop();
        // Like the print-job watcher: an abandoned connection may still hold it.
        printersWatcher_.reset();
    });
    step("CloseThreads ScannersWatcher: ", [this] {
        // No thread of its own; a running scan or listing keeps its share.
        scannersWatcher_.reset();
    });
    certStorage_.reset();
    caStorage_.reset();
}

void TMainForm::SetServerStatus(int status) {
    ITrayView& tray = ui_.Tray();
    switch (status) {
        case 0:
            tray.SetCaption(TrayItem::SrvStatus, FormatUIString(UIStrings::sysMenuWSSWaiting, OwnPortText()));
            tray.SetImage(TrayImage::Offline);
            break;
        case 1:
            tray.SetCaption(TrayItem::SrvStatus,
                            FormatUIString(UIStrings::sysMenuWSSPort, OwnPortText()) + " - " + GetHostName());
            tray.SetImage(TrayImage::Online);
            tray.SetChecked(TrayItem::SrvStatus, true);
            break;
        case 2:
            tray.SetCaption(TrayItem::SrvStatus, UIStrings::sysMenuWSSDownloadingData);
            tray.SetImage(TrayImage::Download);
            break;
        default:
            break;
    }
    tray.Show();
}

void TMainForm::SetInstanceType(bool isMaster) {
    ui_.Tray().SetCaption(TrayItem::InstanceType, isMaster ? "Master" : "Worker");
}

void TMainForm::LogServerMessage(const std::string& text) {
    if (logger_) logger_->Error("Main Server - " + text);
}

bool TMainForm::HandleServerRequest(const std::string& origin, IWsConnection& connection, std::string& reply) {
    const std::string path = connection.RequestPath();
    if (path.find("getClientAppInfo") != std::string::npos) {
        reply = JsonText(GetOSInfoJSON());
        return true;
    }
    if (path.find("getInstances") != std::string::npos) {
        reply = InstancesJSON();
        return true;
    }
    if (path.find("getWorkerInstance") != std::string::npos) {
        reply = WorkerInstanceJSON(connection);
        return true;
    }
    // --- site access and the connection's dispatcher ---
    return AcceptSite(origin, connection, reply);
}

void TMainForm::HandleAppException(std::exception_ptr error) {
    std::string report;
    try {
        if (error) std::rethrow_exception(error);
        report = FormatExceptionReport(nullptr);
    } catch (const std::exception& e) {
        report = FormatExceptionReport(&e);
    } catch (...) {
        report = FormatExceptionReport(nullptr);
    }
    if (logger_) logger_->Error("Program halted: " + report);
    ui_.MessageBox(ProductName(), "Program halted, please review the logs for error details.", MsgKind::Error,
                   MsgButtons::Ok);
    EndLoop(kExitFailure);
}

std::string TMainForm::AboutText() const {
    const std::time_t now = std::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    return "Version: " + GetAppVersion() + "\n\n" + std::to_string(tmv.tm_year + 1900) + " " +
           AppIdentity().CompanyName + "\n\n" + AppIdentity().WebSite;
}

void TMainForm::AboutClick() {
    try {
        ui_.Tray().ShowAbout(ProductName(), AboutText());
    } catch (...) {
        // The about box is decoration; its failure must not stop the service.
    }
}

void TMainForm::SettingsClick() {
    // Server settings take effect only with a new server.
    if (ui_.ShowSettings()) RestartServer();
}

void TMainForm::ViewLogsClick() { OpenLogViewer(logger_ ? logger_->FileName() : std::string()); }

void TMainForm::AutoRestartClick() {
    const bool v = ConfigGetBool("AutoRestart", true);
    ConfigSetBool("AutoRestart", !v);
    ui_.Tray().SetChecked(TrayItem::AutoRestart, !v);
    ui_.Tray().Show();
}

void TMainForm::ExitClick() {
    // A Quit that arrives while one is stopping (a stop signal during the
    // tray's Quit, served by the stop's wait) leaves the work to the first.
    if (closing_) return;
    closing_ = true;
    ui_.Tray().SetEnabled(TrayItem::Exit, false);
    ui_.Tray().SetCaption(TrayItem::Exit, UIStrings::sysMenuWSSClosing);
    try {
        CloseThreads();
    } catch (...) {
    }
    EndLoop(kExitRefusedOrQuit);
}

// ---------------------------------------------------------------------------
// Seams to modules that plug into the start-up road.

bool TMainForm::ReinstallCerts(bool showFailure) {
    const TCertInstallReport report = ReinstallCertificates();
    if (report.Ok()) return true;
    const std::string text = UIStrings::msgWSSInstalledCertsError + " " + report.FailureText();
    if (logger_) logger_->Error(text);
    if (showFailure) ui_.MessageBox(ProductName() + "- Error", text, MsgKind::Error, MsgButtons::Ok);
    return false;
}

bool TMainForm::VaultFileMissing() const { return !std::filesystem::exists(GetVaultFilePath()); }

void TMainForm::BuildServer() {
    auto server = std::make_unique<server::THTTPSServerListeningThread>(port_);
    server->Callbacks.OnRequest = [this](const std::string& origin, const std::shared_ptr<IWsConnection>& connection,
                                         std::string& reply) {
        return HandleServerRequest(origin, *connection, reply);
    };
    server->UseSSL = ConfigReadBool("UseSSL", true);
    const std::string versions = ConfigGetString("SslTlsVersions", "");
    if (!versions.empty()) server->SslTlsVersions = ParseSslTlsVersions(versions);
    server->CipherSuites = ConfigGetString("CipherSuites", "");
    const TCertificate& cert = certStorage_->Entry(0);
    server->SetCertificate(cert.Cert(), cert.Key());
    server->Callbacks.OnStatus = [this](int status) { SetServerStatus(status); };
    server->Callbacks.OnInstanceType = [this](bool isMaster) { SetInstanceType(isMaster); };
    server->Callbacks.OnLog = [this](const std::string& text) { LogServerMessage(text); };
    serverThread_ = std::move(server);
    serverThread_->Start();
}

std::string TMainForm::OwnPortText() const {
    // The instance's own listening port, 0 until it is bound (the configured
    // port is the master's, which another process may hold).
    return std::to_string(serverThread_ ? serverThread_->OwnPort() : 0);
}

std::string TMainForm::InstancesJSON() const {
    return JsonText(serverThread_ ? serverThread_->GetInstancesJSON() : Json{{"instances", Json::array()}});
}

std::string TMainForm::WorkerInstanceJSON(const IWsConnection& connection) const {
    return JsonText(serverThread_ ? serverThread_->GetWorkerInstanceJSON(connection) : Json::object());
}

bool TMainForm::AcceptSite(const std::string& origin, IWsConnection& connection, std::string& reply) {
    return AcceptPageConnection(origin, connection, reply, DispatcherContext());
}

// What every page's dispatcher is given; the watchers join it as the
// start-up road builds them.  File passwords are encrypted for the authority.
TDispatcherContext TMainForm::DispatcherContext() const {
    TDispatcherContext context;
    context.table = ServiceHandlerTable();
    context.logger = logger_;
    if (caStorage_ && !caStorage_->Empty()) {
        const TCertificate& authority = caStorage_->Entry(0);
        context.authority = TCertificateWithKey::Share(authority.Cert(), authority.Key());
    }
    auto handlers = std::make_shared<THandlerContext>();
    handlers->printJobs = printJobsWatcher_;
    handlers->printers = printersWatcher_;
    handlers->scanners = scannersWatcher_;
    if (serverThread_) handlers->instances = std::make_shared<TServerInstancesView>(serverThread_->InstancesReader());
    handlers->dialogPrinter = dialogPrinter_;
    context.handlers = std::move(handlers);
    return context;
}

void TMainForm::OpenLogViewer(const std::string& fileName) { TAppLogViewer(fileName).Open(); }

}  // namespace tavrel
