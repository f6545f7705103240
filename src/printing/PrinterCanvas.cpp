/*
 * Draws text, pictures, rectangles and lines on a cairo context in printer dots, and measures text
 * in the same unit. The drawing calls get their context from DrawingContext, which notifies the
 * printer and has a page prepared if none is started; when there is still no context they return
 * without drawing. CurrentPageSetup works out sheet size, rotation and origin, and ApplyPageSetup
 * turns these into the context's matrix, so callers can go on counting dots from the content's top
 * left. Measuring uses a context of its own and needs no page. Text is laid out in points in both
 * cases, which keeps measured and drawn sizes alike.
 */
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "printing/KivPrinters.h"

namespace tavrel {

namespace {

void SetSourceColor(cairo_t* cr, uint32_t color) {
    cairo_set_source_rgb(cr, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, (color & 0xFF) / 255.0);
}

// Sets the font and the text on a layout, sizes in points.
void ApplyFont(PangoLayout* layout, const TCanvasFont& font, const std::string& text) {
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, font.Name.empty() ? "Sans" : font.Name.c_str());
    // An absolute size is in Pango units per user unit, and the contexts used here have one point
    // per user unit: size 12 is passed as 12 * 1024 = 12288. The lower bound keeps a zero or
    // negative size from reaching Pango.
    pango_font_description_set_absolute_size(desc, std::max(font.Size, 0.1) * PANGO_SCALE);
    pango_font_description_set_weight(desc, font.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(desc, font.Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);

    PangoAttrList* attrs = nullptr;
    if (font.Underline || font.StrikeOut) {
        attrs = pango_attr_list_new();
        if (font.Underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (font.StrikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    }
    // Also called with null: the layout is reused, and an underline set for the previous text
    // would otherwise remain.
    pango_layout_set_attributes(layout, attrs);
    if (attrs) pango_attr_list_unref(attrs);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
}

int BytesPerPixel(TPixelFormat f) {
    switch (f) {
        case TPixelFormat::Grey8:
            return 1;
        case TPixelFormat::RGB24:
        case TPixelFormat::BGR24:
            return 3;
        case TPixelFormat::RGBA32:
        case TPixelFormat::BGRA32:
            return 4;
    }
    return 0;
}

// Copies the picture into a cairo image (premultiplied ARGB, or RGB without
// alpha); nullptr when the buffer description is unusable.
cairo_surface_t* ToCairoImage(const TPixelBuffer& p) {
    const int bpp = BytesPerPixel(p.Format);
    if (!p.Pixels || p.Width <= 0 || p.Height <= 0 || bpp == 0) return nullptr;
    const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(p.Width) * bpp;
    // Stride counts bytes from one row to the next and may include padding: 100 pixels of RGB24
    // need at least 300. A negative stride is refused too; rows stored upwards are described by
    // BottomUp.
    if (p.Stride < rowBytes) return nullptr;
    const bool alpha = p.Format == TPixelFormat::RGBA32 || p.Format == TPixelFormat::BGRA32;
    cairo_surface_t* img = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, p.Width,
                                                      p.Height);
    // cairo reports failure through a surface in an error state, not a null pointer, and that
    // surface has to be destroyed as well.
    if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(img);
        return nullptr;
    }
    // cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, or
    // it may go on using stale contents.
    cairo_surface_flush(img);
    unsigned char* dst = cairo_image_surface_get_data(img);
    const int dstStride = cairo_image_surface_get_stride(img);
    for (int y = 0; y < p.Height; ++y) {
        // The image is filled from the top, so with BottomUp and a height of 10, row 0 is read
        // from source row 9.
        const int srcRow = p.BottomUp ? p.Height - 1 - y : y;
        const uint8_t* s = p.Pixels + static_cast<std::ptrdiff_t>(srcRow) * p.Stride;
        uint32_t* d = reinterpret_cast<uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * dstStride);
        for (int x = 0; x < p.Width; ++x, s += bpp) {
            uint32_t r, g, b, a = 255;
            switch (p.Format) {
                case TPixelFormat::Grey8:
                    r = g = b = s[0];
                    break;
                case TPixelFormat::RGB24:
                    r = s[0];
                    g = s[1];
                    b = s[2];
                    break;
                case TPixelFormat::BGR24:
                    b = s[0];
                    g = s[1];
                    r = s[2];
                    break;
                case TPixelFormat::RGBA32:
                    r = s[0];
                    g = s[1];
                    b = s[2];
                    a = s[3];
                    break;
                case TPixelFormat::BGRA32:
                    b = s[0];
                    g = s[1];
                    r = s[2];
                    a = s[3];
                    break;
                default:
                    r = g = b = 0;
                    break;
            }
            // cairo expects colors already multiplied by alpha. Adding 127 rounds to the nearest
            // value: 100 at alpha 130 gives 13127 / 255 = 51, where plain division would give 50.
            if (alpha && a != 255) {
                r = (r * a + 127) / 255;
                g = (g * a + 127) / 255;
                b = (b * a + 127) / 255;
            }
            // Written as a whole 32-bit value because cairo defines its pixels in native byte
            // order.
            d[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(img);
    return img;
}

}  // namespace

TPrinterCanvas::TPrinterCanvas(TPrinter* printer) : printer_(printer) {}

TPrinterCanvas::~TPrinterCanvas() {
    ReleaseHeld();
    DropLayouts();
    if (measureCr_) cairo_destroy(measureCr_);
    if (measureSurface_) cairo_surface_destroy(measureSurface_);
}

std::unique_ptr<TPrinterCanvas> TPrinterCanvas::Make(TPrinter* printer) {
    return std::make_unique<TPrinterCanvas>(printer);
}

// BeginDoc already counts the first page, so the first NewPage after it makes the number 2.
void TPrinterCanvas::BeginDoc() { pageNumber_ = 1; }
void TPrinterCanvas::NewPage() { BeginPage(); }
void TPrinterCanvas::BeginPage() { ++pageNumber_; }
void TPrinterCanvas::EndPage() {}
void TPrinterCanvas::EndDoc() {}

void TPrinterCanvas::Changing() {
    if (printer_) printer_->EnsurePrintingState(true);
}

void TPrinterCanvas::Refresh() { DropLayouts(); }
void TPrinterCanvas::PreparePage() {}

int TPrinterCanvas::GetXDPI() const {
    if (printer_) return printer_->GetXDPI();
    // Without a printer, a resolution below 1 counts as not set.
    return xdpi_ < 1 ? 300 : xdpi_;
}

int TPrinterCanvas::GetYDPI() const {
    if (printer_) return printer_->GetYDPI();
    return ydpi_ < 1 ? 300 : ydpi_;
}

TPrinterOrientation TPrinterCanvas::GetOrientation() const {
    return printer_ ? printer_->GetOrientation() : orientation_;
}

int TPrinterCanvas::GetPaperWidth() const {
    if (printer_) return printer_->PaperSize().GetWidth();
    // Without a printer or a width of its own the sheet is 595 points wide: at 300 DPI, 300 * 595
    // / 72 = 2479.17, rounded to 2479 dots.
    return paperWidth_ > 0 ? paperWidth_ : RoundHalfEven(GetXDPI() * 595 / 72.0);
}

int TPrinterCanvas::GetPaperHeight() const {
    if (printer_) return printer_->PaperSize().GetHeight();
    return paperHeight_ > 0 ? paperHeight_ : RoundHalfEven(GetYDPI() * 842 / 72.0);
}

TPrinterCanvas::PageSetup TPrinterCanvas::CurrentPageSetup() const {
    PageSetup s;
    s.XDPI = GetXDPI();
    s.YDPI = GetYDPI();
    double paperW, paperH;
    if (printer_) {
        const TPaperRect rect = printer_->PaperSize().GetPaperRect();
        paperW = rect.PhysicalRect.Width();
        paperH = rect.PhysicalRect.Height();
        // The origin stays in dots, unlike the sheet size, because ApplyPageSetup applies it after
        // scaling to dots.
        s.OriginX = rect.WorkRect.Left;
        s.OriginY = rect.WorkRect.Top;
    } else {
        paperW = GetPaperWidth();
        paperH = GetPaperHeight();
        s.OriginX = LeftMargin;
        s.OriginY = TopMargin;
    }
    const double contentW = paperW * 72.0 / s.XDPI;
    const double contentH = paperH * 72.0 / s.YDPI;
    const TPrinterOrientation o = GetOrientation();
    const bool turned = printer_ ? printer_->PaperRectIsTurned() : IsLandscape(o);
    // The content lies across the sheet, so width and height change places: content of 3508 by
    // 2479 dots at 300 DPI is 841.92 by 594.96 points and goes on a sheet 594.96 wide and 841.92
    // high.
    if (turned) {
        s.SheetWidthPt = contentH;
        s.SheetHeightPt = contentW;
        s.QuarterTurns = o == TPrinterOrientation::poReverseLandscape ? 3 : 1;
    } else {
        s.SheetWidthPt = contentW;
        s.SheetHeightPt = contentH;
        s.QuarterTurns = o == TPrinterOrientation::poReversePortrait ? 2 : 0;
    }
    return s;
}

void TPrinterCanvas::ApplyPageSetup(const PageSetup& s) {
    if (!cr_) return;
    // Starting from identity lets this be called again without adding to the previous setup. cairo
    // applies the latest transform to a point first: the origin is added in dots, the result
    // scaled to points, then rotated, then moved back onto the sheet.
    cairo_identity_matrix(cr_);
    switch (s.QuarterTurns) {
        case 1:  // top of the content along the sheet's left edge
            cairo_translate(cr_, 0, s.SheetHeightPt);
            cairo_rotate(cr_, -M_PI / 2);
            break;
        case 2:
            cairo_translate(cr_, s.SheetWidthPt, s.SheetHeightPt);
            cairo_rotate(cr_, M_PI);
            break;
        case 3:
            // Puts the top of the content along the sheet's right edge: a point (x, y) lands at
            // (width - y, x).
            cairo_translate(cr_, s.SheetWidthPt, 0);
            cairo_rotate(cr_, M_PI / 2);
            break;
        default:
            break;
    }
    cairo_scale(cr_, 72.0 / s.XDPI, 72.0 / s.YDPI);
    cairo_translate(cr_, s.OriginX, s.OriginY);
}

// The result can be null, and callers have to test it before drawing.
cairo_t* TPrinterCanvas::DrawingContext() {
    Changing();
    if (!pageStarted_) PreparePage();
    return cr_;
}

void TPrinterCanvas::DropLayouts() {
    if (measureLayout_) g_object_unref(measureLayout_);
    if (drawLayout_) g_object_unref(drawLayout_);
    measureLayout_ = drawLayout_ = nullptr;
}

PangoLayout* TPrinterCanvas::Layout(cairo_t* cr, PangoLayout*& slot, const std::string& text) {
    // Pango's default cairo font map belongs to a thread, so layouts made on another one are
    // dropped and built anew. This is no lock: two threads must not use the canvas at the same
    // time.
    if (layoutThread_ != std::this_thread::get_id()) {
        DropLayouts();
        layoutThread_ = std::this_thread::get_id();
    }
    if (!slot) {
        slot = pango_cairo_create_layout(cr);
        // Hinting off, so that widths measured anywhere match the printed ones.
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(pango_layout_get_context(slot), options);
        cairo_font_options_destroy(options);
    }
    // The layout outlives single calls while the matrix of the context may have changed, so it is
    // brought up to date before each use.
    pango_cairo_update_layout(cr, slot);
    ApplyFont(slot, font_, text);
    return slot;
}

cairo_t* TPrinterCanvas::MeasureContext() {
    if (!measureCr_) {
        // Nothing is drawn on this one-pixel surface; it only gives Pango an unscaled context,
        // where one unit is one point.
        measureSurface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        measureCr_ = cairo_create(measureSurface_);
    }
    return measureCr_;
}

cairo_t* TPrinterCanvas::PageContext() { return DrawingContext(); }

void TPrinterCanvas::HoldForPage(cairo_surface_t* picture) {
    // Takes a reference of its own, so the caller may release the picture at once; ReleaseHeld
    // gives the reference back.
    if (picture) held_.push_back(cairo_surface_reference(picture));
}

void TPrinterCanvas::ReleaseHeld() {
    for (cairo_surface_t* picture : held_) cairo_surface_destroy(picture);
    held_.clear();
}

void TPrinterCanvas::TextOut(int x, int y, const std::string& text) {
    cairo_t* cr = DrawingContext();
    if (!cr) return;
    cairo_save(cr);
    cairo_translate(cr, x, y);
    // Back to points so that glyphs keep their shape at unequal resolutions.
    cairo_scale(cr, page_.XDPI / 72.0, page_.YDPI / 72.0);
    PangoLayout* layout = Layout(cr, drawLayout_, text);
    SetSourceColor(cr, font_.Color);
    cairo_move_to(cr, 0, 0);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
}

int TPrinterCanvas::TextWidth(const std::string& text) {
    PangoRectangle logical;
    pango_layout_get_extents(Layout(MeasureContext(), measureLayout_, text), nullptr, &logical);
    // Pango units become points, then dots: a logical width of 61440 is 60 points, which at 300
    // DPI is 250 dots.
    return RoundHalfEven(static_cast<double>(logical.width) / PANGO_SCALE * GetXDPI() / 72.0);
}

int TPrinterCanvas::TextHeight(const std::string& text) {
    PangoRectangle logical;
    // An empty text is measured as one blank, so it has the height of a line in the current font.
    pango_layout_get_extents(Layout(MeasureContext(), measureLayout_, text.empty() ? std::string(" ") : text), nullptr,
                             &logical);
    return RoundHalfEven(static_cast<double>(logical.height) / PANGO_SCALE * GetYDPI() / 72.0);
}

void TPrinterCanvas::StretchDraw(const TRect32& dest, const TPixelBuffer& picture) {
    cairo_t* cr = DrawingContext();
    // A zero side would give a matrix that cannot be inverted, which puts the context into a
    // lasting error state.
    if (!cr || dest.Width() == 0 || dest.Height() == 0) return;
    cairo_surface_t* img = ToCairoImage(picture);
    // Thrown before cairo_save, so that the context is not left with an unmatched save.
    if (!img) throw EPrinter("The picture to draw has no usable pixels");
    cairo_save(cr);
    cairo_translate(cr, dest.Left, dest.Top);
    // From here on one unit is one source pixel: 50 pixels across 200 dots give a factor of 4. A
    // negative width or height mirrors the picture.
    cairo_scale(cr, static_cast<double>(dest.Width()) / picture.Width,
                static_cast<double>(dest.Height()) / picture.Height);
    // Has to follow the transforms, as cairo ties a source to the matrix in force when it is set.
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cr);
    // Edge pixels are repeated so a scaled picture keeps hard borders.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    // Dots are device pixels: a picture enlarged onto them keeps its hard
    // pixel edges (barcodes, label art); a reduced one is smoothed.
    const bool enlarged = std::abs(dest.Width()) >= picture.Width && std::abs(dest.Height()) >= picture.Height;
    cairo_pattern_set_filter(pattern, enlarged ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_rectangle(cr, 0, 0, picture.Width, picture.Height);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(img);
}

void TPrinterCanvas::FillRect(const TRect32& rect, uint32_t color) {
    cairo_t* cr = DrawingContext();
    if (!cr) return;
    // Save and restore keep the color set here from reaching later drawing calls.
    cairo_save(cr);
    SetSourceColor(cr, color);
    cairo_rectangle(cr, rect.Left, rect.Top, rect.Width(), rect.Height());
    cairo_fill(cr);
    cairo_restore(cr);
}

void TPrinterCanvas::Line(int x1, int y1, int x2, int y2, uint32_t color, int widthDots) {
    cairo_t* cr = DrawingContext();
    if (!cr) return;
    cairo_save(cr);
    SetSourceColor(cr, color);
    // A width of 0 or less becomes one dot. The line is centered on its coordinates: 4 dots wide
    // at y = 100, it covers 98 to 102.
    cairo_set_line_width(cr, std::max(widthDots, 1));
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x2, y2);
    cairo_stroke(cr);
    cairo_restore(cr);
}

}  // namespace tavrel
