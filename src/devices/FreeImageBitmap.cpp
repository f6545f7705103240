/*
 * Reads, converts and writes images through FreeImage, keeping the handles it owns in objects that
 * free them. A load finds the format, asks whether the library can read it, and hands the decoded
 * image to Replace, which the conversions and Allocate use too: a null result leaves the earlier
 * image in place. TFreeMemoryIO carries bytes to and from both bitmap classes. The multi-page
 * class works differently: it closes its current document before it opens another, so a failed
 * open can leave it empty.
 */
#include "devices/FreeImageBitmap.h"

#include <limits>
#include <mutex>
#include <utility>

namespace tavrel {

using namespace freeimage;

namespace {

// FreeImage stores whole dots per metre, so a resolution seldom comes back exactly: 300 dpi is
// stored as 11811, and 11811 / 100 * 2.54 gives 299.9994. Compare results with a tolerance.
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
    // The library takes a 32-bit length. Without this test the cast below would cut a larger size
    // short: 4294967306 bytes would be opened as a stream of 10.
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
    // The pointer leads into the stream's memory and must not outlast it, so the bytes are copied
    // out. A failure and an empty stream both give an empty vector.
    if (!FreeImage_AcquireMemory(stream_, &data, &size) || !data) return {};
    return std::vector<uint8_t>(data, data + size);
}

// ------------------------------------------------------------------ bitmap

// An empty bitmap needs no library: a page encoded without it (a scan's
// JPEG) must not pay for loading it.  Whatever fills a bitmap loads it.
TFreeBitmap::TFreeBitmap() = default;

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

// The new image exists before the old one is unloaded, so a conversion can read from dib_ while it
// works. dib must not be the handle already held: Clear would free it and dib_ would point at
// freed memory. Success also invalidates pointers got earlier from Bits, ScanLine or Handle.
bool TFreeBitmap::Replace(FIBITMAP* dib) {
    if (!dib) return false;
    Clear();
    dib_ = dib;
    return true;
}

FREE_IMAGE_FORMAT TFreeBitmap::FileFormat(const std::string& path) {
    LoadFreeImage();
    FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(path.c_str(), 0);
    return fif == FIF_UNKNOWN ? FormatFromName(path) : fif;
}

FREE_IMAGE_FORMAT TFreeBitmap::FormatFromName(const std::string& fileName) {
    LoadFreeImage();
    // The library walks its extension lists with strtok, whose state is the
    // whole process's: two connections naming files at once would read
    // each other's freed copies.
    static std::mutex nameLock;
    // The lock covers only calls made here, so code that needs a format from a name must come
    // through this function and not call the library itself.
    std::lock_guard<std::mutex> lock(nameLock);
    return FreeImage_GetFIFFromFilename(fileName.c_str());
}

// True does not promise that Load succeeds: a missing scan.png still gets its format from the
// name, and only the load itself finds nothing to read.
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

bool TFreeBitmap::LoadHeader(const std::string& path) {
    FREE_IMAGE_FORMAT fif = FileFormat(path);
    if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif) || !FreeImage_FIFSupportsNoPixels(fif)) return false;
    // The bitmap then counts as valid and reports its size, but holds no pixels: Bits gives null
    // and the conversions fail until a full Load.
    return Replace(FreeImage_Load(fif, path.c_str(), FIF_LOAD_NOPIXELS));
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

double TFreeBitmap::HorizontalDpi() const { return dib_ ? DotsPerMetreToDpi(FreeImage_GetDotsPerMeterX(dib_)) : 0.0; }

double TFreeBitmap::VerticalDpi() const { return dib_ ? DotsPerMetreToDpi(FreeImage_GetDotsPerMeterY(dib_)) : 0.0; }

void TFreeBitmap::SetDpi(double dpi) {
    if (!dib_ || dpi <= 0) return;
    // The 0.5 rounds to the nearest whole number instead of cutting down: 96 dpi is 3779.53 dots
    // per metre, stored as 3780 and read back as 96.012.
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
    LoadFreeImage();
    if (!Replace(type == FIT_BITMAP ? FreeImage_Allocate(width, height, bpp, kRed, kGreen, kBlue)
                                    : FreeImage_AllocateT(type, width, height, bpp, 0, 0, 0)))
        return false;
    // The library leaves a new palette black: make it a grey ramp.
    if (type == FIT_BITMAP && bpp <= 8) {
        BYTE* palette = FreeImage_GetPalette(dib_);
        const int colours = 1 << bpp;
        for (int i = 0; palette && i < colours; ++i) {
            // Spreads the indexes evenly from 0 to 255: with 1 bit the levels are 0 and 255, with
            // 4 bits they rise by 17, and with 8 bits each level equals its index.
            const BYTE level = static_cast<BYTE>(i * 255 / (colours - 1));
            palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = level;
            palette[4 * i + 3] = 0;
        }
    }
    return true;
}
uint8_t* TFreeBitmap::ScanLine(int y) { return dib_ ? FreeImage_GetScanLine(dib_, y) : nullptr; }
// Rows are padded to a multiple of four bytes, so step by Pitch and not by the pixel width: five
// 24-bit pixels take 15 bytes but the pitch is 16.
unsigned TFreeBitmap::Pitch() const { return dib_ ? FreeImage_GetPitch(dib_) : 0; }

TFreeBitmap TFreeBitmap::Clone() const { return TFreeBitmap(dib_ ? FreeImage_Clone(dib_) : nullptr); }

// --------------------------------------------------------- multi-page bitmap

TFreeMultiBitmap::TFreeMultiBitmap() { LoadFreeImage(); }

// The result of Close is lost here; call Close directly where a failed write must be noticed.
TFreeMultiBitmap::~TFreeMultiBitmap() { Close(); }

bool TFreeMultiBitmap::Open(const std::string& path, bool createNew, bool readOnly, int flags) {
    // A file to be created may not exist yet, or may hold old content of another format, so only
    // its name counts.
    FREE_IMAGE_FORMAT fif = createNew ? TFreeBitmap::FormatFromName(path) : TFreeBitmap::FileFormat(path);
    if (fif == FIF_UNKNOWN) return false;
    return Open(fif, path, createNew, readOnly, flags);
}

bool TFreeMultiBitmap::Open(FREE_IMAGE_FORMAT fif, const std::string& path, bool createNew, bool readOnly, int flags) {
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
    // mdib_ is emptied before the call, so a failed close is reported once and the handle is not
    // closed twice.
    FIMULTIBITMAP* m = std::exchange(mdib_, nullptr);
    return FreeImage_CloseMultiBitmap(m, flags) != 0;
}

int TFreeMultiBitmap::PageCount() const { return mdib_ ? FreeImage_GetPageCount(mdib_) : 0; }

// The page still belongs to the document: give it back through UnlockPage and do not wrap it in a
// TFreeBitmap, which would unload it.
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
