#include "scanning/detail/TiffPages.h"
#include "scanning/detail/PdfDeflate.h"
#include "scanning/detail/RowWork.h"
#include "scanning/detail/TiffLzw.h"

#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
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
// Rows read are coded in runs of strips of about this size, on at most
// kRowThreads threads; the reader waits rather than hold more than
// kAheadBytes of rows not coded yet.  LZW coding is what holds up a
// feeder's pages where the cores are there: six threads take a tenth
// less time than four for ten sheets, eight no less than six.
constexpr size_t kRunBytes = size_t(512) << 10;
// Runs near the page's end are shorter, each about a third of the rows
// that follow it (coding goes at about a third of the pace rows come)
// plus this much: the last rows are coded almost as they come, and little
// is left to code once the read ends.
constexpr size_t kLastRunBytes = size_t(64) << 10;
constexpr unsigned kRowThreads = 6;
constexpr size_t kAheadBytes = size_t(8) << 20;
// Mappings from this size up are asked for in huge pages.
constexpr size_t kHugeFrom = size_t(4) << 20;
// A page's lent strips leave the document in slices of this size.
constexpr size_t kSendSlice = size_t(4) << 20;

// A file in memory for libtiff, with the first error it reported.  Its
// bytes before base have been handed on (a document sent as it is
// written): bytes holds the rest, and libtiff may no longer touch them.
// Such a document borrows its page's strips rather than copy them (lending
// set while they are appended): they are the file's bytes from lentAt on,
// lentSize of them, in the spans lent, and after holds the bytes behind
// them.  libtiff writes a strip once and never reads it back; the spans
// must stay until they have been handed on.
template <class Bytes>
struct TMemoryTiff {
    Bytes bytes;
    uint64_t base = 0;
    uint64_t position = 0;
    std::string error;
    bool lending = false;
    std::vector<std::pair<const uint8_t*, size_t>> lent;
    uint64_t lentAt = 0;
    uint64_t lentSize = 0;
    Bytes after;

    uint64_t Behind() const { return lentAt + lentSize; }
    uint64_t End() const { return lentSize ? Behind() + after.size() : base + bytes.size(); }
    bool Gone(const char* what) {
        if (position >= base) return false;
        if (error.empty()) error = std::string(what) + " bytes already sent";
        return true;
    }
    // The bytes that hold position, and where they begin in the file; null
    // for size bytes from there that touch lent ones.
    Bytes* Holder(uint64_t size, uint64_t& origin, const char* what) {
        origin = base;
        if (lentSize == 0) return &bytes;
        if (position >= Behind()) {
            origin = Behind();
            return &after;
        }
        if (position + size <= lentAt) return &bytes;
        if (error.empty()) error = std::string(what) + " bytes lent by a page";
        return nullptr;
    }
    static tmsize_t Read(thandle_t h, void* buf, tmsize_t size) {
        auto& f = *static_cast<TMemoryTiff<Bytes>*>(h);
        if (size <= 0 || f.position >= f.End() || f.Gone("reads")) return 0;
        uint64_t origin = 0;
        // A read stops at the end of the bytes that hold its start.
        const Bytes* from = f.Holder(1, origin, "reads");
        if (!from) return 0;
        const size_t at = static_cast<size_t>(f.position - origin);
        const size_t n = std::min<uint64_t>(static_cast<uint64_t>(size), from->size() - at);
        std::memcpy(buf, from->data() + at, n);
        f.position += n;
        return static_cast<tmsize_t>(n);
    }
    static tmsize_t Write(thandle_t h, void* buf, tmsize_t size) {
        auto& f = *static_cast<TMemoryTiff<Bytes>*>(h);
        if (size <= 0 || f.Gone("changes")) return 0;
        const auto* data = static_cast<const uint8_t*>(buf);
        if (f.lending && f.position == f.End() && f.after.size() == 0) {
            if (f.lentSize == 0) f.lentAt = f.End();
            // A page's strips lie one after the other: one span for them.
            if (!f.lent.empty() && f.lent.back().first + f.lent.back().second == data)
                f.lent.back().second += static_cast<size_t>(size);
            else
                f.lent.emplace_back(data, static_cast<size_t>(size));
            f.lentSize += static_cast<uint64_t>(size);
            f.position += static_cast<uint64_t>(size);
            return size;
        }
        uint64_t origin = 0;
        Bytes* to = f.Holder(static_cast<uint64_t>(size), origin, "changes");
        if (!to) return 0;
        const size_t at = static_cast<size_t>(f.position - origin);
        const size_t end = at + static_cast<size_t>(size);
        try {
            if constexpr (requires { to->insert(to->end(), data, data + size); }) {
                // Strips are appended: copied once, not zeroed first.
                if (at == to->size()) {
                    to->insert(to->end(), data, data + size);
                    f.position += static_cast<uint64_t>(size);
                    return size;
                }
            }
            // A gap libtiff leaves before an aligned block reads as zero, as in a file.
            if (end > to->size()) to->resize(end);
        } catch (const std::bad_alloc&) {
            return 0;  // libtiff reports the short write (no exception through C)
        }
        std::memcpy(to->data() + at, data, static_cast<size_t>(size));
        f.position += static_cast<uint64_t>(size);
        return size;
    }
    static toff_t Seek(thandle_t h, toff_t offset, int whence) {
        auto& f = *static_cast<TMemoryTiff<Bytes>*>(h);
        const uint64_t from = whence == SEEK_CUR ? f.position : whence == SEEK_END ? f.End() : 0;
        f.position = from + offset;
        return f.position;
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t h) { return static_cast<TMemoryTiff<Bytes>*>(h)->End(); }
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

void SetLibraryCompression(TIFF* tif, bool compressed) {
    if (!compressed) {
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        return;
    }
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

unsigned ThreadCount() { return std::min(UsableCores(), kMaxThreads); }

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

// An uncompressed strip is its rows: the strips of rows top up to end,
// which lie in chunk from its start.
void AppendRowStrips(std::vector<TEncodedTiffPage::TStrip>& strips, size_t chunk, uint32_t top, uint32_t end,
                     uint32_t rps, size_t rowBytes) {
    for (uint32_t y = top; y < end; y += rps)
        strips.push_back({chunk, (y - top) * rowBytes, std::min(rps, end - y) * rowBytes});
}

// A page of rows as read, coded as the library saves it: all but its strips.
TEncodedTiffPage PageOfRows(unsigned width, unsigned height, unsigned samples, unsigned dotsPerMetre, bool compressed) {
    TEncodedTiffPage page;
    page.compressed = compressed;
    page.width = width;
    page.height = height;
    page.samples = static_cast<uint16_t>(samples);
    page.dotsPerMetreX = page.dotsPerMetreY = dotsPerMetre;
    page.rowsPerStrip = width && height ? LibraryRowsPerStrip(width, height, page.samples) : 1;
    return page;
}

// Codes the strips of rows top to end of a page with rows of rowBytes
// (strips of rps rows from row 0), whose rows rowOf copies (red first)
// into its argument, as libtiff's LZW with horizontal differencing codes
// them (lzw set) or as they are (none).  The code is made in scratch (kept
// from call to call: fresh memory costs more than the copy) and goes into
// bytes at its size; the strips are listed as parts of chunk.
template <class RowOf>
void EncodeStrips(const RowOf& rowOf, size_t rowBytes, unsigned samples, uint32_t rps, uint32_t top, uint32_t end,
                  size_t chunk, TLzwStripEncoder* lzw, std::vector<uint8_t>& scratch, TMappedBytes& bytes,
                  std::vector<TEncodedTiffPage::TStrip>& strips) {
    if (!lzw) {
        // An uncompressed strip is its rows.
        const size_t size = static_cast<size_t>(end - top) * rowBytes;
        bytes.reserve(size);
        bytes.resize(size);
        for (uint32_t y = top; y < end; ++y) rowOf(y, bytes.data() + (y - top) * rowBytes);
        AppendRowStrips(strips, chunk, top, end, rps, rowBytes);
        return;
    }
    // Two strips' samples in turn, then the code.
    const size_t stripBytes = std::min(rps, end - top) * rowBytes;
    const size_t room = 2 * stripBytes + TLzwStripEncoder::Bound(static_cast<size_t>(end - top) * rowBytes) +
                        16 * ((end - top) / rps + 1);
    if (scratch.size() < room) scratch.resize(room);
    uint8_t* code = scratch.data() + 2 * stripBytes;
    size_t used = 0, before = 0;
    for (uint32_t y = top; y < end;) {
        const uint32_t rows = std::min(rps, end - y);
        const size_t bytesIn = rows * rowBytes;
        uint8_t* in = scratch.data() + (strips.size() % 2) * stripBytes;
        for (uint32_t r = 0; r < rows; ++r) {
            uint8_t* row = in + r * rowBytes;
            rowOf(y + r, row);
            DifferenceRow(row, rowBytes, samples);
        }
        // A strip's code depends on its bytes alone (the table starts
        // afresh): a strip like the one before (a blank stretch of the
        // page) is that one's code again, a comparison instead of a coding.
        const uint8_t* last = scratch.data() + ((strips.size() + 1) % 2) * stripBytes;
        const bool again = used > 0 && before == bytesIn && std::memcmp(in, last, bytesIn) == 0;
        const size_t size = again ? strips.back().size : lzw->Encode(in, bytesIn, code + used);
        if (again) std::memcpy(code + used, code + strips.back().offset, size);
        strips.push_back({chunk, used, size});
        used += size;
        before = bytesIn;
        y += rows;
    }
    bytes.reserve(used);
    bytes.resize(used);
    std::memcpy(bytes.data(), code, used);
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
    // A page's samples: in huge pages where the system allows, as the
    // reader's own buffer (a fault per 4 KiB costs more than the bytes).
    if (capacity >= kHugeFrom) ::madvise(p, capacity, MADV_HUGEPAGE);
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

bool TiffCodedAsLibrary(int flags) {
    return flags == kTiffLibraryDefault || flags == kTiffLibraryLzw || flags == kTiffLibraryNone;
}

bool TiffEncodableAsLibrary(const TFreeBitmap& page, int flags) {
    if (!TiffCodedAsLibrary(flags)) return false;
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

TEncodedTiffPage EncodeTiffPage(const TFreeBitmap& page, int flags) {
    TEncodedTiffPage out;
    out.compressed = flags != kTiffLibraryNone;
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
    // The bitmap's rows lie bottom first, blue first.
    auto rowOf = [&](uint32_t y, uint8_t* dst) {
        const uint8_t* src = bits + static_cast<size_t>(height - 1 - y) * pitch;
        if (out.samples == 3) {
            for (uint32_t x = 0; x < out.width; ++x, src += 3, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        } else {
            std::memcpy(dst, src, rowBytes);
        }
    };
    ForEachOnThreads(chunkStrips.size(), threads, [&](size_t c) {
        const size_t firstStrip = c * stripsPerChunk;
        const size_t strips = std::min(stripsPerChunk, stripCount - firstStrip);
        const uint32_t top = static_cast<uint32_t>(firstStrip * rps);
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(firstStrip + strips) * rps, height));
        auto lzw = out.compressed ? std::make_unique<TLzwStripEncoder>() : nullptr;
        std::vector<uint8_t> scratch;
        EncodeStrips(rowOf, rowBytes, out.samples, rps, top, end, c, lzw.get(), scratch, out.chunks[c], chunkStrips[c]);
    });
    out.strips.reserve(stripCount);
    for (const auto& strips : chunkStrips) out.strips.insert(out.strips.end(), strips.begin(), strips.end());
    return out;
}

struct TTiffDocumentWriter::TState {
    TDocumentFile file;
    std::optional<TTiffHandle<std::vector<uint8_t>>> handle;
    TSink sink;
    bool multiPage;
    uint16_t pages = 0;
    bool failed = false;

    // The strips lent to the file (a page's chunks), kept until they leave.
    std::vector<TMappedBytes> lentChunks;

    // The bytes up to end are final: they leave, and the file keeps the
    // rest.  Lent strips leave from their page, never copied; end is not
    // inside them (a page's directory follows its strips).
    void Send(uint64_t end, bool last) {
        TDocumentFile& f = file;
        if (f.lentSize && end < f.Behind()) throw EScanConversion("TIFF cannot be written: pieces out of order");
        struct TPiece {
            const uint8_t* data;
            size_t size;
            bool lent;
        };
        std::vector<TPiece> pieces;
        auto add = [&](const uint8_t* data, size_t size, bool lent) {
            if (size) pieces.push_back({data, size, lent});
        };
        if (f.lentSize == 0) {
            add(f.bytes.data(), static_cast<size_t>(end - f.base), false);
        } else {
            add(f.bytes.data(), f.bytes.size(), false);
            for (const auto& span : f.lent) add(span.first, span.second, true);
            add(f.after.data(), static_cast<size_t>(end - f.Behind()), false);
        }
        if (pieces.empty() && last) pieces.push_back({f.bytes.data(), 0, false});
        // Lent strips leave a few megabytes at a time, and the memory of
        // those gone goes back at once: a page read meanwhile takes its
        // place rather than comes beside it.
        std::vector<size_t> released(lentChunks.size(), 0);
        for (size_t i = 0; i < pieces.size(); ++i) {
            const TPiece& piece = pieces[i];
            const bool lastPiece = last && i + 1 == pieces.size();
            size_t chunk = lentChunks.size();
            if (piece.lent)
                for (size_t c = 0; c < lentChunks.size(); ++c) {
                    const auto first = reinterpret_cast<uintptr_t>(lentChunks[c].data());
                    const auto at = reinterpret_cast<uintptr_t>(piece.data);
                    if (at >= first && at - first < lentChunks[c].size()) chunk = c;
                }
            if (chunk == lentChunks.size()) {
                sink(piece.data, piece.size, lastPiece);
                continue;
            }
            for (size_t done = 0; done < piece.size;) {
                const size_t n = std::min(kSendSlice, piece.size - done);
                sink(piece.data + done, n, lastPiece && done + n == piece.size);
                done += n;
                GiveBackSamples(lentChunks[chunk].data(), released[chunk],
                                static_cast<size_t>(piece.data + done - lentChunks[chunk].data()));
            }
        }
        const size_t kept = static_cast<size_t>(f.End() - end);
        if (f.lentSize) {
            f.bytes = std::move(f.after);
            f.after = {};
            f.lent.clear();
            f.lentSize = 0;
        }
        f.bytes.erase(f.bytes.begin(), f.bytes.end() - static_cast<std::ptrdiff_t>(kept));
        // The room the page took goes back: kept, it would stay resident
        // beside the next page's strips while that page is read.
        f.bytes.shrink_to_fit();
        f.base = end;
        lentChunks.clear();
    }
};

TTiffDocumentWriter::TTiffDocumentWriter(bool multiPage, TSink sink) : state_(std::make_unique<TState>()) {
    state_->sink = std::move(sink);
    state_->multiPage = multiPage;
    state_->handle.emplace(state_->file);
}

TTiffDocumentWriter::~TTiffDocumentWriter() = default;

size_t TTiffDocumentWriter::Pages() const { return state_->pages; }

void TTiffDocumentWriter::Reserve(size_t bytes) { state_->file.bytes.reserve(bytes); }

void TTiffDocumentWriter::Add(TEncodedTiffPage page) {
    TState& s = *state_;
    if (s.failed || !s.handle || (!s.multiPage && s.pages > 0)) throw EScanConversion("TIFF page cannot be added");
    s.failed = true;  // until the page is in
    TIFF* tif = s.handle->get();
    TDocumentFile& file = s.file;
    SetLibraryImageFields(tif, page.width, page.height, page.samples);
    uint32_t rows = 0;
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    if (rows != page.rowsPerStrip) throw EScanConversion("TIFF strips do not match the page");
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, LibraryResolution(page.dotsPerMetreX));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, LibraryResolution(page.dotsPerMetreY));
    if (s.multiPage) {
        char name[20];
        std::snprintf(name, sizeof name, "Page %d", static_cast<int>(s.pages));
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, static_cast<uint32_t>(FILETYPE_PAGE));
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, s.pages, static_cast<uint16_t>(0));
        TIFFSetField(tif, TIFFTAG_PAGENAME, name);
    } else {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, static_cast<uint32_t>(0));
    }
    SetLibraryCompression(tif, page.compressed);
    // With a sink the strips leave from their chunks, lent to the file: a
    // page is not copied into it (26 MB uncompressed) on the scanner's
    // reading thread.  Without one, a strip is held once: in the file or in
    // its chunk (an uncompressed page's rows are one chunk, given back as
    // they pass).
    file.lending = static_cast<bool>(s.sink);
    struct TLendOnlyHere {
        TDocumentFile& file;
        ~TLendOnlyHere() { file.lending = false; }
    } lendOnlyHere{file};
    size_t released = 0;  // of the strips' chunk
    for (size_t i = 0; i < page.strips.size(); ++i) {
        const auto& strip = page.strips[i];
        auto* data = const_cast<uint8_t*>(page.chunks[strip.chunk].data() + strip.offset);
        if (TIFFWriteRawStrip(tif, static_cast<uint32_t>(i), data, static_cast<tmsize_t>(strip.size)) < 0)
            Raise(file, "strip cannot be written");
        if (file.lending) continue;
        if (i + 1 == page.strips.size() || page.strips[i + 1].chunk != strip.chunk) {
            page.chunks[strip.chunk] = TMappedBytes();
            released = 0;
        } else {
            GiveBackSamples(page.chunks[strip.chunk].data(), released, strip.offset + strip.size);
        }
    }
    if (file.lending)
        for (TMappedBytes& chunk : page.chunks) s.lentChunks.push_back(std::move(chunk));
    ++s.pages;
    if (s.multiPage) {
        // The page's directory goes behind its strips and is linked from
        // the one before: that one is final now, and with it all up to
        // here; this one waits for the next page's place.
        const uint64_t strips = file.End();
        if (!TIFFWriteDirectory(tif)) Raise(file, "page cannot be written");
        if (s.sink) s.Send(strips, false);
    }
    s.failed = false;
}

TImageBytes TTiffDocumentWriter::Finish() {
    TState& s = *state_;
    if (s.failed || !s.handle) throw EScanConversion("TIFF cannot be written");
    s.failed = true;
    if (s.pages == 0) {
        s.handle.reset();
        return {};
    }
    TTiffHandle<std::vector<uint8_t>>& handle = *s.handle;
    handle.Close();
    s.handle.reset();
    s.failed = false;
    if (!s.sink) return std::move(s.file.bytes);
    s.Send(s.file.End(), true);
    return {};
}

TImageBytes WriteTiff(std::vector<TEncodedTiffPage> pages, bool multiPage) {
    if (pages.empty()) return {};
    TTiffDocumentWriter writer(multiPage);
    size_t expected = 4096;
    for (const TEncodedTiffPage& page : pages) {
        expected += 512 + 16 * page.strips.size() + page.StripBytes();
    }
    writer.Reserve(expected);
    // A document of many pages holds each one once: in the file or here.
    for (TEncodedTiffPage& page : pages) writer.Add(std::exchange(page, {}));
    return writer.Finish();
}

TEncodedTiffPage UncompressedTiffPage(TMappedBytes samples, unsigned width, unsigned height, unsigned rows,
                                      unsigned samplesPerPixel, unsigned dotsPerMetre) {
    // As the row coder makes it, with no copy of the rows.
    TEncodedTiffPage page = PageOfRows(width, height, samplesPerPixel, dotsPerMetre, /*compressed=*/false);
    page.height = rows;
    AppendRowStrips(page.strips, 0, 0, rows, page.rowsPerStrip, static_cast<size_t>(width) * samplesPerPixel);
    page.chunks.push_back(std::move(samples));
    return page;
}

size_t TRowsTiffLayout::Size() const {
    size_t bytes = 0;
    for (const TPiece& piece : pieces) bytes += piece.Size();
    return bytes;
}

namespace {

// The library's save of a single page laid out (TRowsTiffLayout) with its
// strips in its only chunk, a mapping of size bytes that is never touched:
// the file lends its strips from there, and each span lent is a run of the
// strips at the same distance from the chunk's start.
TRowsTiffLayout LayOutOnStand(TEncodedTiffPage page, size_t size) {
    const auto first = reinterpret_cast<uintptr_t>(page.chunks.at(0).data());
    TRowsTiffLayout layout;
    TTiffDocumentWriter file(/*multiPage=*/false, [&](const uint8_t* data, size_t n, bool) {
        if (n == 0) return;
        const auto at = reinterpret_cast<uintptr_t>(data);
        TRowsTiffLayout::TPiece piece;
        if (size && at >= first && at - first < size) {
            piece.rowsAt = at - first;
            piece.rowsSize = n;
        } else {
            piece.own.assign(data, data + n);
        }
        layout.pieces.push_back(std::move(piece));
    });
    file.Add(std::move(page));
    file.Finish();
    return layout;
}

// libtiff's header of a classic TIFF: its byte order, 42, and where its
// first directory lies (known once the strips are written).
constexpr size_t kTiffHeadSize = 8;

}  // namespace

TRowsTiffLayout LayOutRowsTiff(unsigned width, unsigned height, unsigned samplesPerPixel, unsigned dotsPerMetre) {
    // The rows' place is taken by a mapping of their size.
    const size_t size = static_cast<size_t>(width) * samplesPerPixel * height;
    TMappedBytes stand;
    stand.resize(size);
    return LayOutOnStand(UncompressedTiffPage(std::move(stand), width, height, height, samplesPerPixel, dotsPerMetre),
                         size);
}

bool TiffAroundStrips(const TEncodedTiffPage& page, TImageBytes& head, TImageBytes& rest) {
    // The strips as they went: each chunk whole, one after the other, and
    // in each its strips in the page's order, one after the other.
    TEncodedTiffPage stand;
    stand.width = page.width;
    stand.height = page.height;
    stand.samples = page.samples;
    stand.dotsPerMetreX = page.dotsPerMetreX;
    stand.dotsPerMetreY = page.dotsPerMetreY;
    stand.rowsPerStrip = page.rowsPerStrip;
    stand.compressed = page.compressed;
    size_t total = 0, chunk = 0, inChunk = 0;
    for (const TEncodedTiffPage::TStrip& strip : page.strips) {
        for (; chunk < strip.chunk; ++chunk, inChunk = 0)
            if (chunk >= page.chunks.size() || inChunk != page.chunks[chunk].size()) return false;
        if (strip.chunk != chunk || strip.offset != inChunk) return false;
        stand.strips.push_back({0, total, strip.size});
        inChunk += strip.size;
        total += strip.size;
    }
    if (chunk + 1 != page.chunks.size() || inChunk != page.chunks[chunk].size() || total == 0) return false;
    TMappedBytes place;
    place.resize(total);
    stand.chunks.push_back(std::move(place));
    TRowsTiffLayout layout = LayOutOnStand(std::move(stand), total);
    // The header's place, the strips in one run, then the file's own bytes.
    size_t i = 0, strips = 0;
    if (layout.pieces.empty() || layout.pieces[0].own.size() != kTiffHeadSize) return false;
    for (i = 1; i < layout.pieces.size() && layout.pieces[i].own.empty(); ++i) {
        if (layout.pieces[i].rowsAt != strips) return false;
        strips += layout.pieces[i].rowsSize;
    }
    if (strips != total || i == layout.pieces.size()) return false;
    const size_t restFrom = i;
    for (; i < layout.pieces.size(); ++i)
        if (layout.pieces[i].own.empty()) return false;
    head = std::move(layout.pieces[0].own);
    rest.clear();
    for (i = restFrom; i < layout.pieces.size(); ++i)
        rest.insert(rest.end(), layout.pieces[i].own.begin(), layout.pieces[i].own.end());
    return true;
}

struct TTiffRowEncoder::TState : TRowWork {
    uint8_t* top;
    size_t stride;
    size_t rowBytes;
    TEncodedTiffPage page;           // all but its strips, until Finish
    uint32_t runRows;                // a run's rows but near the end
    std::vector<unsigned> runStart;  // each run's first row, then the height
    unsigned runs;

    // The runs, from the first, that the first n rows fill.
    unsigned ReadyUnits(unsigned n) const override {
        return static_cast<unsigned>(std::upper_bound(runStart.begin() + 1, runStart.end(), n) - runStart.begin() - 1);
    }

    unsigned nextRun = 0;  // the next run a thread takes
    size_t released = 0;   // bytes from top given back
    std::vector<TMappedBytes> chunks;
    std::vector<std::vector<TEncodedTiffPage::TStrip>> strips;

    // SendAsCoded's: its thread, the runs it has taken, and its end (every
    // run is coded, or the page is given up).
    std::function<void(const uint8_t*, size_t)> part;
    std::thread sender;
    unsigned sentRuns = 0;
    bool sendRest = false, stopSending = false;
};

TTiffRowEncoder::TTiffRowEncoder(uint8_t* top, size_t stride, unsigned width, unsigned height, unsigned samples,
                                 unsigned dotsPerMetre, int flags)
    : state_(std::make_unique<TState>()) {
    TState& s = *state_;
    s.page = PageOfRows(width, height, samples, dotsPerMetre, flags != kTiffLibraryNone);
    s.height = height;
    s.top = top;
    s.stride = stride;
    s.rowBytes = static_cast<size_t>(width) * samples;
    const size_t stripBytes = std::max<size_t>(1, s.rowBytes * s.page.rowsPerStrip);
    s.runRows = static_cast<uint32_t>(std::max<size_t>(1, kRunBytes / stripBytes) * s.page.rowsPerStrip);
    // From the bottom up; runs hold whole strips.
    const unsigned rps = std::max<uint32_t>(s.page.rowsPerStrip, 1);
    size_t after = 0;
    for (unsigned end = height; end > 0;) {
        const size_t bytes = std::min(kRunBytes, after / 3 + kLastRunBytes);
        const size_t rows = std::max<size_t>(1, bytes / stripBytes) * rps;
        unsigned start = end > rows ? static_cast<unsigned>(end - rows) : 0;
        start -= start % rps;
        s.runStart.push_back(start);
        after += (end - start) * s.rowBytes;
        end = start;
    }
    std::reverse(s.runStart.begin(), s.runStart.end());
    s.runs = static_cast<unsigned>(s.runStart.size());
    s.runStart.push_back(height);
    s.done.assign(s.runs, false);
    s.chunks.resize(s.runs);
    s.strips.resize(s.runs);
    s.StartWorkers(std::min({s.runs, ThreadCount(), kRowThreads}), [this](unsigned worker) { Work(worker); });
}

TTiffRowEncoder::~TTiffRowEncoder() {
    EndSending(/*giveUp=*/true);
    state_->Stop();
}

void TTiffRowEncoder::SendAsCoded(std::function<void(const uint8_t* data, size_t size)> part) {
    TState& s = *state_;
    if (s.sender.joinable()) return;
    s.part = std::move(part);
    s.sender = std::thread([this] { SendRuns(); });
}

void TTiffRowEncoder::SendRuns() {
    TState& s = *state_;
    const uint8_t head[kTiffHeadSize] = {};
    s.part(head, sizeof head);
    std::vector<std::pair<const uint8_t*, size_t>> runs;
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        s.changed.wait(guard, [&] { return s.stopSending || s.failed || s.sendRest || s.lowestOpen > s.sentRuns; });
        if (s.stopSending || s.failed) return;
        // The runs coded so far, in order (once sendRest is set, no more come).
        const bool rest = s.sendRest;
        for (; s.sentRuns < s.lowestOpen; ++s.sentRuns)
            runs.emplace_back(s.chunks[s.sentRuns].data(), s.chunks[s.sentRuns].size());
        guard.unlock();
        for (const auto& [data, size] : runs)
            if (size) s.part(data, size);
        runs.clear();
        if (rest) return;
        guard.lock();
    }
}

void TTiffRowEncoder::EndSending(bool giveUp) {
    TState& s = *state_;
    if (!s.sender.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        (giveUp ? s.stopSending : s.sendRest) = true;
    }
    s.changed.notify_all();
    s.sender.join();
}

void TTiffRowEncoder::RowsReady(unsigned count) { state_->Ready(count); }

void TTiffRowEncoder::WaitForRoom(unsigned count) {
    TState& s = *state_;
    const size_t ahead = std::max<size_t>(kAheadBytes / std::max<size_t>(s.rowBytes, 1), 2 * size_t(s.runRows));
    std::unique_lock<std::mutex> guard(s.lock);
    s.changed.wait(guard, [&] { return count <= size_t(s.runStart[s.lowestOpen]) + ahead || s.failed || s.stopping; });
}

void TTiffRowEncoder::Work(unsigned worker) {
    TState& s = *state_;
    std::unique_ptr<TLzwStripEncoder> lzw;
    TScratchLease lease;
    std::vector<uint8_t>& scratch = lease.Samples();
    auto rowOf = [&s](uint32_t y, uint8_t* out) { std::memcpy(out, s.top + s.stride * y, s.rowBytes); };
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        if (s.stopping || s.failed || s.nextRun >= s.runs) return;
        const unsigned run = s.nextRun++;
        const unsigned first = s.runStart[run], last = s.runStart[run + 1];
        // Strips are coded on their own: a run goes once its rows are in,
        // or once the page has ended short of them.
        s.WaitForUnit(guard, worker, run);
        if (s.stopping || s.failed) return;
        const unsigned end = std::min(last, s.End());
        bool ok = true;
        if (first < end) {
            guard.unlock();
            try {
                if (!lzw && s.page.compressed) lzw = std::make_unique<TLzwStripEncoder>();
                TMappedBytes bytes;
                std::vector<TEncodedTiffPage::TStrip> strips;
                EncodeStrips(rowOf, s.rowBytes, s.page.samples, s.page.rowsPerStrip, first, end, run, lzw.get(),
                             scratch, bytes, strips);
                guard.lock();
                s.chunks[run] = std::move(bytes);
                s.strips[run] = std::move(strips);
            } catch (const std::bad_alloc&) {
                ok = false;
                guard.lock();
            }
        }
        s.MarkDone(run, ok);
        // The rows every run below has coded are not read again.
        const size_t coded = s.runStart[s.lowestOpen];
        if (!s.failed) GiveBackSamples(s.top, s.released, s.stride * coded);
        s.TellUnitDone();
    }
}

bool TTiffRowEncoder::Finish(unsigned rows, TEncodedTiffPage& page) {
    TState& s = *state_;
    // The runs that hold a row of a page of n rows.
    auto runsHolding = [&s](unsigned n) {
        return static_cast<unsigned>(std::lower_bound(s.runStart.begin(), s.runStart.end() - 1, n) -
                                     s.runStart.begin());
    };
    const bool ended = s.EndPage(rows, runsHolding);
    // Runs of a page that came short are not the file's: what went, went.
    EndSending(/*giveUp=*/!ended || s.rows < s.height);
    if (!ended) return false;
    const unsigned runs = runsHolding(s.rows);
    page = std::move(s.page);
    page.height = s.rows;
    s.chunks.resize(runs);
    page.chunks = std::move(s.chunks);
    for (unsigned r = 0; r < runs; ++r) page.strips.insert(page.strips.end(), s.strips[r].begin(), s.strips[r].end());
    return true;
}

}  // namespace tavrel
