#include "ui/PrintDialog.h"

#include <QPageLayout>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>

#include "printing/KivPrinters.h"

namespace tavrel {

namespace {

TDuplexOption DuplexOf(QPrinter::DuplexMode mode) {
    switch (mode) {
        case QPrinter::DuplexNone:
            return TDuplexOption::doSimplex;
        case QPrinter::DuplexLongSide:
            return TDuplexOption::doDuplexLongEdge;
        case QPrinter::DuplexShortSide:
            return TDuplexOption::doDuplexShortEdge;
        default:
            return TDuplexOption::doDefault;
    }
}

}  // namespace

bool ShowQtPrintDialog(TPrinter& printer, int copies, QWidget* parent) {
    QPrinter qtPrinter(QPrinter::HighResolution);
    try {
        const std::string current = printer.GetPrinterName();
        if (!current.empty()) qtPrinter.setPrinterName(QString::fromStdString(current));
    } catch (const std::exception&) {
        // No printer selected yet: the dialog shows the system's default.
    }
    qtPrinter.setCopyCount(copies < 1 ? 1 : copies);

    QPrintDialog dialog(&qtPrinter, parent);
    // The job's files carry their own page ranges, and the printer object
    // is shared by later jobs, so a print-to-file choice must not stick to it.
    dialog.setOption(QAbstractPrintDialog::PrintToFile, false);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    dialog.setOption(QAbstractPrintDialog::PrintCurrentPage, false);
    if (dialog.exec() != QDialog::Accepted) return false;

    printer.SetPrinter(qtPrinter.printerName().toStdString());
    printer.SetCopies(qtPrinter.copyCount());
    printer.SetDuplex(DuplexOf(qtPrinter.duplex()));
    const QPageLayout layout = qtPrinter.pageLayout();
    printer.SetOrientation(layout.orientation() == QPageLayout::Landscape ? TPrinterOrientation::poLandscape
                                                                          : TPrinterOrientation::poPortrait);
    try {
        // Qt names the papers of a printing-service printer by their PPD keys.
        printer.PaperSize().SetPaperName(layout.pageSize().key().toStdString());
    } catch (const std::exception&) {
        // A paper the printer's list does not hold leaves its own paper.
    }
    return true;
}

}  // namespace tavrel
