// Qt's print dialog for the user-chosen printer target.  The Qt host hands
// it to the service, which calls it on the main thread.
#pragma once

class QWidget;

namespace tavrel {

class TPrinter;

// Shows the dialog modally, preset to the printer's current printer and to
// copies.  On OK the choices are applied to printer (printer, copies, duplex,
// orientation, paper) and true is answered; false when cancelled.
bool ShowQtPrintDialog(TPrinter& printer, int copies, QWidget* parent = nullptr);

}  // namespace tavrel
