// The PostScript file canvas of the printing-service printer: each page is
// drawn with cairo onto a PostScript surface that writes OutputFileName; the
// file is complete when EndDoc returns.  A page takes the printer's paper and
// orientation when drawing on it starts, so a document may mix them.  A
// landscape page is turned onto the sheet as fed.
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

protected:
    void PreparePage() override;

private:
    void ShowPage();
    void DropSurface();

    cairo_surface_t* surface_ = nullptr;
    bool pageOpen_ = false;  // begun and not yet ended
};

}  // namespace tavrel
