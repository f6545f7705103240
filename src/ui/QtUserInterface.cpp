/*
 * Ties Qt's event loop to the service. The constructor builds the tray window and watches the
 * main-thread queue's wake descriptor, so queued calls run inside Qt's loop. These callbacks pass
 * through RunGuarded, which turns an escaping exception into an unhandled-error report, and notify
 * does the same around a whole event delivery. The dialog methods check for the main thread before
 * they touch a widget.
 */
#include "ui/QtUserInterface.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdlib>

#include "core/MainThread.h"
#include "ui/SettingsForm.h"
#include "ui/WhiteListAskForm.h"

namespace tavrel::ui {

namespace {

// Called inside a catch block: hands the exception to the unhandled-error
// handler; a failure of the handler itself goes no further.
void ReportEscapedException() {
    try {
        mainthread::ReportUnhandled(std::current_exception());
    } catch (...) {
    }
}

}  // namespace

// After an exception the event counts as not handled (false), and the loop goes on with the next
// one.
bool TGuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ReportEscapedException();
        return false;
    }
}

bool DisplayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* v = std::getenv(name);
        // A variable that is set but empty counts as absent, so DISPLAY="" alone leads to the
        // headless host.
        if (v && *v) return true;
    }
    return false;
}

TQtUserInterface::TQtUserInterface() {
    tray_ = std::make_unique<TTrayWindow>([this](const std::function<void()>& fn) { Guard(fn); });
    // The main-thread queue is served by Qt's loop whenever calls arrive.
    queueNotifier_ = std::make_unique<QSocketNotifier>(mainthread::WakeFd(), QSocketNotifier::Read);
    // The lambda may hold this because the notifier belongs to this object. It is declared after
    // tray_ and so destroyed first: no queued call is started from here once the tray is gone.
    QObject::connect(queueNotifier_.get(), &QSocketNotifier::activated,
                     [this] { Guard([] { mainthread::ProcessPending(); }); });
}

TQtUserInterface::~TQtUserInterface() = default;

void RunGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        ReportEscapedException();
    }
}

MsgResult TQtUserInterface::MessageBox(const std::string& caption, const std::string& text, MsgKind kind,
                                       MsgButtons buttons) {
    mainthread::CheckMainThread("MessageBox");
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(caption));
    box.setText(QString::fromStdString(text));
    switch (kind) {
        case MsgKind::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case MsgKind::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case MsgKind::Error:
            box.setIcon(QMessageBox::Critical);
            break;
        case MsgKind::Confirmation:
            box.setIcon(QMessageBox::Question);
            break;
    }
    switch (buttons) {
        case MsgButtons::Ok:
            box.setStandardButtons(QMessageBox::Ok);
            break;
        case MsgButtons::OkCancel:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        case MsgButtons::YesNo:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
    }
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Any answer other than Ok, Yes or No becomes Cancel, so a caller testing for consent sees a
    // refusal.
    switch (box.exec()) {
        case QMessageBox::Ok:
            return MsgResult::Ok;
        case QMessageBox::Yes:
            return MsgResult::Yes;
        case QMessageBox::No:
            return MsgResult::No;
        default:
            return MsgResult::Cancel;
    }
}

bool TQtUserInterface::AskSiteAccess(const std::string& site, bool& remember) {
    mainthread::CheckMainThread("AskSiteAccess");
    return AskSiteWithPrompt(site, remember);
}

bool TQtUserInterface::ShowSettings() {
    mainthread::CheckMainThread("ShowSettings");
    return ShowSettingsWindow();
}

// Ends the running QApplication::exec, which then returns code; without a running loop it does
// nothing.
void TQtUserInterface::QuitLoop(int code) { QCoreApplication::exit(code); }

}  // namespace tavrel::ui
