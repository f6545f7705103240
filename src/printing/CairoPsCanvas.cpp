#include "printing/detail/CairoPsCanvas.h"

#include <cairo-ps.h>
#include <cairo.h>

namespace tavrel {

namespace {

// A DSC comment line: printable, at most 255 bytes, never cut inside a
// UTF-8 sequence (cairo refuses anything else and fails the whole surface).
std::string DscText(const std::string& text, size_t limit) {
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        out.push_back(u < 32 || u == 127 ? ' ' : c);
    }
    if (out.size() > limit) {
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

}  // namespace

TCairoPsCanvas::TCairoPsCanvas(TPrinter* printer) : TFilePrinterCanvas(printer) {}

TCairoPsCanvas::~TCairoPsCanvas() { DropSurface(); }

std::unique_ptr<TPrinterCanvas> TCairoPsCanvas::Make(TPrinter* printer) {
    return std::make_unique<TCairoPsCanvas>(printer);
}

void TCairoPsCanvas::DropSurface() {
    if (cr_) cairo_destroy(cr_);
    cr_ = nullptr;
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    ReleaseHeld();
    pageOpen_ = false;
    pageStarted_ = false;
}

void TCairoPsCanvas::BeginDoc() {
    TFilePrinterCanvas::BeginDoc();
    DropSurface();
}

void TCairoPsCanvas::BeginPage() {
    TFilePrinterCanvas::BeginPage();
    // A page that got drawing is finished; an untouched one is simply reused,
    // so BeginDoc followed by BeginPage gives one page, not a blank extra.
    if (pageStarted_) ShowPage();
    pageOpen_ = true;
}

void TCairoPsCanvas::PreparePage() {
    const PageSetup setup = CurrentPageSetup();
    if (!surface_) {
        if (OutputFileName.empty()) throw Exception("The PostScript canvas has no output file");
        surface_ = cairo_ps_surface_create(OutputFileName.c_str(), setup.SheetWidthPt, setup.SheetHeightPt);
        if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
            const std::string reason = cairo_status_to_string(cairo_surface_status(surface_));
            DropSurface();
            throw Exception("Unable to write to \"" + OutputFileName + "\": " + reason);
        }
        if (!Title.empty() || (Printer() && !Printer()->Title.empty()))
            cairo_ps_surface_dsc_comment(
                surface_, ("%%Title: " + DscText(Title.empty() ? Printer()->Title : Title, 200)).c_str());
        cr_ = cairo_create(surface_);
    } else {
        cairo_ps_surface_set_size(surface_, setup.SheetWidthPt, setup.SheetHeightPt);
    }
    cairo_ps_surface_dsc_begin_page_setup(surface_);
    cairo_ps_surface_dsc_comment(surface_, setup.QuarterTurns % 2 ? "%%PageOrientation: Landscape"
                                                                  : "%%PageOrientation: Portrait");
    page_ = setup;
    ApplyPageSetup(setup);
    pageOpen_ = true;
    pageStarted_ = true;
}

void TCairoPsCanvas::ShowPage() {
    cairo_show_page(cr_);
    // The page is written: its pictures are no longer needed.
    ReleaseHeld();
    pageStarted_ = false;
}

void TCairoPsCanvas::EndPage() {
    TFilePrinterCanvas::EndPage();
    if (!pageOpen_ && !pageStarted_) return;
    // A page begun and ended without drawing is a deliberate empty page.
    if (!pageStarted_) PreparePage();
    ShowPage();
    pageOpen_ = false;
}

void TCairoPsCanvas::EndDoc() {
    TFilePrinterCanvas::EndDoc();
    if (pageStarted_) ShowPage();
    if (!surface_) {
        // A document that already ended (its end failed later on) has nothing left to write.
        if (OutputFileName.empty()) return;
        // Nothing was ever set up: still leave a valid one-page document.
        PreparePage();
    }
    cairo_surface_finish(surface_);
    const cairo_status_t status = cairo_surface_status(surface_);
    const std::string file = OutputFileName;
    DropSurface();
    if (status != CAIRO_STATUS_SUCCESS)
        throw Exception("Unable to write to \"" + file + "\": " + cairo_status_to_string(status));
}

}  // namespace tavrel
