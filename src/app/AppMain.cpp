#include "app/AppMain.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "app/MainForm.h"
#include "app/detail/CommandLine.h"
#include "app/detail/SingleInstance.h"
#include "core/AppIdentity.h"
#include "core/MainThread.h"
#include "core/SessionIdentity.h"
#include "core/TempPaths.h"
#include "printing/OSPrinters.h"

namespace tavrel {

std::shared_ptr<IUserInterface> THeadlessHost::CreateUI() { return std::make_shared<THeadlessUI>(); }

int THeadlessHost::RunLoop() { return mainthread::RunLoop(); }

namespace {

// SIGTERM and SIGINT take the Quit path, as users of a service expect.  The
// signals are blocked in every thread and taken by one waiting thread, so no
// handler ever runs in the middle of other work.  The thread keeps waiting:
// a stop that hangs (a connection or a job that does not let go) is ended by
// a second signal at once, with the code of Quit, its log line written.
void StartSignalThread(TMainForm& form) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    TEventLogPtr logger = form.Logger();
    std::thread([set, &form, logger] {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        mainthread::Post([&form] { form.ExitClick(); });
        if (sigwait(&set, &sig) != 0) return;
        if (logger) logger->Error("A second stop signal (" + std::to_string(sig) + ") ends the program at once");
        // Even a hurried end takes the job folders and spool files of the
        // work it abandons with it.
        RemoveTrackedTemporaries();
        std::fflush(nullptr);
        _exit(kExitRefusedOrQuit);
    }).detach();
}

void BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writes to a socket the page has closed report EPIPE instead of ending us.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int RunService(int argc, char** argv, IUiHost& host) {
    // Before any thread exists, so every thread inherits the mask.
    BlockStopSignals();
    RaiseDescriptorLimit();
    // An administrator copy serving a desktop user works in that user's home
    // as the user; every thread started from here on inherits it.
    ActAsSessionUserForFiles();
    mainthread::SetMainThread();
    // Module initialisation: the global printer the print dialog works on.
    InitOSPrinters();
    ApplyDebugDefaults(AppIdentity());

    TCommandLine cmd(argc, argv);
    std::unique_ptr<TSingleInstance> instance;
    if (!cmd.Has("reinstall-certificates", 'c')) {
        const std::string lockPath = SingleInstanceLockPath(argc > 0 ? argv[0] : "tavrel");
        instance = std::make_unique<TSingleInstance>(lockPath);
        if (!instance->OpenError().empty())
            std::fprintf(stderr, "%s cannot be opened (%s): another running instance is not looked for.\n",
                         lockPath.c_str(), instance->OpenError().c_str());
        if (instance->AnotherIsRunning()) {
            if (cmd.Has("quiet", 'q')) {
                auto ui = host.CreateUI();
                char text[512];
                std::snprintf(text, sizeof text, "Another instance of %s is already running.", ProductName().c_str());
                ui->MessageBox(ProductName(), text, MsgKind::Information, MsgButtons::Ok);
            }
            return kExitRefusedOrQuit;
        }
    }

    auto ui = host.CreateUI();
    SetUI(ui);
    TMainForm form(*ui, cmd);
    form.SetPrintDialog(host.PrintDialog());
    mainthread::SetPostedErrorHandler([&form](std::exception_ptr e) { form.HandleAppException(e); });
    form.FormCreate();
    if (form.Finished()) {
        mainthread::SetPostedErrorHandler(nullptr);
        return form.ExitCode();
    }
    StartSignalThread(form);
    int code = host.RunLoop();
    if (form.Finished()) code = form.ExitCode();
    mainthread::Cancel();
    mainthread::SetPostedErrorHandler(nullptr);
    // Work the stop had to abandon (a connection still busy after the wait)
    // leaves no job folder, spool file or printer description behind.
    RemoveTrackedTemporaries();
    return code;
}

}  // namespace tavrel
