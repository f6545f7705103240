#include "devices/FreeImageBitmap.h"

#include <limits>
#include <utility>

namespace tavrel {

using namespace freeimage;

namespace {

double DotsPerMetreToDpi(unsigned dpm) { return dpm / 100.0 * 2.54; }

}  // namespace

// ---------------------------------------------------------------- memory IO

TFreeMemoryIO::TFreeMemoryIO() {
    LoadFreeImage();
    stream_ = FreeImage_OpenMemory(nullptr, 0);
    if (!stream_) throw EFreeImage("Unable to open an image memory stream");
}

TFreeMemoryIO::TFreeMemoryIO(const uint8_t* data, size_t size) {
    LoadFreeImage();
    if (size > std::numeric_limits<DWORD>::max()) throw EFreeImage("Image data too large");
    // The library only reads a stream opened over caller data.
    stream_ = FreeImage_OpenMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size));
    if (!stream_) throw EFreeImage("Unable to open an image memory stream");
}

TFreeMemoryIO::~TFreeMemoryIO() {
    if (stream_) FreeImage_CloseMemory(stream_);
}

FREE_IMAGE_FORMAT TFreeMemoryIO::FileType() const { return FreeImage_GetFileTypeFromMemory(stream_, 0); }

std::vector<uint8_t> TFreeMemoryIO::Bytes() const {
    BYTE* data = nullptr;
    DWORD size = 0;
    if (!FreeImage_AcquireMemory(stream_, &data, &size) || !data) return {};
    return std::vector<uint8_t>(data, data + size);
}

// ------------------------------------------------------------------ bitmap

TFreeBitmap::TFreeBitmap() { LoadFreeImage(); }

TFreeBitmap::TFreeBitmap(FIBITMAP* dib) : dib_(dib) { LoadFreeImage(); }

TFreeBitmap::~TFreeBitmap() { Clear(); }

TFreeBitmap::TFreeBitmap(TFreeBitmap&& other) noexcept : dib_(std::exchange(other.dib_, nullptr)) {}

TFreeBitmap& TFreeBitmap::operator=(TFreeBitmap&& other) noexcept {
    if (this != &other) {
        Clear();
        dib_ = std::exchange(other.dib_, nullptr);
    }
    return *this;
}

void TFreeBitmap::Clear() {
    if (dib_) FreeImage_Unload(dib_);
    dib_ = nullptr;
}

FIBITMAP* TFreeBitmap::Release() { return std::exchange(dib_, nullptr); }

bool TFreeBitmap::Replace(FIBITMAP* dib) {
    if (!dib) return false;
    Clear();
    dib_ = dib;
    return true;
}

FREE_IMAGE_FORMAT TFreeBitmap::FileFormat(const std::string& path) {
    LoadFreeImage();
    FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(path.c_str(), 0);
    if (fif == FIF_UNKNOWN) fif = FreeImage_GetFIFFromFilename(path.c_str());
    return fif;
}

FREE_IMAGE_FORMAT TFreeBitmap::FormatFromName(const std::string& fileName) {
    LoadFreeImage();
    return FreeImage_GetFIFFromFilename(fileName.c_str());
}

bool TFreeBitmap::CanLoad(const std::string& path) const {
    FREE_IMAGE_FORMAT fif = FileFormat(path);
    return fif != FIF_UNKNOWN && FreeImage_FIFSupportsReading(fif);
}

bool TFreeBitmap::CanLoadByName(const std::string& fileName) const {
    FREE_IMAGE_FORMAT fif = FormatFromName(fileName);
    return fif != FIF_UNKNOWN && FreeImage_FIFSupportsReading(fif);
}

bool TFreeBitmap::Load(const std::string& path, int flags) {
    FREE_IMAGE_FORMAT fif = FileFormat(path);
    if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif)) return false;
    return Replace(FreeImage_Load(fif, path.c_str(), flags));
}

bool TFreeBitmap::LoadFromMemory(TFreeMemoryIO& stream, int flags) {
    FREE_IMAGE_FORMAT fif = stream.FileType();
    if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif)) return false;
    return Replace(FreeImage_LoadFromMemory(fif, stream.Handle(), flags));
}

bool TFreeBitmap::LoadFromBytes(const uint8_t* data, size_t size, int flags) {
    TFreeMemoryIO stream(data, size);
    return LoadFromMemory(stream, flags);
}

bool TFreeBitmap::SaveToMemory(FREE_IMAGE_FORMAT fif, TFreeMemoryIO& stream, int flags) const {
    if (!dib_) return false;
    return FreeImage_SaveToMemory(fif, dib_, stream.Handle(), flags) != 0;
}

std::vector<uint8_t> TFreeBitmap::SaveToBytes(FREE_IMAGE_FORMAT fif, int flags) const {
    TFreeMemoryIO stream;
    if (!SaveToMemory(fif, stream, flags)) return {};
    return stream.Bytes();
}

bool TFreeBitmap::Save(FREE_IMAGE_FORMAT fif, const std::string& path, int flags) const {
    if (!dib_) return false;
    return FreeImage_Save(fif, dib_, path.c_str(), flags) != 0;
}

unsigned TFreeBitmap::Width() const { return dib_ ? FreeImage_GetWidth(dib_) : 0; }
unsigned TFreeBitmap::Height() const { return dib_ ? FreeImage_GetHeight(dib_) : 0; }
unsigned TFreeBitmap::Bpp() const { return dib_ ? FreeImage_GetBPP(dib_) : 0; }
FREE_IMAGE_TYPE TFreeBitmap::ImageType() const { return dib_ ? FreeImage_GetImageType(dib_) : 0; }

double TFreeBitmap::HorizontalDpi() const {
    return dib_ ? DotsPerMetreToDpi(FreeImage_GetDotsPerMeterX(dib_)) : 0.0;
}

double TFreeBitmap::VerticalDpi() const {
    return dib_ ? DotsPerMetreToDpi(FreeImage_GetDotsPerMeterY(dib_)) : 0.0;
}

void TFreeBitmap::SetDpi(double dpi) {
    if (!dib_ || dpi <= 0) return;
    const auto dpm = static_cast<unsigned>(dpi / 2.54 * 100.0 + 0.5);
    FreeImage_SetDotsPerMeterX(dib_, dpm);
    FreeImage_SetDotsPerMeterY(dib_, dpm);
}

bool TFreeBitmap::Rotate(double angle) { return dib_ && Replace(FreeImage_Rotate(dib_, angle, nullptr)); }

bool TFreeBitmap::Threshold(uint8_t level) { return dib_ && Replace(FreeImage_Threshold(dib_, level)); }

bool TFreeBitmap::Dither(FREE_IMAGE_DITHER algorithm) {
    if (algorithm < 0 || algorithm > FID_LAST) return false;
    return dib_ && Replace(FreeImage_Dither(dib_, algorithm));
}

bool TFreeBitmap::ConvertToGreyscale() { return dib_ && Replace(FreeImage_ConvertToGreyscale(dib_)); }
bool TFreeBitmap::ConvertTo8Bits() { return dib_ && Replace(FreeImage_ConvertTo8Bits(dib_)); }
bool TFreeBitmap::ConvertTo24Bits() { return dib_ && Replace(FreeImage_ConvertTo24Bits(dib_)); }
const uint8_t* TFreeBitmap::Bits() const { return dib_ ? FreeImage_GetBits(dib_) : nullptr; }
bool TFreeBitmap::Allocate(FREE_IMAGE_TYPE type, int width, int height, int bpp) {
    // Colour masks of 24-bit pixels stored blue, green, red (this byte order).
    constexpr unsigned kRed = 0x00FF0000, kGreen = 0x0000FF00, kBlue = 0x000000FF;
    if (!Replace(type == FIT_BITMAP ? FreeImage_Allocate(width, height, bpp, kRed, kGreen, kBlue)
                                    : FreeImage_AllocateT(type, width, height, bpp, 0, 0, 0)))
        return false;
    // The library leaves a new palette black: make it a grey ramp.
    if (type == FIT_BITMAP && bpp <= 8) {
        BYTE* palette = FreeImage_GetPalette(dib_);
        const int colours = 1 << bpp;
        for (int i = 0; palette && i < colours; ++i) {
            const BYTE level = static_cast<BYTE>(i * 255 / (colours - 1));
            palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = level;
            palette[4 * i + 3] = 0;
        }
    }
    return true;
}
uint8_t* TFreeBitmap::ScanLine(int y) { return dib_ ? FreeImage_GetScanLine(dib_, y) : nullptr; }
unsigned TFreeBitmap::Pitch() const { return dib_ ? FreeImage_GetPitch(dib_) : 0; }

TFreeBitmap TFreeBitmap::Clone() const { return TFreeBitmap(dib_ ? FreeImage_Clone(dib_) : nullptr); }

// --------------------------------------------------------- multi-page bitmap

TFreeMultiBitmap::TFreeMultiBitmap() { LoadFreeImage(); }

TFreeMultiBitmap::~TFreeMultiBitmap() { Close(); }

bool TFreeMultiBitmap::Open(const std::string& path, bool createNew, bool readOnly, int flags) {
    FREE_IMAGE_FORMAT fif = createNew ? TFreeBitmap::FormatFromName(path) : TFreeBitmap::FileFormat(path);
    if (fif == FIF_UNKNOWN) return false;
    return Open(fif, path, createNew, readOnly, flags);
}

bool TFreeMultiBitmap::Open(FREE_IMAGE_FORMAT fif, const std::string& path, bool createNew, bool readOnly,
                            int flags) {
    Close();
    mdib_ = FreeImage_OpenMultiBitmap(fif, path.c_str(), createNew, readOnly, /*keep_cache_in_memory=*/0, flags);
    return mdib_ != nullptr;
}

bool TFreeMultiBitmap::LoadFromMemory(TFreeMemoryIO& stream, int flags) {
    Close();
    FREE_IMAGE_FORMAT fif = stream.FileType();
    if (fif == FIF_UNKNOWN) return false;
    mdib_ = FreeImage_LoadMultiBitmapFromMemory(fif, stream.Handle(), flags);
    return mdib_ != nullptr;
}

bool TFreeMultiBitmap::Close(int flags) {
    if (!mdib_) return true;
    FIMULTIBITMAP* m = std::exchange(mdib_, nullptr);
    return FreeImage_CloseMultiBitmap(m, flags) != 0;
}

int TFreeMultiBitmap::PageCount() const { return mdib_ ? FreeImage_GetPageCount(mdib_) : 0; }

FIBITMAP* TFreeMultiBitmap::LockPage(int index) { return mdib_ ? FreeImage_LockPage(mdib_, index) : nullptr; }

void TFreeMultiBitmap::UnlockPage(FIBITMAP* page, bool changed) {
    if (mdib_ && page) FreeImage_UnlockPage(mdib_, page, changed ? 1 : 0);
}

void TFreeMultiBitmap::AppendPage(const TFreeBitmap& page) {
    if (mdib_ && page.Handle()) FreeImage_AppendPage(mdib_, page.Handle());
}

bool TFreeMultiBitmap::SaveToMemory(FREE_IMAGE_FORMAT fif, TFreeMemoryIO& stream, int flags) const {
    if (!mdib_) return false;
    return FreeImage_SaveMultiBitmapToMemory(fif, mdib_, stream.Handle(), flags) != 0;
}

}  // namespace tavrel

// ---------------------------------------------------------- drawable bitmap

namespace tavrel {

namespace {

uint16_t Get16(const uint8_t* d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }
uint32_t Get32(const uint8_t* d, size_t at) {
    return static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 |
           static_cast<uint32_t>(d[at + 2]) << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

[[noreturn]] void NotDrawable() { throw EFreeImage("The picture could not be converted for drawing"); }

}  // namespace

TDrawableBitmap::TDrawableBitmap(FIBITMAP* source, double angle, bool grey) {
    if (!source) throw EFreeImage("There is no picture to draw");
    // Intermediate pictures; the source itself is never changed.
    TFreeBitmap made;
    FIBITMAP* current = source;
    if (grey) {
        FIBITMAP* g = FreeImage_ConvertToGreyscale(current);
        if (!g) NotDrawable();
        made = TFreeBitmap(g);
        current = g;
    }
    if (angle != 0) {
        FIBITMAP* r = FreeImage_Rotate(current, angle, nullptr);
        if (!r) NotDrawable();
        made = TFreeBitmap(r);
        current = r;
    }
    bmp_ = std::make_unique<TFreeMemoryIO>();
    if (!FreeImage_SaveToMemory(FIF_BMP, current, bmp_->Handle(), 0)) NotDrawable();
    BYTE* data = nullptr;
    DWORD size = 0;
    if (!FreeImage_AcquireMemory(bmp_->Handle(), &data, &size) || !data) NotDrawable();
    ReadBmp(data, size);
}

TDrawableBitmap::~TDrawableBitmap() = default;

void TDrawableBitmap::ReadBmp(const uint8_t* d, size_t n) {
    if (n < 54 || d[0] != 'B' || d[1] != 'M') NotDrawable();
    const uint32_t offBits = Get32(d, 10);
    const uint32_t dibSize = Get32(d, 14);
    const int32_t w = static_cast<int32_t>(Get32(d, 18));
    int32_t h = static_cast<int32_t>(Get32(d, 22));
    const unsigned bpp = Get16(d, 28);
    const uint32_t compression = Get32(d, 30);
    const uint32_t colorsUsed = Get32(d, 46);
    bottomUp_ = h > 0;
    if (h < 0) h = -h;
    if (w <= 0 || h <= 0 || dibSize < 40) NotDrawable();
    width_ = w;
    height_ = h;
    const std::ptrdiff_t rowBytes = (static_cast<std::ptrdiff_t>(w) * bpp + 31) / 32 * 4;
    if (offBits > n || static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(h) > n - offBits) NotDrawable();
    const uint8_t* rows = d + offBits;

    switch (bpp) {
        case 24:
        case 32:
            if (compression != 0 && compression != 3) NotDrawable();
            pixels_ = rows;
            stride_ = rowBytes;
            layout_ = bpp == 24 ? TLayout::BGR24 : TLayout::BGRA32;
            return;
        case 1:
        case 4:
        case 8: {
            if (compression != 0) NotDrawable();
            const size_t count = colorsUsed ? colorsUsed : (size_t{1} << bpp);
            const size_t paletteAt = 14 + size_t{dibSize};
            if (count > 256 || paletteAt + count * 4 > offBits) NotDrawable();
            const uint8_t* palette = d + paletteAt;
            bool greyPalette = true;
            for (size_t i = 0; i < count && greyPalette; ++i)
                greyPalette = palette[i * 4] == palette[i * 4 + 1] && palette[i * 4 + 1] == palette[i * 4 + 2];
            const int outBpp = greyPalette ? 1 : 3;
            stride_ = static_cast<std::ptrdiff_t>(w) * outBpp;
            expanded_.resize(static_cast<size_t>(stride_) * static_cast<size_t>(h));
            const unsigned mask = (1u << bpp) - 1;
            for (int y = 0; y < h; ++y) {
                const uint8_t* src = rows + y * rowBytes;
                uint8_t* dst = expanded_.data() + y * stride_;
                for (int x = 0; x < w; ++x) {
                    const unsigned bit = static_cast<unsigned>(x) * bpp;
                    size_t index = (src[bit / 8] >> (8 - bpp - bit % 8)) & mask;
                    if (index >= count) index = 0;
                    const uint8_t* entry = palette + index * 4;
                    if (greyPalette) {
                        dst[x] = entry[0];
                    } else {
                        dst[x * 3] = entry[0];
                        dst[x * 3 + 1] = entry[1];
                        dst[x * 3 + 2] = entry[2];
                    }
                }
            }
            pixels_ = expanded_.data();
            layout_ = greyPalette ? TLayout::Grey8 : TLayout::BGR24;
            return;
        }
        case 16: {
            // 5-6-5 when the red mask says so, else 5-5-5.
            bool is565 = false;
            if (compression == 3) {
                if (n < 58) NotDrawable();
                is565 = Get32(d, 14 + 40) == 0xF800;
            } else if (compression != 0) {
                NotDrawable();
            }
            stride_ = static_cast<std::ptrdiff_t>(w) * 3;
            expanded_.resize(static_cast<size_t>(stride_) * static_cast<size_t>(h));
            for (int y = 0; y < h; ++y) {
                const uint8_t* src = rows + y * rowBytes;
                uint8_t* dst = expanded_.data() + y * stride_;
                for (int x = 0; x < w; ++x) {
                    const unsigned v = Get16(src, static_cast<size_t>(x) * 2);
                    const unsigned r = is565 ? (v >> 11) & 31 : (v >> 10) & 31;
                    const unsigned g = is565 ? (v >> 5) & 63 : (v >> 5) & 31;
                    const unsigned b = v & 31;
                    dst[x * 3] = static_cast<uint8_t>(b * 255 / 31);
                    dst[x * 3 + 1] = static_cast<uint8_t>(is565 ? g * 255 / 63 : g * 255 / 31);
                    dst[x * 3 + 2] = static_cast<uint8_t>(r * 255 / 31);
                }
            }
            pixels_ = expanded_.data();
            layout_ = TLayout::BGR24;
            return;
        }
        default:
            NotDrawable();
    }
}

}  // namespace tavrel
