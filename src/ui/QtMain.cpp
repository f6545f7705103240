#include "ui/QtMain.h"

namespace tavrel::ui {
int RunTavrel(int, char**) { return 0; }
}
