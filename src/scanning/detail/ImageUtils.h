// Conversion of scanned pages into what the page asked for: JPEG, PNG or
// TIFF images, multi-page TIFF documents and PDF documents.
//
// A single page arrives as the PNM image the scanner device builds from
// SANE's data; the pages of a feeder scan arrive as decoded bitmaps.  Image
// work goes through the image library (loaded at run time), PDF documents
// are written with libharu.  Everything runs on the calling thread and keeps
// no state between calls, so scans on several connections convert at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "devices/FreeImageBitmap.h"
#include "scanning/detail/PdfDeflate.h"

namespace tavrel {

class TClientScanJobParser;
struct TEncodedTiffPage;

TAVREL_DECLARE_EXCEPTION(EScanConversion, Exception);

using TImageBytes = std::vector<uint8_t>;

// The dither code that asks for neither threshold nor dithering.
constexpr int kNoDither = -1;

// Decodes an image (PNM, PNG, ...) into a bitmap; raises EScanConversion
// "Could not convert scanned image to the specified output format: ..." when
// the library cannot read it.
TFreeBitmap DecodeScannedImage(const uint8_t* data, size_t size);

// A PNM image as PNG; raises as DecodeScannedImage, and when it cannot be written.
TImageBytes ConvertPnmToPng(const uint8_t* data, size_t size);

// Loads an image, turns it counter-clockwise by rotation degrees (when above
// 0), applies the dither code (0: threshold at the level, 1 to 7: the
// library's dithering algorithm code - 1, below 0: nothing) and writes it in
// the format with the save flags.  Empty bytes when the library cannot load,
// convert or write it.
TImageBytes ConvertImage(const uint8_t* data, size_t size, freeimage::FREE_IMAGE_FORMAT fif, int dither,
                         uint8_t threshold, int rotation, int flags);
// The same on a decoded page (consumed).
TImageBytes ConvertBitmap(TFreeBitmap page, freeimage::FREE_IMAGE_FORMAT fif, int dither, uint8_t threshold,
                          int rotation, int flags);

// One multi-page document of the pages (consumed, in order); empty bytes for
// no pages or a failure of the library.  No file stays behind.
TImageBytes ImagesToTiff(std::vector<TFreeBitmap>& pages, freeimage::FREE_IMAGE_FORMAT fif, int dither,
                         uint8_t threshold, int rotation, int flags);

// A PDF with one page per image (pages consumed); empty bytes for no pages.
// Page sides in points from the pixels and the dpi; an empty title becomes
// DefaultPdfTitle of now.  Raises EScanConversion when the PDF library fails.
TImageBytes ImageToPdf(TFreeBitmap page, int dpi, int rotation, const std::string& title);
TImageBytes ImagesToPdf(std::vector<TFreeBitmap>& pages, int dpi, int rotation, const std::string& title);

// "Scan-YYYY-MM-DD-HH-NN-SS" of a local time.
std::string DefaultPdfTitle(const std::tm& local);

struct TPdfPageSize {
    double width = 0;
    double height = 0;
};
// Pixels at dpi in points, halves rounded to even, clamped to what a PDF page may be.
TPdfPageSize PdfPageSize(unsigned widthPx, unsigned heightPx, int dpi);

// The save flags of a JPEG at the page's quality (its low 8 bits, 1 to 100).
int JpegQualityFlags(int quality);

// A single-page scan as the job asked for it; dpi is the resolution the
// device used (PDF page size).  Raises EScanConversion when the conversion
// gives nothing.
TImageBytes ConvertSinglePage(const TClientScanJobParser& job, TFreeBitmap page, int dpi);
// The same for a PDF page deflated as it was read (PdfDeflate.h; a job
// whose pages are not turned).
TImageBytes ConvertSinglePage(const TClientScanJobParser& job, TDeflatedPage page, int dpi);
// The same for a TIFF page whose strips were coded as it was read
// (TiffPages.h; a job that EncodesTiffAsRead).
TImageBytes ConvertSinglePage(TEncodedTiffPage page);
// The same from a PNM image, at the job's resolution.
TImageBytes ConvertSinglePage(const TClientScanJobParser& job, const uint8_t* pnm, size_t size);

// The pages of a feeder scan converted as they come: a JPEG or PNG image is
// written for each page at once and handed to emit; a TIFF or PDF document
// holds each page encoded and is handed to emit by Finish (nothing when no
// page came).  With a piece sender, a PDF leaves in pieces at Finish, and
// a TIFF whose pages are the library's as coded (TiffPages.h) leaves in
// pieces as its pages are added, holding only the last page's directory.
// Raises EScanConversion when a conversion fails.  One thread.
class TScanPageWriter {
public:
    using TEmit = std::function<void(TImageBytes image)>;
    // A document in pieces as it is written, when set: expected is about
    // the size it will have; the piece with last set ends it.  (A failure
    // may raise after some pieces went.)
    using TEmitPiece = std::function<void(const uint8_t* data, size_t size, size_t expected, bool last)>;
    TScanPageWriter(const TClientScanJobParser& job, int dpi, TEmit emit, TEmitPiece piece = {});
    // True when a document waits for Finish.
    bool HasDocument() const;
    ~TScanPageWriter();
    TScanPageWriter(const TScanPageWriter&) = delete;
    TScanPageWriter& operator=(const TScanPageWriter&) = delete;

    void Add(TFreeBitmap page);
    // A PDF page deflated as it was read (a PDF job whose pages are not turned).
    void Add(TDeflatedPage page);
    // A TIFF page whose strips were coded as it was read.
    void Add(TEncodedTiffPage page);
    void Finish();

private:
    // How many pages a document will likely have.
    size_t PagesExpected() const;
    struct TDocument;
    const TClientScanJobParser& job_;
    int dpi_;
    TEmit emit_;
    TEmitPiece piece_;
    std::unique_ptr<TDocument> document_;
};

// The pages of a feeder scan (consumed) as the job asked for them: one
// TIFF or PDF document, or one JPEG or PNG image per page.  Raises
// EScanConversion when a conversion gives nothing.
std::vector<TImageBytes> ConvertPages(const TClientScanJobParser& job, std::vector<TFreeBitmap>& pages);

}  // namespace tavrel
