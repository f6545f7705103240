// Qt's print dialog on the printers of the private cupsd: preset to the
// printer object's printer and copies, applied back on OK, nothing on Cancel.
#include "ui/PrintDialog.h"

#include <QApplication>
#include <QPrintDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>

#include "printing/OSPrinters.h"

namespace tavrel::ui {
namespace {

// Closes the dialog once it is on screen, as a user would.
void AnswerDialog(bool accept, bool* shown) {
    QTimer::singleShot(0, [=] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QPrintDialog*>(w); dialog && dialog->isVisible()) {
                *shown = true;
                accept ? dialog->accept() : dialog->reject();
                return;
            }
        }
    });
}

class QtPrintDialog : public ::testing::Test {
protected:
    void SetUp() override {
        const char* capture = std::getenv("TAVREL_CUPS_CAPTURE_QUEUE");
        ASSERT_TRUE(std::getenv("CUPS_SERVER") && capture)
            << "the cups fixture is not running (tests/fixtures/cups/up.sh)";
        captureQueue = capture;
    }
    std::string captureQueue;
};

TEST_F(QtPrintDialog, OkAppliesPrinterAndCopies) {
    TCUPSPrinter printer;
    printer.SetPrinter(captureQueue);
    bool shown = false;
    AnswerDialog(true, &shown);
    EXPECT_TRUE(ShowQtPrintDialog(printer, 3));
    EXPECT_TRUE(shown);
    EXPECT_EQ(printer.GetPrinterName(), captureQueue);
    EXPECT_EQ(printer.GetCopies(), 3);
}

TEST_F(QtPrintDialog, CancelChangesNothing) {
    TCUPSPrinter printer;
    printer.SetPrinter(captureQueue);
    bool shown = false;
    AnswerDialog(false, &shown);
    EXPECT_FALSE(ShowQtPrintDialog(printer, 4));
    EXPECT_TRUE(shown);
    EXPECT_EQ(printer.GetPrinterName(), captureQueue);
    EXPECT_NE(printer.GetCopies(), 4);
}

}  // namespace
}  // namespace tavrel::ui
