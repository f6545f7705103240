// What the service's windows share: the pictures and the frame of a fixed
// window.
#pragma once

class QDialog;

namespace tavrel::ui {

// The pictures live in a static library: Qt needs to be told they are there.
void InitUiResources();
// A fixed-size window with only the close icon, on top, with the product icon.
void SetUpFixedWindow(QDialog& dialog, int width, int height);
// Centres the window on the primary screen.
void CenterOnScreen(QDialog& dialog);

}  // namespace tavrel::ui
