#pragma once

namespace tavrel::ui {
// Starts the service: with the Qt tray when a display is there, else headless.
int RunTavrel(int argc, char** argv);
}  // namespace tavrel::ui
