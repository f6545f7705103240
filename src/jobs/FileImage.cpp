#include "jobs/FileImage.h"

#include <cairo.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

#include "core/Limits.h"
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


// A picture ready to draw: a cairo image the canvas holds until its page is
// written.  Released with the last reference.
struct SurfaceRef {
    cairo_surface_t* surface = nullptr;
    ~SurfaceRef() {
        if (surface) cairo_surface_destroy(surface);
    }
};

[[noreturn]] void NotDrawable() { throw EFreeImage("The picture could not be converted for drawing"); }

void CheckPictureSize(const std::string& fileName, uint64_t width, uint64_t height) {
    if (width * height <= limits::kMaxPicturePixels) return;
    throw EJobFile("Could not load the image file " + fileName + ": its " + std::to_string(width) + " x " +
                   std::to_string(height) + " pixels are more than the " +
                   std::to_string(limits::kMaxPicturePixels) + " a picture may have");
}

// Rec. 709 weights, as the image library greys a picture.
inline uint32_t Luma(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint32_t>(0.2126 * r + 0.7152 * g + 0.0722 * b);
}

// One pixel into cairo's layout (premultiplied when it has alpha).
inline uint32_t Pixel(uint32_t r, uint32_t g, uint32_t b, uint32_t a, bool grey) {
    if (grey) r = g = b = Luma(r, g, b);
    if (a != 255) {
        r = (r * a + 127) / 255;
        g = (g * a + 127) / 255;
        b = (b * a + 127) / 255;
    }
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// The library's picture as a cairo image, rows converted straight from the
// decoded pixels: 16 bits a channel become 8, palettes are looked up, grey
// when asked.  Nothing else is copied on the way.
cairo_surface_t* ToCairoImage(FIBITMAP* dib, bool grey) {
    TFreeBitmap converted;
    FREE_IMAGE_TYPE type = FreeImage_GetImageType(dib);
    unsigned bpp = FreeImage_GetBPP(dib);
    const bool known = (type == FIT_BITMAP && (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 ||
                                               bpp == 32)) ||
                       type == FIT_UINT16 || type == FIT_RGB16 || type == FIT_RGBA16;
    if (!known) {
        // Anything else (floating point, complex ...) the library's own way.
        converted = TFreeBitmap(FreeImage_ConvertTo24Bits(dib));
        if (!converted.IsValid()) NotDrawable();
        dib = converted.Handle();
        type = FIT_BITMAP;
        bpp = 24;
    }
    const int width = static_cast<int>(FreeImage_GetWidth(dib));
    const int height = static_cast<int>(FreeImage_GetHeight(dib));
    const bool alpha = (type == FIT_BITMAP && bpp == 32) || type == FIT_RGBA16;
    cairo_surface_t* image =
        cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        throw EFreeImage("The picture of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels cannot be drawn");
    }
    cairo_surface_flush(image);
    unsigned char* data = cairo_image_surface_get_data(image);
    const std::ptrdiff_t stride = cairo_image_surface_get_stride(image);
    const BYTE* palette = bpp <= 8 && type == FIT_BITMAP ? FreeImage_GetPalette(dib) : nullptr;
    const bool is565 = type == FIT_BITMAP && bpp == 16 && FreeImage_GetRedMask(dib) == 0xF800;
    for (int y = 0; y < height; ++y) {
        // The library keeps rows bottom-up.
        const BYTE* s = FreeImage_GetScanLine(dib, height - 1 - y);
        uint32_t* d = reinterpret_cast<uint32_t*>(data + y * stride);
        if (type == FIT_UINT16) {
            const uint16_t* w = reinterpret_cast<const uint16_t*>(s);
            for (int x = 0; x < width; ++x) {
                const uint32_t v = w[x] >> 8;
                d[x] = Pixel(v, v, v, 255, false);
            }
        } else if (type == FIT_RGB16 || type == FIT_RGBA16) {
            const int n = type == FIT_RGB16 ? 3 : 4;
            const uint16_t* w = reinterpret_cast<const uint16_t*>(s);
            for (int x = 0; x < width; ++x, w += n)
                d[x] = Pixel(w[0] >> 8, w[1] >> 8, w[2] >> 8, n == 4 ? w[3] >> 8 : 255, grey);
        } else if (bpp == 24 || bpp == 32) {
            const int n = static_cast<int>(bpp / 8);
            for (int x = 0; x < width; ++x, s += n) d[x] = Pixel(s[2], s[1], s[0], n == 4 ? s[3] : 255, grey);
        } else if (bpp == 16) {
            const uint16_t* w = reinterpret_cast<const uint16_t*>(s);
            for (int x = 0; x < width; ++x) {
                const uint32_t v = w[x];
                const uint32_t r = is565 ? ((v >> 11) & 31) * 255 / 31 : ((v >> 10) & 31) * 255 / 31;
                const uint32_t g = is565 ? ((v >> 5) & 63) * 255 / 63 : ((v >> 5) & 31) * 255 / 31;
                const uint32_t b = (v & 31) * 255 / 31;
                d[x] = Pixel(r, g, b, 255, grey);
            }
        } else {
            if (!palette) NotDrawable();
            const unsigned mask = (1u << bpp) - 1;
            for (int x = 0; x < width; ++x) {
                const unsigned bit = static_cast<unsigned>(x) * bpp;
                const BYTE* entry = palette + 4 * ((s[bit / 8] >> (8 - bpp - bit % 8)) & mask);
                d[x] = Pixel(entry[2], entry[1], entry[0], 255, grey);
            }
        }
    }
    cairo_surface_mark_dirty(image);
    return image;
}

// A JPEG file the way the printer's document can carry it unchanged: a
// stand-in image of the file's size whose pixels are never touched (cairo
// writes the file's own data), so nothing is decoded and the memory of the
// stand-in is never used.
cairo_surface_t* JpegPassThrough(const std::string& path, int width, int height) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return nullptr;
    in.seekg(0);
    auto* bytes = new std::vector<unsigned char>(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes->data()), size)) {
        delete bytes;
        return nullptr;
    }
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        delete bytes;
        return nullptr;
    }
    if (cairo_surface_set_mime_data(image, CAIRO_MIME_TYPE_JPEG, bytes->data(), bytes->size(),
                                    [](void* data) { delete static_cast<std::vector<unsigned char>*>(data); },
                                    bytes) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        delete bytes;
        return nullptr;
    }
    return image;
}

// Draws the picture turned counter-clockwise by angle (0, 90, 180 or 270)
// into the rectangle, which it fills.  The canvas holds the picture until
// the page is written.
void DrawPicture(TPrinter& printer, cairo_surface_t* picture, double angle, const TRect32& dest) {
    const int w = cairo_image_surface_get_width(picture);
    const int h = cairo_image_surface_get_height(picture);
    const int quarter = (static_cast<int>(std::lround(angle / 90)) % 4 + 4) % 4;
    const bool across = quarter % 2 == 1;
    const double turnedW = across ? h : w;
    const double turnedH = across ? w : h;
    if (dest.Width() == 0 || dest.Height() == 0) return;
    TPrinterCanvas& canvas = printer.Canvas();
    cairo_t* cr = canvas.PageContext();
    if (!cr) return;
    cairo_save(cr);
    cairo_rectangle(cr, dest.Left, dest.Top, dest.Width(), dest.Height());
    cairo_clip(cr);
    cairo_translate(cr, dest.Left, dest.Top);
    cairo_scale(cr, dest.Width() / turnedW, dest.Height() / turnedH);
    // Picture pixel (x, y) to its place after the turn.
    cairo_matrix_t turn;
    switch (quarter) {
        case 1: cairo_matrix_init(&turn, 0, -1, 1, 0, 0, w); break;   // 90: the top edge goes left
        case 2: cairo_matrix_init(&turn, -1, 0, 0, -1, w, h); break;
        case 3: cairo_matrix_init(&turn, 0, 1, -1, 0, h, 0); break;   // 270: the top edge goes right
        default: cairo_matrix_init_identity(&turn); break;
    }
    cairo_transform(cr, &turn);
    cairo_set_source_surface(cr, picture, 0, 0);
    // Dots are device pixels: a picture enlarged onto them keeps its hard
    // pixel edges (barcodes, label art); a reduced one is smoothed.  No
    // padding at the edges: the document then carries the picture as it is.
    const bool enlarged = std::abs(dest.Width()) >= turnedW && std::abs(dest.Height()) >= turnedH;
    cairo_pattern_set_filter(cairo_get_source(cr), enlarged ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    canvas.HoldForPage(picture);
}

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

double ImageDpi(double stored) { return stored > 0 ? stored : 96.0; }

// ------------------------------------------------------------------- image

std::unique_ptr<TFileBase> TJobFileImageInfo::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileImage>(JobFilePath(*this), printer, *this);
}

int32_t TFileImage::Print() {
    // The size comes from the header first: a picture too large is refused
    // before its pixels are decoded.
    TFreeBitmap header;
    const bool haveHeader = header.LoadHeader(path_);
    if (haveHeader) CheckPictureSize(info_.FileName, header.Width(), header.Height());

    SurfaceRef picture;
    double dpiX = 0, dpiY = 0;
    if (haveHeader && TFreeBitmap::FileFormat(path_) == FIF_JPEG) {
        picture.surface = JpegPassThrough(path_, static_cast<int>(header.Width()), static_cast<int>(header.Height()));
        dpiX = header.HorizontalDpi();
        dpiY = header.VerticalDpi();
    }
    if (!picture.surface) {
        TFreeBitmap image;
        if (!image.Load(path_)) throw EJobFile("Could not load the image file " + info_.FileName);
        // A format whose header cannot be read alone is checked once decoded.
        CheckPictureSize(info_.FileName, image.Width(), image.Height());
        dpiX = image.HorizontalDpi();
        dpiY = image.VerticalDpi();
        picture.surface = ToCairoImage(image.Handle(), false);
    }  // the decoded picture goes here: only the drawable one stays

    const int xdpi = XDpiOf(printer_);
    const int ydpi = YDpiOf(printer_);
    const TImagePlacement marks = ReadPlacementMarkers(BaseName(path_), xdpi, ydpi);
    const int pictureW = cairo_image_surface_get_width(picture.surface);
    const int pictureH = cairo_image_surface_get_height(picture.surface);
    const int drawableW = marks.Turned ? pictureH : pictureW;
    const int drawableH = marks.Turned ? pictureW : pictureH;

    const bool wasPrinting = printer_.GetPrinting();
    printer_.SetRawMode(false);
    printer_.SetOrientation(TPrinterOrientation::poPortrait);
    if (!wasPrinting) printer_.BeginDoc();
    try {
        TRect32 rect;
        if (marks.PW > 0 && marks.PH > 0) {
            rect = {marks.PX, marks.PY, marks.PX + marks.PW, marks.PY + marks.PH};
        } else {
            const double w = std::max(RoundHalfEven(drawableW * xdpi / ImageDpi(dpiX)), 1);
            const double h = std::max(RoundHalfEven(drawableH * ydpi / ImageDpi(dpiY)), 1);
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
        DrawPicture(printer_, picture.surface, marks.Turned ? 90 : 0, rect);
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
    : TFileBase(std::move(path), printer, info),
      tif_(info),
      multi_(std::make_unique<TFreeMultiBitmap>()),
      headers_(std::make_unique<TFreeMultiBitmap>()) {
    // The library opens a file it cannot read as a TIFF without pages: that
    // is no TIFF either (it would print nothing and report success).
    if (!multi_->Open(path_, false, true) || multi_->PageCount() < 1) throw EJobFile("Could not load TIF file.");
    // The same pages once more, headers only: a page's size is known before
    // its pixels are decoded.
    if (!headers_->Open(path_, false, true, FIF_LOAD_NOPIXELS)) headers_.reset();
}

TFileWTIF::~TFileWTIF() = default;

int32_t TFileWTIF::PageCount() { return multi_->PageCount(); }

int32_t TFileWTIF::PrintPages(const std::vector<std::string>& pages) {
    const bool wasPrinting = printer_.GetPrinting();
    if (HasCustomSize()) customPaperSize_->ConvertTo(TCustomPaperSize::cpuInches);
    if (!wasPrinting) printer_.BeginDoc();
    size_t drawn = 0;
    try {
        for (size_t i = 0; i < pages.size(); ++i) {
            DrawPage(PageEntryValue(pages[i]));
            ++drawn;
            if (i + 1 < pages.size()) printer_.NewPage();
        }
    } catch (...) {
        // The pages drawn so far still go out; a document with none would
        // be a blank sheet nobody asked for.
        if (!wasPrinting) EndDocumentAfterFailure(printer_, drawn == 0);
        throw;
    }
    if (wasPrinting) return 0;
    // A pass without pages (manual duplex of one page) submits nothing.
    return pages.empty() ? printer_.Abort() : printer_.EndDoc();
}

void TFileWTIF::DrawPage(int pageNumber) {
    if (pageNumber >= 1 && headers_) {
        if (FIBITMAP* header = headers_->LockPage(pageNumber - 1)) {
            const uint64_t w = FreeImage_GetWidth(header), h = FreeImage_GetHeight(header);
            headers_->UnlockPage(header, false);
            CheckPictureSize(info_.FileName + " (page " + std::to_string(pageNumber) + ")", w, h);
        }
    }
    FIBITMAP* page = pageNumber >= 1 ? multi_->LockPage(pageNumber - 1) : nullptr;
    if (!page)
        throw EJobFile(info_.FileName + ": page " + std::to_string(pageNumber) + " of the TIFF file cannot be read");
    struct Unlock {
        TFreeMultiBitmap& multi;
        FIBITMAP* page;
        ~Unlock() { multi.UnlockPage(page, false); }
    } unlock{*multi_, page};
    CheckPictureSize(info_.FileName + " (page " + std::to_string(pageNumber) + ")", FreeImage_GetWidth(page),
                     FreeImage_GetHeight(page));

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

    SurfaceRef picture{ToCairoImage(page, tif_.Grayscale)};
    DrawPicture(printer_, picture.surface, angle, {x, y, x + outW, y + outH});
}

}  // namespace tavrel
