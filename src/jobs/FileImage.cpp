#include "jobs/detail/FileImage.h"

#include <cairo.h>
#include <sys/mman.h>
#include <unistd.h>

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

// A picture ready to draw: cairo images of bands of its rows, top first,
// each Rows rows high but the last.  cairo writes each band on its own, so
// what it needs beside the picture while it writes is one band's worth.
struct TPicture {
    std::vector<cairo_surface_t*> Bands;
    int Width = 0;
    int Height = 0;
    int Rows = 0;
    TPicture() = default;
    TPicture(const TPicture&) = delete;
    TPicture& operator=(const TPicture&) = delete;
    ~TPicture() {
        for (cairo_surface_t* band : Bands) cairo_surface_destroy(band);
    }
    bool Empty() const { return Bands.empty(); }
};

// Rows of a band: about a megapixel.
int BandRows(int width) { return std::max(1, (1 << 20) / std::max(width, 1)); }

[[noreturn]] void NotDrawable() { throw EFreeImage("The picture could not be converted for drawing"); }

void CheckPictureSize(const std::string& fileName, uint64_t width, uint64_t height) {
    if (width * height <= limits::kMaxPicturePixels) return;
    throw EJobFile("Could not load the image file " + fileName + ": its " + std::to_string(width) + " x " +
                   std::to_string(height) + " pixels are more than the " + std::to_string(limits::kMaxPicturePixels) +
                   " a picture may have");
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

// Reads the rows of a library picture as cairo pixels (premultiplied
// ARGB): 16 bits a channel become 8, palettes are looked up, grey when
// asked.  Types it does not know are converted the library's own way first.
class TRowReader {
public:
    TRowReader(FIBITMAP* dib, bool grey) : dib_(dib), grey_(grey) {
        type_ = FreeImage_GetImageType(dib_);
        bpp_ = FreeImage_GetBPP(dib_);
        const bool known = (type_ == FIT_BITMAP &&
                            (bpp_ == 1 || bpp_ == 4 || bpp_ == 8 || bpp_ == 16 || bpp_ == 24 || bpp_ == 32)) ||
                           type_ == FIT_UINT16 || type_ == FIT_RGB16 || type_ == FIT_RGBA16;
        if (!known) {
            // Floating point, complex ...: through 24 bits.
            converted_ = TFreeBitmap(FreeImage_ConvertTo24Bits(dib_));
            if (!converted_.IsValid()) NotDrawable();
            dib_ = converted_.Handle();
            type_ = FIT_BITMAP;
            bpp_ = 24;
        }
        width_ = static_cast<int>(FreeImage_GetWidth(dib_));
        height_ = static_cast<int>(FreeImage_GetHeight(dib_));
        palette_ = bpp_ <= 8 && type_ == FIT_BITMAP ? FreeImage_GetPalette(dib_) : nullptr;
        if (type_ == FIT_BITMAP && bpp_ <= 8 && !palette_) NotDrawable();
        is565_ = type_ == FIT_BITMAP && bpp_ == 16 && FreeImage_GetRedMask(dib_) == 0xF800;
    }
    int Width() const { return width_; }
    int Height() const { return height_; }
    bool HasAlpha() const { return (type_ == FIT_BITMAP && bpp_ == 32) || type_ == FIT_RGBA16; }

    // Row y, counted from the top, into d (Width() pixels).
    void Read(int y, uint32_t* d) const {
        // The library keeps rows bottom-up.
        const BYTE* s = FreeImage_GetScanLine(dib_, height_ - 1 - y);
        const int width = width_;
        if (type_ == FIT_UINT16) {
            const uint16_t* w = reinterpret_cast<const uint16_t*>(s);
            for (int x = 0; x < width; ++x) {
                const uint32_t v = w[x] >> 8;
                d[x] = Pixel(v, v, v, 255, false);
            }
        } else if (type_ == FIT_RGB16 || type_ == FIT_RGBA16) {
            const int n = type_ == FIT_RGB16 ? 3 : 4;
            const uint16_t* w = reinterpret_cast<const uint16_t*>(s);
            for (int x = 0; x < width; ++x, w += n)
                d[x] = Pixel(w[0] >> 8, w[1] >> 8, w[2] >> 8, n == 4 ? w[3] >> 8 : 255, grey_);
        } else if (bpp_ == 24 || bpp_ == 32) {
            const int n = static_cast<int>(bpp_ / 8);
            for (int x = 0; x < width; ++x, s += n) d[x] = Pixel(s[2], s[1], s[0], n == 4 ? s[3] : 255, grey_);
        } else if (bpp_ == 16) {
            const uint16_t* w = reinterpret_cast<const uint16_t*>(s);
            for (int x = 0; x < width; ++x) {
                const uint32_t v = w[x];
                const uint32_t r = is565_ ? ((v >> 11) & 31) * 255 / 31 : ((v >> 10) & 31) * 255 / 31;
                const uint32_t g = is565_ ? ((v >> 5) & 63) * 255 / 63 : ((v >> 5) & 31) * 255 / 31;
                const uint32_t b = (v & 31) * 255 / 31;
                d[x] = Pixel(r, g, b, 255, grey_);
            }
        } else {
            const unsigned mask = (1u << bpp_) - 1;
            for (int x = 0; x < width; ++x) {
                const unsigned bit = static_cast<unsigned>(x) * bpp_;
                const BYTE* entry = palette_ + 4 * ((s[bit / 8] >> (8 - bpp_ - bit % 8)) & mask);
                d[x] = Pixel(entry[2], entry[1], entry[0], 255, grey_);
            }
        }
    }

    // The rows above y (counted from the top, y included) are read and never
    // read again: their memory goes back to the system, so the decoded
    // picture shrinks while its drawable copy grows.  The picture's content
    // is lost: only for a picture that is thrown away afterwards.
    void Done(int y) {
        const BYTE* bits = FreeImage_GetBits(dib_);
        const size_t pitch = FreeImage_GetPitch(dib_);
        if (!bits || pitch == 0) return;
        // Row y from the top is stored at height - 1 - y: what lies from there
        // to the end of the pixels is done.
        const uintptr_t from = reinterpret_cast<uintptr_t>(bits) + (height_ - 1 - static_cast<size_t>(y)) * pitch;
        const uintptr_t end = reinterpret_cast<uintptr_t>(bits) + static_cast<size_t>(height_) * pitch;
        const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const uintptr_t first = (from + page - 1) / page * page;
        const uintptr_t last = std::min(end / page * page, released_ ? released_ : end / page * page);
        // A few megabytes at a time.
        if (last <= first || last - first < (uintptr_t{4} << 20)) return;
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
        released_ = first;
    }

private:
    FIBITMAP* dib_;
    bool grey_;
    uintptr_t released_ = 0;  // the lowest address given back so far
    TFreeBitmap converted_;
    FREE_IMAGE_TYPE type_ = FIT_BITMAP;
    unsigned bpp_ = 0;
    int width_ = 0;
    int height_ = 0;
    const BYTE* palette_ = nullptr;
    bool is565_ = false;
};

// Reduces the picture to outW x outH pixels, each the average of the pixels
// it covers (premultiplied channels averaged alike), one pass over the rows.
template <typename Sum, typename OutRow>
void Reduce(TRowReader& rows, int outW, int outH, OutRow outRow) {
    const int width = rows.Width();
    const int height = rows.Height();
    // The output column of every source column, and the first source row of
    // every output row.
    std::vector<int> column(static_cast<size_t>(width));
    std::vector<int> columnStart(static_cast<size_t>(outW) + 1), rowStart(static_cast<size_t>(outH) + 1);
    for (int i = 0; i <= outW; ++i) columnStart[i] = static_cast<int>(int64_t{i} * width / outW);
    for (int i = 0; i <= outH; ++i) rowStart[i] = static_cast<int>(int64_t{i} * height / outH);
    for (int ox = 0; ox < outW; ++ox)
        for (int x = columnStart[ox]; x < columnStart[ox + 1]; ++x) column[x] = ox;

    std::vector<uint32_t> line(static_cast<size_t>(width));
    std::vector<Sum> sum(static_cast<size_t>(outW) * 4);
    for (int oy = 0; oy < outH; ++oy) {
        std::fill(sum.begin(), sum.end(), 0);
        for (int y = rowStart[oy]; y < rowStart[oy + 1]; ++y) {
            rows.Read(y, line.data());
            rows.Done(y);
            for (int x = 0; x < width; ++x) {
                const uint32_t p = line[x];
                Sum* acc = &sum[static_cast<size_t>(column[x]) * 4];
                acc[0] += p >> 24;
                acc[1] += (p >> 16) & 0xFF;
                acc[2] += (p >> 8) & 0xFF;
                acc[3] += p & 0xFF;
            }
        }
        uint32_t* out = outRow(oy);
        const Sum rowsCovered = static_cast<Sum>(rowStart[oy + 1] - rowStart[oy]);
        for (int ox = 0; ox < outW; ++ox) {
            const Sum n = rowsCovered * static_cast<Sum>(columnStart[ox + 1] - columnStart[ox]);
            const Sum* acc = &sum[static_cast<size_t>(ox) * 4];
            auto average = [n](Sum v) { return static_cast<uint32_t>((v + n / 2) / n); };
            out[ox] = average(acc[0]) << 24 | average(acc[1]) << 16 | average(acc[2]) << 8 | average(acc[3]);
        }
    }
}

// The library's picture as cairo images of at most maxW x maxH pixels,
// converted row by row from the decoded pixels.  A picture with more pixels
// than the dots it is printed on is reduced to those dots (each an average
// of the pixels it covers) on the way: the printer cannot show more, and the
// document, the memory and the time to write it shrink with it.
// The decoded picture is used up on the way (see TRowReader::Done): the
// caller throws it away afterwards.
void ToCairoImage(FIBITMAP* dib, bool grey, int maxW, int maxH, TPicture& picture) {
    TRowReader rows(dib, grey);
    const int width = rows.Width();
    const int height = rows.Height();
    const int outW = std::clamp(maxW, 1, width);
    const int outH = std::clamp(maxH, 1, height);
    picture.Width = outW;
    picture.Height = outH;
    picture.Rows = BandRows(outW);
    std::vector<unsigned char*> data;
    std::ptrdiff_t stride = 0;
    for (int top = 0; top < outH; top += picture.Rows) {
        cairo_surface_t* band = cairo_image_surface_create(rows.HasAlpha() ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
                                                           outW, std::min(picture.Rows, outH - top));
        picture.Bands.push_back(band);
        if (cairo_surface_status(band) != CAIRO_STATUS_SUCCESS)
            throw EFreeImage("The picture of " + std::to_string(outW) + " x " + std::to_string(outH) +
                             " pixels cannot be drawn");
        cairo_surface_flush(band);
        data.push_back(cairo_image_surface_get_data(band));
        stride = cairo_image_surface_get_stride(band);
    }
    const int bandRows = picture.Rows;
    auto outRow = [&](int y) { return reinterpret_cast<uint32_t*>(data[y / bandRows] + (y % bandRows) * stride); };

    if (outW == width && outH == height) {
        for (int y = 0; y < height; ++y) {
            rows.Read(y, outRow(y));
            rows.Done(y);
        }
    } else {
        // Sums of 8-bit channels: 32 bits hold a box of up to 2^24 pixels.
        const int64_t box = (int64_t{width} / outW + 1) * (int64_t{height} / outH + 1);
        if (box <= (int64_t{1} << 24))
            Reduce<uint32_t>(rows, outW, outH, outRow);
        else
            Reduce<uint64_t>(rows, outW, outH, outRow);
    }
    for (cairo_surface_t* band : picture.Bands) cairo_surface_mark_dirty(band);
}

// The pixels a picture needs for a rectangle of dest's size once turned by
// angle: its own size, or fewer where it is printed on fewer dots.
std::pair<int, int> PixelsFor(const TRect32& dest, double angle) {
    const bool across = (static_cast<int>(std::lround(angle / 90)) % 2) != 0;
    const int dotsW = std::abs(dest.Width()), dotsH = std::abs(dest.Height());
    return across ? std::pair{dotsH, dotsW} : std::pair{dotsW, dotsH};
}

// A JPEG file the way the printer's document can carry it unchanged: a
// stand-in image of the file's size whose pixels are never touched (cairo
// writes the file's own data), so nothing is decoded and the memory of the
// stand-in is never used.
// True for a JPEG the document can carry as it is: baseline, extended or
// progressive, 8 bits, grey or colour, of the size its header gave.  Others
// (lossless, arithmetic, 12 bits, CMYK) are decoded: cairo would draw the
// stand-in's untouched pixels instead, a black box.
bool CarriedAsItIs(const std::vector<unsigned char>& jpeg, int width, int height) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF) return false;
        const unsigned marker = jpeg[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 10 > jpeg.size() || length < 8) return false;
            const unsigned precision = jpeg[at + 4];
            const int h = jpeg[at + 5] << 8 | jpeg[at + 6];
            const int w = jpeg[at + 7] << 8 | jpeg[at + 8];
            const unsigned components = jpeg[at + 9];
            return marker <= 0xC2 && precision == 8 && (components == 1 || components == 3) && w == width &&
                   h == height;
        }
        if (marker == 0xDA || marker == 0xD9) return false;  // image data before any frame
        at += 2 + length;
    }
    return false;
}

bool JpegPassThrough(const std::string& path, int width, int height, TPicture& picture) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return false;
    in.seekg(0);
    auto* bytes = new std::vector<unsigned char>(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes->data()), size) || !CarriedAsItIs(*bytes, width, height)) {
        delete bytes;
        return false;
    }
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        delete bytes;
        return false;
    }
    if (cairo_surface_set_mime_data(
            image, CAIRO_MIME_TYPE_JPEG, bytes->data(), bytes->size(),
            [](void* data) { delete static_cast<std::vector<unsigned char>*>(data); }, bytes) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        delete bytes;
        return false;
    }
    picture.Bands.push_back(image);
    picture.Width = width;
    picture.Height = height;
    picture.Rows = height;
    return true;
}

// Draws the picture turned counter-clockwise by angle (0, 90, 180 or 270)
// into the rectangle, which it fills.  The canvas holds the picture until
// the page is written.
void DrawPicture(TPrinter& printer, const TPicture& picture, double angle, const TRect32& dest) {
    const int w = picture.Width;
    const int h = picture.Height;
    const int quarter = (static_cast<int>(std::lround(angle / 90)) % 4 + 4) % 4;
    const bool across = quarter % 2 == 1;
    const double turnedW = across ? h : w;
    const double turnedH = across ? w : h;
    if (dest.Width() == 0 || dest.Height() == 0 || picture.Empty()) return;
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
        case 1:
            cairo_matrix_init(&turn, 0, -1, 1, 0, 0, w);
            break;  // 90: the top edge goes left
        case 2:
            cairo_matrix_init(&turn, -1, 0, 0, -1, w, h);
            break;
        case 3:
            cairo_matrix_init(&turn, 0, 1, -1, 0, h, 0);
            break;  // 270: the top edge goes right
        default:
            cairo_matrix_init_identity(&turn);
            break;
    }
    cairo_transform(cr, &turn);
    // Dots are device pixels: a picture enlarged onto them keeps its hard
    // pixel edges (barcodes, label art); a reduced one is smoothed.  No
    // padding at the edges: the document then carries the picture as it is.
    const bool enlarged = std::abs(dest.Width()) >= turnedW && std::abs(dest.Height()) >= turnedH;
    for (size_t i = 0; i < picture.Bands.size(); ++i) {
        const int top = static_cast<int>(i) * picture.Rows;
        cairo_surface_t* band = picture.Bands[i];
        cairo_save(cr);
        cairo_rectangle(cr, 0, top, w, cairo_image_surface_get_height(band));
        cairo_clip(cr);
        cairo_set_source_surface(cr, band, 0, top);
        cairo_pattern_set_filter(cairo_get_source(cr), enlarged ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_restore(cr);
        canvas.HoldForPage(band);
    }
    cairo_restore(cr);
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

    TPicture picture;
    TFreeBitmap image;
    double dpiX = 0, dpiY = 0;
    int pictureW = 0, pictureH = 0;
    if (haveHeader && TFreeBitmap::FileFormat(path_) == FIF_JPEG) {
        JpegPassThrough(path_, static_cast<int>(header.Width()), static_cast<int>(header.Height()), picture);
        dpiX = header.HorizontalDpi();
        dpiY = header.VerticalDpi();
        pictureW = static_cast<int>(header.Width());
        pictureH = static_cast<int>(header.Height());
    }
    if (picture.Empty()) {
        if (!image.Load(path_)) throw EJobFile("Could not load the image file " + info_.FileName);
        // A format whose header cannot be read alone is checked once decoded.
        CheckPictureSize(info_.FileName, image.Width(), image.Height());
        dpiX = image.HorizontalDpi();
        dpiY = image.VerticalDpi();
        pictureW = static_cast<int>(image.Width());
        pictureH = static_cast<int>(image.Height());
    }

    const int xdpi = XDpiOf(printer_);
    const int ydpi = YDpiOf(printer_);
    const TImagePlacement marks = ReadPlacementMarkers(BaseName(path_), xdpi, ydpi);
    const int drawableW = marks.Turned ? pictureH : pictureW;
    const int drawableH = marks.Turned ? pictureW : pictureH;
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
    const double angle = marks.Turned ? 90 : 0;
    if (picture.Empty()) {
        const auto [maxW, maxH] = PixelsFor(rect, angle);
        ToCairoImage(image.Handle(), false, maxW, maxH, picture);
        image.Clear();  // only the drawable picture stays
    }

    const bool wasPrinting = printer_.GetPrinting();
    printer_.SetRawMode(false);
    printer_.SetOrientation(TPrinterOrientation::poPortrait);
    if (!wasPrinting) printer_.BeginDoc();
    try {
        DrawPicture(printer_, picture, angle, rect);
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

    const TRect32 dest{x, y, x + outW, y + outH};
    const auto [maxW, maxH] = PixelsFor(dest, angle);
    TPicture picture;
    ToCairoImage(page, tif_.Grayscale, maxW, maxH, picture);
    DrawPicture(printer_, picture, angle, dest);
}

}  // namespace tavrel
