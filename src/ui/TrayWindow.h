// The tray icon with its popup menu, and the about box.
#pragma once

#include <QAction>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>

#include <array>
#include <functional>
#include <map>

#include "core/UserInterface.h"

namespace tavrel::ui {

// The about box: the background picture with the about text; a click closes it.
class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);
    void SetText(const QString& text);
    QLabel* TextLabel() const { return label_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QLabel* background_;
    QLabel* label_;
};

// Requests reach the tray through ITrayView, and menu choices leave through ITrayActions. QObject
// has to stay the first base, because moc requires that under multiple inheritance.
class TTrayWindow : public QObject, public ITrayView {
    Q_OBJECT
public:
    // guard runs a menu action and catches whatever it throws.
    explicit TTrayWindow(std::function<void(const std::function<void()>&)> guard);
    ~TTrayWindow() override;

    // The pointer is stored without ownership and is null until this is called, so the object must
    // outlive its use here.
    void SetActions(ITrayActions* actions) { actions_ = actions; }

    void SetCaption(TrayItem item, const std::string& caption) override;
    void SetEnabled(TrayItem item, bool enabled) override;
    void SetChecked(TrayItem item, bool checked) override;
    void SetVisible(TrayItem item, bool visible) override;
    void SetImage(TrayImage image) override;
    void SetHint(const std::string& hint) override;
    void SetRightToLeft(bool rtl) override;
    void Show() override;
    void ShowAbout(const std::string& caption, const std::string& text) override;

    QMenu* Menu() { return &menu_; }
    // Throws std::out_of_range for an item that has no entry in the map.
    QAction* Action(TrayItem item) { return actions_by_item_.at(item); }
    QSystemTrayIcon* Icon() { return &icon_; }
    int ImageIndex() const { return imageIndex_; }
    TAboutBox* AboutBox() { return &about_; }

private:
    void Run(void (ITrayActions::*fn)());

    std::function<void(const std::function<void()>&)> guard_;
    ITrayActions* actions_ = nullptr;
    // Declared before icon_ and so destroyed after it; a QSystemTrayIcon does not own its context
    // menu.
    QMenu menu_;
    QSystemTrayIcon icon_;
    std::array<QIcon, 3> images_;
    int imageIndex_ = 2;
    // Plain pointers: erasing an entry deletes no QAction, and a deleted action leaves its entry
    // dangling.
    std::map<TrayItem, QAction*> actions_by_item_;
    // Held by value, so neither a Qt parent nor a delete-on-close attribute may delete it.
    TAboutBox about_;
};

}  // namespace tavrel::ui
