// Owning wrappers over the image library's bitmaps, multi-page bitmaps and
// memory streams.  Making any of them loads the library first (a missing
// library raises out of the constructor), and each frees what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/FreeImage.h"

namespace tavrel {

// An in-memory stream of the library (for loading from and saving to bytes).
class TFreeMemoryIO {
public:
    // An empty stream that grows as the library writes to it.
    TFreeMemoryIO();
    // A read-only view of data; the bytes must outlive the stream.
    TFreeMemoryIO(const uint8_t* data, size_t size);
    ~TFreeMemoryIO();
    TFreeMemoryIO(const TFreeMemoryIO&) = delete;
    TFreeMemoryIO& operator=(const TFreeMemoryIO&) = delete;

    freeimage::FIMEMORY* Handle() const { return stream_; }
    // The format the content starts with (FIF_UNKNOWN when none).
    freeimage::FREE_IMAGE_FORMAT FileType() const;
    // A copy of the whole content.
    std::vector<uint8_t> Bytes() const;

private:
    freeimage::FIMEMORY* stream_ = nullptr;
};

class TFreeBitmap {
public:
    TFreeBitmap();
    // Takes ownership of a bitmap the library made.
    explicit TFreeBitmap(freeimage::FIBITMAP* dib);
    ~TFreeBitmap();
    TFreeBitmap(TFreeBitmap&& other) noexcept;
    TFreeBitmap& operator=(TFreeBitmap&& other) noexcept;
    TFreeBitmap(const TFreeBitmap&) = delete;
    TFreeBitmap& operator=(const TFreeBitmap&) = delete;

    // The format of a file: by its content when it can be opened, else by the
    // name's extension; FIF_UNKNOWN when neither tells.
    static freeimage::FREE_IMAGE_FORMAT FileFormat(const std::string& path);
    // The format the name's extension stands for, without opening anything.
    static freeimage::FREE_IMAGE_FORMAT FormatFromName(const std::string& fileName);
    // True when the library can read files of the format FileFormat finds.
    bool CanLoad(const std::string& path) const;
    // The same, judged by the name alone.
    bool CanLoadByName(const std::string& fileName) const;

    // Replaces the content; false when the library cannot read it.
    bool Load(const std::string& path, int flags = 0);
    // The file's header only (size, resolution, pixel type), no pixels; false
    // when the library cannot read the format or cannot read it without
    // decoding the pixels.
    bool LoadHeader(const std::string& path);
    bool LoadFromMemory(TFreeMemoryIO& stream, int flags = 0);
    bool LoadFromBytes(const uint8_t* data, size_t size, int flags = 0);
    bool SaveToMemory(freeimage::FREE_IMAGE_FORMAT fif, TFreeMemoryIO& stream, int flags = 0) const;
    // Empty bytes when the library cannot write the format.
    std::vector<uint8_t> SaveToBytes(freeimage::FREE_IMAGE_FORMAT fif, int flags = 0) const;
    bool Save(freeimage::FREE_IMAGE_FORMAT fif, const std::string& path, int flags = 0) const;

    bool IsValid() const { return dib_ != nullptr; }
    unsigned Width() const;
    unsigned Height() const;
    unsigned Bpp() const;
    freeimage::FREE_IMAGE_TYPE ImageType() const;
    // The image's own resolution (dots per metre / 100 * 2.54); 0 when unknown.
    double HorizontalDpi() const;
    double VerticalDpi() const;
    // Records a resolution (dots per inch) on both axes; nothing without an image.
    void SetDpi(double dpi);

    // In-place conversions; false (content unchanged) when the library fails.
    bool Rotate(double angle);
    bool Threshold(uint8_t level);
    // Only the library's own algorithms (0 to FID_LAST) are passed on: others
    // would crash inside it.
    bool Dither(freeimage::FREE_IMAGE_DITHER algorithm);
    bool ConvertToGreyscale();
    bool ConvertTo8Bits();
    bool ConvertTo24Bits();
    // A new image of the type (FIT_BITMAP with 1, 8 or 24 bits, FIT_UINT16,
    // FIT_RGB16); 8-bit and 1-bit ones get a grey palette (index 0 black).
    bool Allocate(freeimage::FREE_IMAGE_TYPE type, int width, int height, int bpp);
    // Row y counted from the bottom; null without an image.
    uint8_t* ScanLine(int y);
    // Rows bottom-up, Pitch() bytes apart (null/0 without an image).
    const uint8_t* Bits() const;
    unsigned Pitch() const;
    TFreeBitmap Clone() const;

    freeimage::FIBITMAP* Handle() const { return dib_; }
    // Gives up ownership.
    freeimage::FIBITMAP* Release();
    void Clear();

private:
    bool Replace(freeimage::FIBITMAP* dib);
    freeimage::FIBITMAP* dib_ = nullptr;
};

class TFreeMultiBitmap {
public:
    TFreeMultiBitmap();
    ~TFreeMultiBitmap();
    TFreeMultiBitmap(const TFreeMultiBitmap&) = delete;
    TFreeMultiBitmap& operator=(const TFreeMultiBitmap&) = delete;

    // Opens a multi-page file; its format from the content, else the name.
    bool Open(const std::string& path, bool createNew, bool readOnly, int flags = 0);
    bool Open(freeimage::FREE_IMAGE_FORMAT fif, const std::string& path, bool createNew, bool readOnly, int flags = 0);
    // The stream must outlive this object.
    bool LoadFromMemory(TFreeMemoryIO& stream, int flags = 0);
    // Closes (writing a file opened for writing); true when nothing failed.
    bool Close(int flags = 0);
    bool IsValid() const { return mdib_ != nullptr; }
    int PageCount() const;
    // A page, locked until UnlockPage; null when the library cannot give it.
    freeimage::FIBITMAP* LockPage(int index);
    void UnlockPage(freeimage::FIBITMAP* page, bool changed);
    void AppendPage(const TFreeBitmap& page);
    bool SaveToMemory(freeimage::FREE_IMAGE_FORMAT fif, TFreeMemoryIO& stream, int flags = 0) const;

    freeimage::FIMULTIBITMAP* Handle() const { return mdib_; }

private:
    freeimage::FIMULTIBITMAP* mdib_ = nullptr;
};

}  // namespace tavrel
