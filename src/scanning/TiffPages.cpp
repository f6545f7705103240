#include "scanning/detail/TiffPages.h"

#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrel {

using namespace freeimage;

namespace {

constexpr unsigned kMaxThreads = 8;
// Runs of strips per thread: enough that a thread slowed by the machine's
// other work does not hold up the page, few enough that each scratch file's
// set-up stays small.
constexpr size_t kChunksPerThread = 4;

// A file in memory for libtiff, with the first error it reported.
template <class Bytes>
struct TMemoryTiff {
    Bytes bytes;
    uint64_t position = 0;
    std::string error;

    static tmsize_t Read(thandle_t h, void* buf, tmsize_t size) {
        auto& f = *static_cast<TMemoryTiff<Bytes>*>(h);
        if (size <= 0 || f.position >= f.bytes.size()) return 0;
        const size_t n = std::min<uint64_t>(static_cast<uint64_t>(size), f.bytes.size() - f.position);
        std::memcpy(buf, f.bytes.data() + f.position, n);
        f.position += n;
        return static_cast<tmsize_t>(n);
    }
    static tmsize_t Write(thandle_t h, void* buf, tmsize_t size) {
        auto& f = *static_cast<TMemoryTiff<Bytes>*>(h);
        if (size <= 0) return 0;
        const uint64_t end = f.position + static_cast<uint64_t>(size);
        // A gap libtiff leaves before an aligned block reads as zero, as in a file.
        try {
            if (end > f.bytes.size()) f.bytes.resize(end);
        } catch (const std::bad_alloc&) {
            return 0;  // libtiff reports the short write (no exception through C)
        }
        std::memcpy(f.bytes.data() + f.position, buf, static_cast<size_t>(size));
        f.position = end;
        return size;
    }
    static toff_t Seek(thandle_t h, toff_t offset, int whence) {
        auto& f = *static_cast<TMemoryTiff<Bytes>*>(h);
        const uint64_t base = whence == SEEK_CUR ? f.position : whence == SEEK_END ? f.bytes.size() : 0;
        f.position = base + offset;
        return f.position;
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t h) { return static_cast<TMemoryTiff<Bytes>*>(h)->bytes.size(); }
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}
    static int OnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
        auto& f = *static_cast<TMemoryTiff<Bytes>*>(user);
        if (f.error.empty()) {
            char text[256];
            std::vsnprintf(text, sizeof text, fmt, ap);
            try {
                f.error = std::string(module ? module : "libtiff") + ": " + text;
            } catch (const std::bad_alloc&) {
            }
        }
        return 1;
    }
    static int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

using TDocumentFile = TMemoryTiff<std::vector<uint8_t>>;
using TScratchFile = TMemoryTiff<TMappedBytes>;

[[noreturn]] void RaiseTiff(const std::string& error, const char* what) {
    throw EScanConversion(std::string("TIFF ") + what + (error.empty() ? "" : ": " + error));
}
template <class Bytes>
[[noreturn]] void Raise(const TMemoryTiff<Bytes>& file, const char* what) {
    RaiseTiff(file.error, what);
}

// A libtiff handle writing into a memory file; its messages go to the file,
// not to the helper's error output.
template <class Bytes>
class TTiffHandle {
public:
    using TFile = TMemoryTiff<Bytes>;
    explicit TTiffHandle(TFile& file) : file_(file) {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) throw EScanConversion("TIFF writer cannot start");
        TIFFOpenOptionsSetErrorHandlerExtR(options, &TFile::OnError, &file);
        TIFFOpenOptionsSetWarningHandlerExtR(options, &TFile::OnWarning, &file);
        tif_ = TIFFClientOpenExt("", "w", &file, &TFile::Read, &TFile::Write, &TFile::Seek, &TFile::Close, &TFile::Size,
                                 &TFile::Map, &TFile::Unmap, options);
        TIFFOpenOptionsFree(options);
        if (!tif_) Raise(file, "writer cannot start");
    }
    ~TTiffHandle() {
        if (tif_) TIFFClose(tif_);
    }
    TTiffHandle(const TTiffHandle&) = delete;
    TTiffHandle& operator=(const TTiffHandle&) = delete;

    TIFF* get() const { return tif_; }
    // Writes what is left (a single image's directory) and ends the file.
    void Close() {
        TIFFClose(std::exchange(tif_, nullptr));
        if (!file_.error.empty()) Raise(file_, "cannot be written");
    }

private:
    TFile& file_;
    TIFF* tif_ = nullptr;
};

// The tags the library's save sets before the rows, in its order; the
// rows per strip are the library's default for the page.
void SetLibraryImageFields(TIFF* tif, uint32_t width, uint32_t height, uint16_t samples) {
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    // Asked before the compression is set, as the library does: a codec may
    // have a default of its own.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, static_cast<uint32_t>(-1)));
}

void SetLibraryCompression(TIFF* tif) {
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
}

// The resolution as the library writes it: whole dots per inch.
double LibraryResolution(unsigned dotsPerMetre) {
    return static_cast<double>(static_cast<unsigned long>(0.5 + 0.0254 * dotsPerMetre));
}

uint32_t LibraryRowsPerStrip(uint32_t width, uint32_t height, uint16_t samples) {
    TScratchFile file;
    TTiffHandle t(file);
    SetLibraryImageFields(t.get(), width, height, samples);
    uint32_t rows = 0;
    TIFFGetField(t.get(), TIFFTAG_ROWSPERSTRIP, &rows);
    return rows;
}

unsigned ThreadCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, kMaxThreads);
}

// Calls work(i) for i below count on up to threads threads, the caller's
// among them; the first exception is raised again once all have ended.
template <class F>
void ForEachOnThreads(size_t count, unsigned threads, F work) {
    if (count == 0) return;
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto run = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failureLock);
                if (!failure) failure = std::current_exception();
                next = count;
            }
        }
    };
    std::vector<std::thread> pool;
    const size_t helpers = std::min<size_t>(threads, count) - 1;
    try {
        for (size_t i = 0; i < helpers; ++i) pool.emplace_back(run);
    } catch (const std::system_error&) {
        // Fewer threads than hoped for: the ones there do the work.
    }
    run();
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

TMappedBytes::~TMappedBytes() {
    if (data_) ::munmap(data_, capacity_);
}

TMappedBytes::TMappedBytes(TMappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TMappedBytes& TMappedBytes::operator=(TMappedBytes&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void TMappedBytes::reserve(size_t bytes) {
    if (bytes <= capacity_) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t capacity = (bytes + page - 1) / page * page;
    // A new mapping and a copy rather than mremap: the thread sanitizer does
    // not follow a moved mapping, and takes the address another thread's
    // buffer moved away from for memory both share.  Capacity doubles, so
    // each byte is copied about once.
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (data_) {
        std::memcpy(p, data_, size_);
        ::munmap(data_, capacity_);
    }
    data_ = static_cast<uint8_t*>(p);
    capacity_ = capacity;
}

void TMappedBytes::resize(size_t bytes) {
    if (bytes <= size_) return;
    if (bytes > capacity_) reserve(std::max(bytes, capacity_ * 2));
    size_ = bytes;
}

bool TiffEncodableAsLibrary(const TFreeBitmap& page, int flags) {
    if (flags != kTiffLibraryDefault && flags != kTiffLibraryLzw) return false;
    if (!page.IsValid() || page.ImageType() != FIT_BITMAP) return false;
    FIBITMAP* dib = page.Handle();
    try {
        if (page.Bpp() == 8) {
            // The library writes 8-bit pages as grey only with this palette.
            const BYTE* palette = FreeImage_GetPalette(dib);
            if (!palette) return false;
            for (int i = 0; i < 256; ++i, palette += 4)
                if (palette[0] != i || palette[1] != i || palette[2] != i) return false;
            if (FreeImage_IsTransparent(dib)) return false;
        } else if (page.Bpp() != 24) {
            return false;
        }
        const FIICCPROFILE* icc = FreeImage_GetICCProfile(dib);
        if (icc && icc->size && icc->data) return false;
        if (FreeImage_GetThumbnail(dib)) return false;
        for (FREE_IMAGE_MDMODEL model = 0; model <= FIMD_LAST; ++model)
            if (FreeImage_GetMetadataCount(model, dib)) return false;
    } catch (const EFreeImage&) {
        return false;  // a library without these functions: its own save
    }
    return true;
}

TEncodedTiffPage EncodeTiffPage(const TFreeBitmap& page) {
    TEncodedTiffPage out;
    out.width = page.Width();
    out.height = page.Height();
    out.samples = page.Bpp() == 24 ? 3 : 1;
    out.dotsPerMetreX = FreeImage_GetDotsPerMeterX(page.Handle());
    out.dotsPerMetreY = FreeImage_GetDotsPerMeterY(page.Handle());
    out.rowsPerStrip = LibraryRowsPerStrip(out.width, out.height, out.samples);
    if (out.width == 0 || out.height == 0 || out.rowsPerStrip == 0) throw EScanConversion("TIFF page is empty");

    const uint32_t rps = out.rowsPerStrip;
    const size_t stripCount = (static_cast<size_t>(out.height) + rps - 1) / rps;
    const unsigned threads = ThreadCount();
    const size_t chunkCount = std::min(stripCount, threads * kChunksPerThread);
    const size_t stripsPerChunk = (stripCount + chunkCount - 1) / chunkCount;
    const size_t rowBytes = static_cast<size_t>(out.width) * out.samples;
    const uint8_t* bits = page.Bits();
    const size_t pitch = page.Pitch();
    const uint32_t height = out.height;

    std::vector<std::vector<TEncodedTiffPage::TStrip>> chunkStrips((stripCount + stripsPerChunk - 1) / stripsPerChunk);
    out.chunks.resize(chunkStrips.size());
    ForEachOnThreads(chunkStrips.size(), threads, [&](size_t c) {
        const size_t firstStrip = c * stripsPerChunk;
        const size_t strips = std::min(stripsPerChunk, stripCount - firstStrip);
        const uint32_t top = static_cast<uint32_t>(firstStrip * rps);
        const uint32_t rows = static_cast<uint32_t>(std::min<size_t>(strips * rps, height - top));
        TScratchFile file;
        // Room for a page that compresses to half its size; more comes when needed.
        file.bytes.reserve(rows * rowBytes / 2 + 4096);
        {
            TTiffHandle t(file);
            TIFF* tif = t.get();
            SetLibraryImageFields(tif, out.width, rows, out.samples);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
            SetLibraryCompression(tif);
            // libtiff differences the row in place: each goes through a copy,
            // red first as TIFF has it (the bitmap keeps blue first).
            std::vector<uint8_t> row(rowBytes);
            for (uint32_t y = 0; y < rows; ++y) {
                const uint8_t* src = bits + static_cast<size_t>(height - 1 - top - y) * pitch;
                if (out.samples == 3) {
                    uint8_t* dst = row.data();
                    for (uint32_t x = 0; x < out.width; ++x, src += 3, dst += 3) {
                        dst[0] = src[2];
                        dst[1] = src[1];
                        dst[2] = src[0];
                    }
                } else {
                    std::memcpy(row.data(), src, rowBytes);
                }
                if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) Raise(file, "strip cannot be compressed");
            }
            if (!TIFFFlushData(tif)) Raise(file, "strip cannot be compressed");
            std::vector<TEncodedTiffPage::TStrip>& mine = chunkStrips[c];
            for (uint32_t s = 0; s < strips; ++s) {
                const uint64_t offset = TIFFGetStrileOffset(tif, s);
                const uint64_t size = TIFFGetStrileByteCount(tif, s);
                if (offset == 0 || offset + size > file.bytes.size()) Raise(file, "strip cannot be compressed");
                mine.push_back({c, static_cast<size_t>(offset), static_cast<size_t>(size)});
            }
            t.Close();
        }
        out.chunks[c] = std::move(file.bytes);
    });
    out.strips.reserve(stripCount);
    for (const auto& strips : chunkStrips) out.strips.insert(out.strips.end(), strips.begin(), strips.end());
    return out;
}

TImageBytes WriteTiff(std::vector<TEncodedTiffPage> pages, bool multiPage) {
    if (pages.empty()) return {};
    TDocumentFile file;
    size_t expected = 4096;
    for (const TEncodedTiffPage& page : pages) {
        expected += 512 + 16 * page.strips.size();
        for (const auto& strip : page.strips) expected += strip.size;
    }
    file.bytes.reserve(expected);
    TTiffHandle t(file);
    TIFF* tif = t.get();
    for (size_t p = 0; p < pages.size(); ++p) {
        TEncodedTiffPage& page = pages[p];
        SetLibraryImageFields(tif, page.width, page.height, page.samples);
        uint32_t rows = 0;
        TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        if (rows != page.rowsPerStrip) throw EScanConversion("TIFF strips do not match the page");
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, LibraryResolution(page.dotsPerMetreX));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, LibraryResolution(page.dotsPerMetreY));
        if (multiPage) {
            char name[20];
            std::snprintf(name, sizeof name, "Page %d", static_cast<int>(p));
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, static_cast<uint32_t>(FILETYPE_PAGE));
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(p), static_cast<uint16_t>(0));
            TIFFSetField(tif, TIFFTAG_PAGENAME, name);
        } else {
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, static_cast<uint32_t>(0));
        }
        SetLibraryCompression(tif);
        for (size_t s = 0; s < page.strips.size(); ++s) {
            const auto& strip = page.strips[s];
            auto* data = const_cast<uint8_t*>(page.chunks[strip.chunk].data() + strip.offset);
            if (TIFFWriteRawStrip(tif, static_cast<uint32_t>(s), data, static_cast<tmsize_t>(strip.size)) < 0)
                Raise(file, "strip cannot be written");
        }
        // A document of many pages holds each one once: in the file or here.
        page.chunks.clear();
        page.strips.clear();
        if (multiPage && !TIFFWriteDirectory(tif)) Raise(file, "page cannot be written");
    }
    t.Close();
    return std::move(file.bytes);
}

}  // namespace tavrel
