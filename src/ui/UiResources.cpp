/*
 * Registers the embedded pictures once and gives dialogs their shared frame, icon and position.
 */
#include "ui/UiResources.h"

#include <QDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

// Stays outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void InitQrc() { Q_INIT_RESOURCE(resources); }

namespace tavrel::ui {

void InitUiResources() {
    static const bool done = (InitQrc(), true);
    (void)done;
}

void SetUpFixedWindow(QDialog& dialog, int width, int height) {
    InitUiResources();
    dialog.setFixedSize(width, height);
    // Replaces all earlier flags and hides a visible window, so call it before showing.
    dialog.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    dialog.setWindowIcon(QIcon(":/TVRL_ICO"));
}

void CenterOnScreen(QDialog& dialog) {
    if (QScreen* screen = QGuiApplication::primaryScreen())
        dialog.move(screen->availableGeometry().center() - dialog.rect().center());
}

}  // namespace tavrel::ui
