// A scanned page's TIFF compressed on several threads, byte for byte the
// file the image library writes.
//
// The library saves a TIFF through libtiff one row at a time on one thread,
// and its default compression (LZW with horizontal differencing, for 8-bit
// grey and 24-bit colour) over tens of megabytes is most of a TIFF scan's
// time.  A TIFF's strips are compressed independently of each other (the
// code table starts anew with each strip), so here a few threads each give
// a run of strips to libtiff's own encoder, the same rows in the same calls
// as the library's save, in a scratch file of their own; the compressed
// strips are then written in order, with the tags the library's save sets
// and in its order, through the same libtiff.  Only pages whose save would
// carry nothing else come this way (TiffEncodableAsLibrary); the library
// writes every other one.  An uncompressed page's strips are its rows,
// copied on the same threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "devices/FreeImageBitmap.h"
#include "scanning/detail/ImageUtils.h"

namespace tavrel {

// The library's TIFF save flags this route stands for: its default and
// LZW, which are one and the same for 8-bit grey and 24-bit colour, and
// no compression.
constexpr int kTiffLibraryDefault = 0;
constexpr int kTiffLibraryLzw = 0x4000;
constexpr int kTiffLibraryNone = 0x0800;

// True for the save flags above.
bool TiffCodedAsLibrary(int flags);

// Bytes in memory of their own, given back to the system as soon as they
// are freed: a feeder's document holds many pages' strips until it is
// written, and the allocator would keep freed blocks of this size for
// itself, so the document and the strips it was made of would take room
// side by side.  Grows without copying; new bytes are zero.
class TMappedBytes {
public:
    TMappedBytes() = default;
    ~TMappedBytes();
    TMappedBytes(TMappedBytes&& other) noexcept;
    TMappedBytes& operator=(TMappedBytes&& other) noexcept;
    TMappedBytes(const TMappedBytes&) = delete;
    TMappedBytes& operator=(const TMappedBytes&) = delete;

    // Raises std::bad_alloc when the system has no room.
    void reserve(size_t bytes);
    // Only ever grows.
    void resize(size_t bytes);
    size_t size() const { return size_; }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A page's strips as the library's save compresses them, held until the
// document is written (the bitmap is no longer needed).
struct TEncodedTiffPage {
    struct TStrip {
        size_t chunk;
        size_t offset;
        size_t size;
    };
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samples = 0;  // 1 grey, 3 colour
    unsigned dotsPerMetreX = 0;
    unsigned dotsPerMetreY = 0;
    uint32_t rowsPerStrip = 0;
    bool compressed = true;  // LZW with differencing, else the rows as they are
    // Each thread's scratch file; the strips lie in them in order.
    std::vector<TMappedBytes> chunks;
    std::vector<TStrip> strips;

    // What the strips hold together.
    size_t StripBytes() const {
        size_t bytes = 0;
        for (const TStrip& strip : strips) bytes += strip.size;
        return bytes;
    }
};

// A page's strips coded as its rows are read: 8-bit grey or RGB rows (red
// first, top first) stride bytes apart from top, in a mapping of the
// reader's own that must stay until Finish or the destructor.  Runs of
// strips are coded on a few threads as soon as their rows are in, and the
// memory of rows coded goes back to the system as the runs pass, so a page
// is held as its strips, never as its samples: the file is the library's
// save of the bitmap a straight read would have made (24-bit colour or the
// grey ramp, at dotsPerMetre).
class TTiffRowEncoder {
public:
    // flags: the library's save flags (TiffCodedAsLibrary).
    TTiffRowEncoder(uint8_t* top, size_t stride, unsigned width, unsigned height, unsigned samples,
                    unsigned dotsPerMetre, int flags);
    // Stops the threads (a page given up).
    ~TTiffRowEncoder();
    TTiffRowEncoder(const TTiffRowEncoder&) = delete;
    TTiffRowEncoder& operator=(const TTiffRowEncoder&) = delete;

    // Rows up to count (top first) are in place.
    void RowsReady(unsigned count);
    // Waits until rows up to count may be put in place without holding
    // more than a few megabytes no run has taken yet.
    void WaitForRoom(unsigned count);
    // A single page's file leaves while its strips are coded, from a thread
    // of its own (part must not raise): first bytes that hold the place of
    // its header, then each run of strips once it and those above it are
    // coded.  TiffAroundStrips gives the rest at the page's end.  Call
    // before the first rows come.
    void SendAsCoded(std::function<void(const uint8_t* data, size_t size)> part);
    // The page ends with rows rows (those that came): its strips, or false
    // when no row came or a thread could not get memory.  What SendAsCoded
    // sends has all gone when it returns: every run when every row came,
    // else what went before the end.
    bool Finish(unsigned rows, TEncodedTiffPage& page);

private:
    struct TState;
    void Work(unsigned worker);
    void SendRuns();
    void EndSending(bool giveUp);
    std::unique_ptr<TState> state_;
};

// The library's save of a single page whose strips went ahead as
// TTiffRowEncoder::SendAsCoded sends them: the file's header, to take the
// place of the bytes sent for it, and the bytes that follow the strips (its
// directory).  False, with head and rest as they were, when the page's
// file is not its header and then its strips in their chunks' order (the
// parts sent are then not the file).
bool TiffAroundStrips(const TEncodedTiffPage& page, TImageBytes& head, TImageBytes& rest);

// An uncompressed page read straight into samples (rows of width *
// samplesPerPixel bytes, top first, no padding): its strips are its rows
// where they lie, for the rows that came of the height announced.
TEncodedTiffPage UncompressedTiffPage(TMappedBytes samples, unsigned width, unsigned height, unsigned rows,
                                      unsigned samplesPerPixel, unsigned dotsPerMetre);

// The library's save of a single uncompressed page (UncompressedTiffPage
// with every row come) laid out before its rows are read, so that the file
// can leave as they come: its bytes in order, each piece either the file's
// own (its header, its directory) or a run of the rows, rowsAt bytes from
// the first row's first byte.  libtiff never reads the strips it writes,
// so the rows' values take no part in it.
struct TRowsTiffLayout {
    struct TPiece {
        std::vector<uint8_t> own;  // empty for a run of the rows
        size_t rowsAt = 0;
        size_t rowsSize = 0;
        size_t Size() const { return own.empty() ? rowsSize : own.size(); }
    };
    std::vector<TPiece> pieces;
    size_t Size() const;
};
TRowsTiffLayout LayOutRowsTiff(unsigned width, unsigned height, unsigned samplesPerPixel, unsigned dotsPerMetre);

// True when the library's TIFF save of the page with these flags is what
// EncodeTiffPage and WriteTiff make: a standard 24-bit bitmap or an 8-bit
// one with the grey palette from black up, with no transparency, colour
// profile, thumbnail or metadata, and flags this route stands for.
bool TiffEncodableAsLibrary(const TFreeBitmap& page, int flags);

// The page's strips as the library's save with flags (TiffCodedAsLibrary)
// writes them, compressed on up to 8 threads; the page is only read.
// Raises EScanConversion when libtiff fails.
TEncodedTiffPage EncodeTiffPage(const TFreeBitmap& page, int flags);

// The library's TIFF written page by page: its save of a single image
// (multiPage false, one page) or its multi-page document (pages numbered
// from 0).  Without a sink it is held whole until Finish returns it.  With
// one, its bytes go to the sink as soon as they are final (Finish gives
// nothing then, and the piece with last set ends the file): a page's
// directory follows its strips and holds the place of the next page's, so
// all but the last page's directory leaves as each page is added, and a
// document is never held whole.  A page's strips are freed as they are
// written; with a sink they are not copied into the file but leave from
// the page's own chunks (freed once sent).  Raises EScanConversion when libtiff fails (some pieces may
// have gone).
class TTiffDocumentWriter {
public:
    using TSink = std::function<void(const uint8_t* data, size_t size, bool last)>;
    explicit TTiffDocumentWriter(bool multiPage, TSink sink = {});
    ~TTiffDocumentWriter();
    TTiffDocumentWriter(const TTiffDocumentWriter&) = delete;
    TTiffDocumentWriter& operator=(const TTiffDocumentWriter&) = delete;

    // Room for a file held whole of about bytes.
    void Reserve(size_t bytes);
    void Add(TEncodedTiffPage page);
    size_t Pages() const;
    // The file held whole (empty with a sink, or without pages).
    TImageBytes Finish();

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

// The library's TIFF of the pages (consumed, each freed once written):
// its save of a single image (multiPage false, one page) or its multi-page
// document (pages numbered from 0).  Raises EScanConversion when libtiff
// fails.
TImageBytes WriteTiff(std::vector<TEncodedTiffPage> pages, bool multiPage);

}  // namespace tavrel
