// The tray window's controller: the start-up road, the server and watchers it
// owns, the server callbacks and the menu actions.  Everything here runs on
// the main thread; the view (Qt tray or nothing) is behind ITrayView.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/detail/CommandLine.h"
#include "core/Connection.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "jobs/QuilletPrinterParser.h"
#include "security/CertStorage.h"

namespace tavrel {

struct TDispatcherContext;
class TPrintJobsWatcher;
class TPrintersWatcher;
class TScannersWatcher;
namespace server {
class THTTPSServerListeningThread;
}

// Exit codes of the process.
constexpr int kExitNormal = 0;
constexpr int kExitFailure = 1;  // start-up failure, "Program halted"
constexpr int kExitRefusedOrQuit = 200;

class TMainForm : public ITrayActions {
public:
    TMainForm(IUserInterface& ui, TCommandLine commandLine, std::FILE* out = stdout);
    ~TMainForm() override;

    // The start-up road.  Afterwards Finished() tells whether the program ends
    // without running the event loop, with ExitCode().
    void FormCreate();
    bool Finished() const { return exitCode_ >= 0; }
    // Quit has begun.
    bool Closing() const { return closing_; }
    int ExitCode() const { return exitCode_ < 0 ? kExitNormal : exitCode_; }

    void StartServer();
    // The road after the settings window applied server settings: like
    // StartServer, but a failure is shown and the program goes on.
    void RestartServer();
    void CloseThreads();
    void StartWatchers();
    void ApplyMenuTexts();
    std::vector<std::string> ApplyCommandLineConfig();
    // The "Port" setting, kept to its low 16 bits; 0 gives the default port.
    void ReadPort();
    // Hands the form a logger (tests; the start-up road makes its own).
    void SetLogger(TEventLogPtr logger) { logger_ = std::move(logger); }
    // The dialog the user-chosen printer target shows over the service's
    // printer (none by default: such jobs are cancelled).
    void SetPrintDialog(TDialogPrinter::TDialog dialog);

    // Server callbacks (called on the main thread).
    void SetServerStatus(int status);
    void SetInstanceType(bool isMaster);
    void LogServerMessage(const std::string& text);
    bool HandleServerRequest(const std::string& origin, IWsConnection& connection, std::string& reply);

    // An exception escaped an event handler: log, box, end the loop.
    void HandleAppException(std::exception_ptr error);

    // Menu actions.
    void AboutClick() override;
    void SettingsClick() override;
    void ViewLogsClick() override;
    void AutoRestartClick() override;
    void ExitClick() override;

    // The about box's text ("Version: ...", the year and company, the web site).
    std::string AboutText() const;

    uint16_t Port() const { return port_; }
    const TEventLogPtr& Logger() const { return logger_; }
    // The running watchers (null when stopped); for tests.
    TPrintersWatcher* PrintersWatcher() const { return printersWatcher_.get(); }
    TScannersWatcher* ScannersWatcher() const { return scannersWatcher_.get(); }

private:
    void EndLoop(int code);
    void ShowError(const std::string& message);
    std::string OwnPortText() const;
    // The tray between two servers: offline, port 0, no master role.
    void ShowServerGone();
    // Installs the authority into the browser databases; false (and the
    // failure logged, and shown when asked) when a database was missed.
    bool ReinstallCerts(bool showFailure);
    bool VaultFileMissing() const;
    // Old threads closed, new ones started; the failure's text, if any.
    std::optional<std::string> RunStartRoad();
    void StartThreads();
    void BuildServer();
    std::string InstancesJSON() const;
    std::string WorkerInstanceJSON(const IWsConnection& connection) const;
    bool AcceptSite(const std::string& origin, IWsConnection& connection, std::string& reply);
    TDispatcherContext DispatcherContext() const;
    void OpenLogViewer(const std::string& fileName);

    IUserInterface& ui_;
    TCommandLine cmd_;
    std::FILE* out_;
    int exitCode_ = -1;
    bool closing_ = false;
    uint16_t port_;
    TEventLogPtr logger_;
    // The authority (entry 0, with its key) for the dispatchers, and the
    // server's storage (entry 0: a fresh server certificate).
    std::shared_ptr<TCertStorage> caStorage_;
    std::shared_ptr<TCertStorage> certStorage_;
    std::unique_ptr<server::THTTPSServerListeningThread> serverThread_;
    std::shared_ptr<TPrintJobsWatcher> printJobsWatcher_;
    std::shared_ptr<TPrintersWatcher> printersWatcher_;
    std::shared_ptr<TScannersWatcher> scannersWatcher_;
    // Shared by every page: one user-chosen job at a time.
    std::shared_ptr<TDialogPrinter> dialogPrinter_;
};

}  // namespace tavrel
