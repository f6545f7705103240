// The PostScript file canvas of the printing-service printer: each page is
// drawn with cairo onto a PostScript surface that writes OutputFileName; the
// file is complete when EndDoc returns.  Every page takes the printer's
// current paper and orientation when it begins, so a document may mix them.
#pragma once

#include "printing/KivPrinters.h"

namespace tavrel {

class TCairoPsCanvas : public TFilePrinterCanvas {
public:
    explicit TCairoPsCanvas(TPrinter* printer);
    ~TCairoPsCanvas() override;

    static std::unique_ptr<TPrinterCanvas> Make(TPrinter* printer);

    void BeginDoc() override;
    void BeginPage() override;
    void EndPage() override;
    void EndDoc() override;

private:
    void ShowPage();
    void DropSurface();

    cairo_surface_t* surface_ = nullptr;
    bool pageOpen_ = false;
};

}  // namespace tavrel
