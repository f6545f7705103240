#include "jobs/FileImage.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "devices/FreeImage.h"

namespace tavrel {

using namespace freeimage;

namespace {

// The number right after a marker's three letters: digits with at most one
// dot, up to the first other character; false when the marker is absent or
// no number follows it.
bool MarkerNumber(const std::string& name, const char* marker, double& value) {
    const size_t at = name.find(marker);
    if (at == std::string::npos) return false;
    std::string run;
    bool dot = false;
    for (size_t i = at + 3; i < name.size(); ++i) {
        const char c = name[i];
        if (c >= '0' && c <= '9') {
            run += c;
        } else if (c == '.' && !dot) {
            dot = true;
            run += c;
        } else {
            break;
        }
    }
    if (run.empty() || run == ".") return false;
    // Always the dot as decimal separator, whatever the locale.
    const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
    return ec == std::errc();
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The printer's resolution, never below one dot per inch.
int XDpiOf(TPrinter& printer) { return std::max(printer.GetXDPI(), 1); }
int YDpiOf(TPrinter& printer) { return std::max(printer.GetYDPI(), 1); }

// Degrees of the "rotation" codes, counter-clockwise as the library turns.
constexpr double kRotationAngles[4] = {0, 270, 180, 90};

}  // namespace

TImagePlacement ReadPlacementMarkers(const std::string& fileName, int xdpi, int ydpi) {
    TImagePlacement p;
    double v = 0;
    if (MarkerNumber(fileName, "PW=", v)) {
        p.PW = RoundHalfEven(v * xdpi);
        if (MarkerNumber(fileName, "PH=", v)) p.PH = RoundHalfEven(v * ydpi);
    }
    if (MarkerNumber(fileName, "PX=", v)) p.PX = RoundHalfEven(v * xdpi);
    if (MarkerNumber(fileName, "PY=", v)) p.PY = RoundHalfEven(v * ydpi);
    const size_t po = fileName.find("PO=");
    p.Turned = po != std::string::npos && po + 3 < fileName.size() && fileName[po + 3] == 'L';
    return p;
}

TPixelBuffer PixelsOf(const TDrawableBitmap& bitmap) {
    TPixelBuffer b;
    b.Pixels = bitmap.Pixels();
    b.Width = bitmap.Width();
    b.Height = bitmap.Height();
    b.Stride = bitmap.Stride();
    b.BottomUp = bitmap.BottomUp();
    switch (bitmap.Layout()) {
        case TDrawableBitmap::TLayout::Grey8: b.Format = TPixelFormat::Grey8; break;
        case TDrawableBitmap::TLayout::BGR24: b.Format = TPixelFormat::BGR24; break;
        case TDrawableBitmap::TLayout::BGRA32: b.Format = TPixelFormat::BGRA32; break;
    }
    return b;
}

double ImageDpi(double stored) { return stored > 0 ? stored : 96.0; }

// ------------------------------------------------------------------- image

std::unique_ptr<TFileBase> TJobFileImageInfo::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileImage>(JobFilePath(*this), printer, *this);
}

int32_t TFileImage::Print() {
    TFreeBitmap image;
    if (!image.Load(path_)) throw EJobFile("Could not load the image file " + info_.FileName);
    const int xdpi = XDpiOf(printer_);
    const int ydpi = YDpiOf(printer_);
    const TImagePlacement marks = ReadPlacementMarkers(BaseName(path_), xdpi, ydpi);
    const TDrawableBitmap drawable(image.Handle(), marks.Turned ? 90 : 0, false);

    const bool wasPrinting = printer_.GetPrinting();
    printer_.SetRawMode(false);
    printer_.SetOrientation(TPrinterOrientation::poPortrait);
    if (!wasPrinting) printer_.BeginDoc();
    try {
        TRect32 rect;
        if (marks.PW > 0 && marks.PH > 0) {
            rect = {marks.PX, marks.PY, marks.PX + marks.PW, marks.PY + marks.PH};
        } else {
            const double w = std::max(RoundHalfEven(drawable.Width() * xdpi / ImageDpi(image.HorizontalDpi())), 1);
            const double h = std::max(RoundHalfEven(drawable.Height() * ydpi / ImageDpi(image.VerticalDpi())), 1);
            double areaW, areaH;
            if (HasCustomSize()) {
                customPaperSize_->ConvertTo(TCustomPaperSize::cpuInches);
                areaW = RoundHalfEven(customPaperSize_->Width() * xdpi);
                areaH = RoundHalfEven(customPaperSize_->Height() * ydpi);
            } else {
                areaW = printer_.PageWidth();
                areaH = printer_.PageHeight();
            }
            const double scale = std::min(areaW / w, areaH / h);
            rect = {0, 0, RoundHalfEven(w * scale), RoundHalfEven(h * scale)};
        }
        printer_.Canvas().StretchDraw(rect, PixelsOf(drawable));
    } catch (...) {
        if (!wasPrinting) EndDocumentAfterFailure(printer_, true);
        throw;
    }
    return wasPrinting ? 0 : printer_.EndDoc();
}

// -------------------------------------------------------------------- TIFF

std::unique_ptr<TFileBase> TJobFileTIFInfo::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileWTIF>(JobFilePath(*this), printer, *this);
}

TFileWTIF::TFileWTIF(std::string path, TPrinter& printer, TJobFileTIFInfo& info)
    : TFileBase(std::move(path), printer, info), tif_(info), multi_(std::make_unique<TFreeMultiBitmap>()) {
    // The library opens a file it cannot read as a TIFF without pages: that
    // is no TIFF either (it would print nothing and report success).
    if (!multi_->Open(path_, false, true) || multi_->PageCount() < 1) throw EJobFile("Could not load TIF file.");
}

TFileWTIF::~TFileWTIF() = default;

int32_t TFileWTIF::PageCount() { return multi_->PageCount(); }

int32_t TFileWTIF::PrintPages(const std::vector<std::string>& pages) {
    const bool wasPrinting = printer_.GetPrinting();
    if (HasCustomSize()) customPaperSize_->ConvertTo(TCustomPaperSize::cpuInches);
    if (!wasPrinting) printer_.BeginDoc();
    try {
        for (size_t i = 0; i < pages.size(); ++i) {
            DrawPage(PageEntryValue(pages[i]));
            if (i + 1 < pages.size()) printer_.NewPage();
        }
    } catch (...) {
        // The pages drawn so far still go out.
        if (!wasPrinting) EndDocumentAfterFailure(printer_, pages.empty());
        throw;
    }
    if (wasPrinting) return 0;
    // A pass without pages (manual duplex of one page) submits nothing.
    return pages.empty() ? printer_.Abort() : printer_.EndDoc();
}

void TFileWTIF::DrawPage(int pageNumber) {
    FIBITMAP* page = pageNumber >= 1 ? multi_->LockPage(pageNumber - 1) : nullptr;
    if (!page)
        throw EJobFile(info_.FileName + ": page " + std::to_string(pageNumber) + " of the TIFF file cannot be read");
    struct Unlock {
        TFreeMultiBitmap& multi;
        FIBITMAP* page;
        ~Unlock() { multi.UnlockPage(page, false); }
    } unlock{*multi_, page};

    const int xdpi = XDpiOf(printer_);
    const int ydpi = YDpiOf(printer_);
    const double dpiX = ImageDpi(FreeImage_GetDotsPerMeterX(page) / 100.0 * 2.54);
    const double dpiY = ImageDpi(FreeImage_GetDotsPerMeterY(page) / 100.0 * 2.54);
    const int32_t w = std::max(RoundHalfEven(FreeImage_GetWidth(page) * xdpi / dpiX), 1);
    const int32_t h = std::max(RoundHalfEven(FreeImage_GetHeight(page) * ydpi / dpiY), 1);

    TRect32 area;
    double pw, ph;
    if (HasCustomSize()) {
        pw = customPaperSize_->Width() * xdpi;
        ph = customPaperSize_->Height() * ydpi;
        area = {0, 0, RoundHalfEven(pw), RoundHalfEven(ph)};
    } else {
        area = printer_.PaperSize().GetPaperRect().WorkRect;
        pw = area.Left + area.Right;
        ph = area.Top + area.Bottom;
    }

    // Automatic orientation only when no rotation is asked for.
    double angle;
    bool across;  // turned by a quarter: width and height change places
    if (tif_.AutoRotate && tif_.Rotation == 0) {
        across = w > h;
        angle = across ? 90 : 0;
    } else {
        angle = kRotationAngles[tif_.Rotation & 3];
        across = tif_.Rotation == 1 || tif_.Rotation == 3;
    }
    const double srcW = across ? h : w;
    const double srcH = across ? w : h;

    int32_t outW, outH, x, y;
    if (tif_.Sizing == 1) {
        pw -= area.Left;
        ph -= area.Top;
        const double scale = std::min(pw / srcW, ph / srcH);
        outW = RoundHalfEven(srcW * scale);
        outH = RoundHalfEven(srcH * scale);
        x = RoundHalfEven((pw - outW) * 0.5) - area.Left;
        y = RoundHalfEven((ph - outH) * 0.5) - area.Top;
    } else {
        outW = static_cast<int32_t>(srcW);
        outH = static_cast<int32_t>(srcH);
        x = -area.Left;
        y = -area.Top;
        if (tif_.AutoCenter) {
            x += RoundHalfEven((pw - outW) * 0.5);
            y += RoundHalfEven((ph - outH) * 0.5);
        }
    }

    // The canvas keeps its own copy of what it draws: the converted page is
    // freed right away, so a long TIFF never sits in memory whole.
    const TDrawableBitmap drawable(page, angle, tif_.Grayscale);
    printer_.Canvas().StretchDraw({x, y, x + outW, y + outH}, PixelsOf(drawable));
}

}  // namespace tavrel
