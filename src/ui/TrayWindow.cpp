/*
 * Builds the tray icon with its context menu and the about box, and turns menu choices into calls
 * on an ITrayActions object. Each action is stored under its TrayItem, so the setters can later
 * change its caption, state or visibility. A click goes the other way, through Run and the guard
 * function given to the constructor.
 */
#include "ui/TrayWindow.h"

#include <QApplication>
#include <QFont>
#include <QMouseEvent>
#include <QPixmap>

#include "ui/UiResources.h"

namespace tavrel::ui {

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    SetUpFixedWindow(*this, 500, 300);
    setStyleSheet("background-color: white;");
    background_ = new QLabel(this);
    background_->setGeometry(0, 0, 500, 300);
    background_->setPixmap(QPixmap(":/ABOUT_BACK"));
    label_ = new QLabel(this);
    // The text area ends at x = 488 and y = 192, inside the 500 by 300 window. It is created after
    // the background label, so it is drawn on top of it.
    label_->setGeometry(255, 88, 233, 104);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label_->setWordWrap(true);
    // Without this the label would inherit the dialog's white background and cover the picture.
    label_->setStyleSheet("background: transparent;");
    QFont f = label_->font();
    f.setPixelSize(13);
    label_->setFont(f);
}

void TAboutBox::SetText(const QString& text) { label_->setText(text); }

void TAboutBox::mousePressEvent(QMouseEvent* event) {
    // A click anywhere, on the picture or the text, closes the box.
    event->accept();
    done(QDialog::Rejected);
}

TTrayWindow::TTrayWindow(std::function<void(const std::function<void()>&)> guard) : guard_(std::move(guard)) {
    InitUiResources();
    images_[0] = QIcon(":/TRAYICON_ONLINE");
    images_[1] = QIcon(":/TRAYICON_DOWNLOAD");
    images_[2] = QIcon(":/TRAYICON_OFFLINE");

    // Stores the action for later lookup and returns it, so the caller can connect it or make it
    // checkable.
    auto add = [this](TrayItem item, const char* caption, bool enabled) {
        QAction* a = menu_.addAction(QString::fromUtf8(caption));
        a->setEnabled(enabled);
        actions_by_item_[item] = a;
        return a;
    };
    add(TrayItem::InstanceType, "Master/Worker", false);
    add(TrayItem::Version, "Version:", false);
    add(TrayItem::SrvStatus, "Waiting port to be ready...", false)->setCheckable(true);
    menu_.addSeparator();
    connect(add(TrayItem::About, "About", true), &QAction::triggered, this, [this] { Run(&ITrayActions::AboutClick); });
    connect(add(TrayItem::Settings, "Settings...", true), &QAction::triggered, this,
            [this] { Run(&ITrayActions::SettingsClick); });
    connect(add(TrayItem::Logs, "Logs...", true), &QAction::triggered, this,
            [this] { Run(&ITrayActions::ViewLogsClick); });
    menu_.addSeparator();
    QAction* autoRestart = add(TrayItem::AutoRestart, "Autostart", true);
    autoRestart->setCheckable(true);
    autoRestart->setChecked(true);
    // Qt has already flipped the check mark when triggered fires. Setting the mark from code does
    // not emit triggered, so SetChecked cannot call the handler.
    connect(autoRestart, &QAction::triggered, this, [this] { Run(&ITrayActions::AutoRestartClick); });
    connect(add(TrayItem::Exit, "Quit", true), &QAction::triggered, this, [this] { Run(&ITrayActions::ExitClick); });

    icon_.setContextMenu(&menu_);
    icon_.setIcon(images_[2]);
    about_.setWindowTitle(QApplication::applicationName());
}

// Members are destroyed after this body, so the icon leaves the tray while its menu still exists.
TTrayWindow::~TTrayWindow() { icon_.hide(); }

// Clicks are ignored while no actions object is set. The lambda holds copies of both pointers, so
// it does not depend on actions_ afterwards.
void TTrayWindow::Run(void (ITrayActions::*fn)()) {
    if (!actions_) return;
    ITrayActions* target = actions_;
    guard_([target, fn] { (target->*fn)(); });
}

void TTrayWindow::SetCaption(TrayItem item, const std::string& caption) {
    Action(item)->setText(QString::fromStdString(caption));
}

void TTrayWindow::SetEnabled(TrayItem item, bool enabled) { Action(item)->setEnabled(enabled); }

void TTrayWindow::SetChecked(TrayItem item, bool checked) {
    QAction* a = Action(item);
    // Qt ignores setChecked on an action that is not checkable.
    a->setCheckable(true);
    a->setChecked(checked);
}

void TTrayWindow::SetVisible(TrayItem item, bool visible) { Action(item)->setVisible(visible); }

void TTrayWindow::SetImage(TrayImage image) {
    imageIndex_ = static_cast<int>(image);
    // The enum value is the array index, so TrayImage must match the loading order: 0 online, 1
    // download, 2 offline.
    icon_.setIcon(images_[static_cast<size_t>(imageIndex_)]);
}

void TTrayWindow::SetHint(const std::string& hint) { icon_.setToolTip(QString::fromStdString(hint)); }

void TTrayWindow::SetRightToLeft(bool rtl) {
    const auto dir = rtl ? Qt::RightToLeft : Qt::LeftToRight;
    menu_.setLayoutDirection(dir);
    // Qt mirrors AlignLeft as well, so right-to-left text moves to the label's right edge.
    about_.setLayoutDirection(dir);
}

void TTrayWindow::Show() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) icon_.show();
}

void TTrayWindow::ShowAbout(const std::string& caption, const std::string& text) {
    about_.setWindowTitle(QString::fromStdString(caption));
    about_.SetText(QString::fromStdString(text));
    // Blocks until the box is closed; the result is not used.
    about_.exec();
}

}  // namespace tavrel::ui
