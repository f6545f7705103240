// The Qt user interface: tray window, message boxes, the site prompt.
#pragma once

#include <QApplication>
#include <QSocketNotifier>

#include <concepts>
#include <functional>
#include <memory>

#include "core/UserInterface.h"
#include "ui/TrayWindow.h"

namespace tavrel::ui {

// Runs fn; an exception it lets escape is reported as unhandled and goes no
// further.  Every function of ours that Qt calls runs through here: Qt's
// widget library is built without unwind tables on some platforms (Debian's
// armhf), so an exception that reached its frames would end the program
// before any handler above them, TGuardedApplication::notify included.
void RunGuarded(const std::function<void()>& fn);

// A slot for connect() that runs fn, with the signal's arguments, through
// RunGuarded.
template <class F>
auto GuardedSlot(F fn) {
    // Constrained, so that connect() sees which of the signal's arguments fn takes.
    return [fn = std::move(fn)](auto&&... args) -> void requires std::invocable<F&, decltype(args)...> {
        RunGuarded([&] { fn(args...); });
    };
}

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
    bool ShowSettings() override;
    void QuitLoop(int code) override;

    TTrayWindow& TrayWindow() { return *tray_; }
    // Every callback from Qt runs through here: nothing may cross Qt's
    // event dispatch as an exception.
    void Guard(const std::function<void()>& fn) { RunGuarded(fn); }

private:
    std::unique_ptr<TTrayWindow> tray_;
    std::unique_ptr<QSocketNotifier> queueNotifier_;
};

// The application object of the service.  An exception must never cross
// Qt's event dispatch (Qt would end the program): whatever a handler lets
// escape is taken here and reported as unhandled, as the tray's own
// callbacks do.  Only where Qt's frames can be unwound: our own slots guard
// themselves (GuardedSlot) and do not rely on this.
class TGuardedApplication : public QApplication {
public:
    TGuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

// True when a graphical session (or Qt's offscreen platform) is there.
bool DisplayAvailable();

}  // namespace tavrel::ui
