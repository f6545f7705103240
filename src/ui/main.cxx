// The program's entry: everything happens in RunTavrel.
#include "ui/QtMain.h"

int main(int argc, char** argv) { return tavrel::ui::RunTavrel(argc, argv); }
