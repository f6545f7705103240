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
// writes every other one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/FreeImageBitmap.h"
#include "scanning/detail/ImageUtils.h"

namespace tavrel {

// The library's TIFF save flags this route stands for: its default and
// LZW, which are one and the same for 8-bit grey and 24-bit colour.
constexpr int kTiffLibraryDefault = 0;
constexpr int kTiffLibraryLzw = 0x4000;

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
    // Each thread's scratch file; the strips lie in them in order.
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<TStrip> strips;
};

// True when the library's TIFF save of the page with these flags is what
// EncodeTiffPage and WriteTiff make: a standard 24-bit bitmap or an 8-bit
// one with the grey palette from black up, with no transparency, colour
// profile, thumbnail or metadata, and the default or LZW flags.
bool TiffEncodableAsLibrary(const TFreeBitmap& page, int flags);

// The page's strips, compressed on up to 8 threads; the page is only read.
// Raises EScanConversion when libtiff fails.
TEncodedTiffPage EncodeTiffPage(const TFreeBitmap& page);

// The library's TIFF of the pages: its save of a single image (multiPage
// false, one page) or its multi-page document (pages numbered from 0).
// Raises EScanConversion when libtiff fails.
TImageBytes WriteTiff(const std::vector<TEncodedTiffPage>& pages, bool multiPage);

}  // namespace tavrel
