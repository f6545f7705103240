#include "ui/QtMain.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/AppMain.h"
#include "core/AppIdentity.h"
#include "core/MainThread.h"
#include "ui/PrintDialog.h"
#include "ui/QtUserInterface.h"

namespace tavrel::ui {

namespace {

class TQtHost : public IUiHost {
public:
    TQtHost(int& argc, char** argv) : argc_(argc), argv_(argv) {}

    std::shared_ptr<IUserInterface> CreateUI() override {
        if (!app_) {
            app_ = std::make_unique<TGuardedApplication>(argc_, argv_);
            // The identity is settled (placeholders replaced) before the UI exists.
            QApplication::setApplicationName(QString::fromStdString(ProductName()));
            // The program lives in the tray: closing a window never ends it.
            QApplication::setQuitOnLastWindowClosed(false);
        }
        return std::make_shared<TQtUserInterface>();
    }

    int RunLoop() override { return QApplication::exec(); }

    TPrintDialog PrintDialog() override {
        return [](TPrinter& printer, int copies) {
            mainthread::CheckMainThread("PrintDialog");
            return ShowQtPrintDialog(printer, copies);
        };
    }

private:
    int& argc_;
    char** argv_;
    std::unique_ptr<QApplication> app_;
};

}  // namespace

int RunTavrel(int argc, char** argv) {
    int code;
    if (DisplayAvailable()) {
        TQtHost host(argc, argv);
        code = RunService(argc, argv, host);
    } else {
        THeadlessHost host;
        code = RunService(argc, argv, host);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads a halted run left behind must not race the static destructors.
    std::_Exit(code);
}

}  // namespace tavrel::ui
