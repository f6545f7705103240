// The Qt user interface: tray window, message boxes, the site prompt.
#pragma once

#include <QApplication>
#include <QSocketNotifier>

#include <functional>
#include <memory>

#include "core/UserInterface.h"
#include "ui/TrayWindow.h"

namespace tavrel::ui {

class TQtUserInterface : public IUserInterface {
public:
    TQtUserInterface();
    ~TQtUserInterface() override;

    bool HasDisplay() const override { return true; }
    MsgResult MessageBox(const std::string& caption, const std::string& text, MsgKind kind,
                         MsgButtons buttons) override;
    ITrayView& Tray() override { return *tray_; }
    void SetTrayActions(ITrayActions* actions) override { tray_->SetActions(actions); }
    bool AskSiteAccess(const std::string& site, bool& remember) override;
    bool PrintDialog(TPrinter& printer, int copies) override;
    bool ShowSettings() override;
    void QuitLoop(int code) override;

    TTrayWindow& TrayWindow() { return *tray_; }
    // Every callback from Qt runs through here: nothing may cross Qt's
    // event dispatch as an exception.
    void Guard(const std::function<void()>& fn);

private:
    std::unique_ptr<TTrayWindow> tray_;
    std::unique_ptr<QSocketNotifier> queueNotifier_;
};

// The application object of the service.  An exception must never cross
// Qt's event dispatch (Qt would end the program): whatever a handler lets
// escape is taken here and reported as unhandled, as the tray's own
// callbacks do.
class TGuardedApplication : public QApplication {
public:
    TGuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

// True when a graphical session (or Qt's offscreen platform) is there.
bool DisplayAvailable();

}  // namespace tavrel::ui
