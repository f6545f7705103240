/*
 * Supplies the interface used when there is no display, and holds the one interface the whole
 * program shares. UI() hands out that shared object and creates the headless one on first use
 * unless SetUI has installed another. The headless one writes messages to stderr and answers
 * questions in the negative, so callers never wait for a user.
 */
#include "core/UserInterface.h"

#include <cstdio>
#include <mutex>

#include "core/MainThread.h"

namespace tavrel {

namespace {

// Stands in for the tray so that Tray() can always return a reference; the setters discard their
// values.
class TNullTray : public ITrayView {
public:
    void SetCaption(TrayItem, const std::string&) override {}
    void SetEnabled(TrayItem, bool) override {}
    void SetChecked(TrayItem, bool) override {}
    void SetVisible(TrayItem, bool) override {}
    void SetImage(TrayImage) override {}
    void SetHint(const std::string&) override {}
    void SetRightToLeft(bool) override {}
    void Show() override {}
    void ShowAbout(const std::string&, const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

std::mutex g_uiLock;
std::shared_ptr<IUserInterface> g_ui;

const char* KindName(MsgKind kind) {
    switch (kind) {
        case MsgKind::Information:
            return "Information";
        case MsgKind::Warning:
            return "Warning";
        case MsgKind::Error:
            return "Error";
        case MsgKind::Confirmation:
            return "Confirmation";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

}  // namespace

THeadlessUI::THeadlessUI() : tray_(std::make_unique<TNullTray>()) {}

MsgResult THeadlessUI::MessageBox(const std::string& caption, const std::string& text, MsgKind kind,
                                  MsgButtons buttons) {
    mainthread::CheckMainThread("MessageBox");
    std::fprintf(stderr, "%s [%s]: %s\n", caption.c_str(), KindName(kind), text.c_str());
    std::fflush(stderr);
    // Nobody can answer: a question is answered with its negative button.
    switch (buttons) {
        case MsgButtons::Ok:
            return MsgResult::Ok;
        case MsgButtons::OkCancel:
            return MsgResult::Cancel;
        case MsgButtons::YesNo:
            return MsgResult::No;
    }
    return MsgResult::Ok;
}

bool THeadlessUI::AskSiteAccess(const std::string&, bool& remember) {
    mainthread::CheckMainThread("AskSiteAccess");
    // Overwrites whatever the caller had in the flag, so this automatic refusal is not kept as the
    // user's choice.
    remember = false;
    return false;
}

void THeadlessUI::QuitLoop(int code) { mainthread::Quit(code); }

IUserInterface& UI() {
    std::lock_guard<std::mutex> lk(g_uiLock);
    // Created under the lock, so two threads making the first call get the same object.
    if (!g_ui) g_ui = std::make_shared<THeadlessUI>();
    return *g_ui;
}

void SetUI(std::shared_ptr<IUserInterface> ui) {
    std::lock_guard<std::mutex> lk(g_uiLock);
    // A null pointer empties the slot, and the next UI() call then creates a new headless
    // interface.
    g_ui = std::move(ui);
}

}  // namespace tavrel
