// What the core asks of the user interface.  Every method runs on the main
// thread (callers on other threads go through mainthread::Call).  The Qt
// implementation lives in ui/; the headless one here is used when there is no
// display: no tray, message boxes to stderr, every question refused.
#pragma once

#include <memory>
#include <string>

namespace tavrel {

enum class MsgKind { Information, Warning, Error, Confirmation };
enum class MsgButtons { Ok, OkCancel, YesNo };
enum class MsgResult { Ok, Cancel, Yes, No };

// The tray window's menu items, in menu order.
enum class TrayItem { InstanceType, Version, SrvStatus, About, Settings, Logs, AutoRestart, Exit };
// Tray images by index: 0 online, 1 downloading, 2 offline.
enum class TrayImage { Online = 0, Download = 1, Offline = 2 };

class ITrayView {
public:
    virtual ~ITrayView() = default;
    virtual void SetCaption(TrayItem item, const std::string& caption) = 0;
    virtual void SetEnabled(TrayItem item, bool enabled) = 0;
    virtual void SetChecked(TrayItem item, bool checked) = 0;
    virtual void SetVisible(TrayItem item, bool visible) = 0;
    virtual void SetImage(TrayImage image) = 0;
    virtual void SetHint(const std::string& hint) = 0;
    virtual void SetRightToLeft(bool rtl) = 0;
    // Makes the tray icon visible (and refreshes it).
    virtual void Show() = 0;
    // The about box, modal; returns when it is closed.
    virtual void ShowAbout(const std::string& caption, const std::string& text) = 0;
};

// Menu clicks reach the tray window's controller through this.
class ITrayActions {
public:
    virtual ~ITrayActions() = default;
    virtual void AboutClick() = 0;
    virtual void SettingsClick() = 0;
    virtual void ViewLogsClick() = 0;
    virtual void AutoRestartClick() = 0;
    virtual void ExitClick() = 0;
};

class IUserInterface {
public:
    virtual ~IUserInterface() = default;
    virtual bool HasDisplay() const = 0;
    virtual MsgResult MessageBox(const std::string& caption, const std::string& text, MsgKind kind,
                                 MsgButtons buttons = MsgButtons::Ok) = 0;
    // The tray view; a headless interface gives one that records nothing.
    virtual ITrayView& Tray() = 0;
    virtual void SetTrayActions(ITrayActions* actions) = 0;
    // Asks whether a site may connect.  remember is set when the user wants
    // the answer kept.  Headless: refused, nothing remembered.
    virtual bool AskSiteAccess(const std::string& site, bool& remember) = 0;
    // Ends the event loop with an exit code.
    virtual void QuitLoop(int code) = 0;
    // The settings window, modal; true when its server settings were applied
    // (the server is then restarted).  Headless: there is no such window.
    virtual bool ShowSettings() { return false; }
};

// The interface in force (headless until main installs another).
IUserInterface& UI();
void SetUI(std::shared_ptr<IUserInterface> ui);

// The headless implementation: message boxes go to stderr.
class THeadlessUI : public IUserInterface {
public:
    THeadlessUI();
    bool HasDisplay() const override { return false; }
    MsgResult MessageBox(const std::string& caption, const std::string& text, MsgKind kind,
                         MsgButtons buttons) override;
    ITrayView& Tray() override { return *tray_; }
    void SetTrayActions(ITrayActions* actions) override { actions_ = actions; }
    bool AskSiteAccess(const std::string& site, bool& remember) override;
    void QuitLoop(int code) override;

private:
    std::unique_ptr<ITrayView> tray_;
    ITrayActions* actions_ = nullptr;
};

}  // namespace tavrel
