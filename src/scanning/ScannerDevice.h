// One scan job's scanner device: the SANE device opened and set up for the
// job, its frames read and converted; and the video-capture device a job may
// name.
#pragma once

#include <sys/mman.h>

#include <sane/sane.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scanning/detail/ImageUtils.h"
#include "scanning/detail/JpegRows.h"
#include "scanning/detail/PdfDeflate.h"
#include "scanning/detail/TiffPages.h"

namespace tavrel {

class TClientScanJobParser;
class TSaneSession;

// Leaves new elements uninitialised: a page buffer of tens of megabytes is
// written by the scanner before it is read, so zero-filling it first is waste.
template <class T>
struct TNoInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = TNoInitAllocator<U>;
    };
    TNoInitAllocator() = default;
    template <class U>
    TNoInitAllocator(const TNoInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    // A page's samples (megabytes) are mapped in huge pages where the system
    // allows: a fault for every 4 KiB as the reader fills them costs, on a
    // virtual machine, more than the reading itself (and populating the
    // mapping up front does not spare the host's own first-touch cost).
    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMapFrom) return std::allocator<T>::allocate(n);
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        ::madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMapFrom) return std::allocator<T>::deallocate(p, n);
        ::munmap(p, bytes);
    }
    static constexpr std::size_t kMapFrom = std::size_t(1) << 20;
};

// The PNM header of a page: P4 for 1-bit grey, P5 for other grey, P6 for
// colour; maxval 65535 for 16-bit samples, else 255.  Empty for other formats.
std::string BuildPnmHeader(int depth, int pixelsPerLine, int lines, SANE_Frame format);

// One scan job's SANE session: opened and configured by the constructor,
// read and converted by Scan, released at the end of Scan (or by the
// destructor when Scan never ran).  Used by one thread.
class TScannerDevice {
public:
    // Takes the parameters; raises EScanner with the failure's text after
    // releasing what it had opened.  Only a device SANE lists is opened, and
    // only at a resolution the device offers.
    explicit TScannerDevice(std::unique_ptr<TClientScanJobParser> parameters);
    ~TScannerDevice();
    TScannerDevice(const TScannerDevice&) = delete;
    TScannerDevice& operator=(const TScannerDevice&) = delete;

    // Called once inside Scan when acquisition has ended.
    std::function<void()> OnScanned;
    // When set, each page of a feeder or duplex scan goes here as soon as it
    // is read (its resolution recorded), instead of into Pages().
    std::function<void(TFreeBitmap page)> OnPage;
    // When set, each page of a feeder scan in JPEG whose JPEG was written
    // as it was read (at JpegAsReadQuality) goes here instead of OnPage.
    // A page that came short has its JPEG padded out to the announced
    // height, and shortPage says how to take it (TShortPage).  With
    // RecodesPageJpegs, a page that came whole is already being saved again
    // as it was written: recoding then gives its image, and jpeg is empty.
    std::function<void(TImageBytes jpeg, TShortPage shortPage, std::unique_ptr<TJpegStreamRecoder> recoding)>
        OnPageJpeg;
    // When set, each page of a PDF scan whose samples were deflated as they
    // were read goes here instead of OnPage (a single page: instead of
    // ImageData, the owner makes the document).
    std::function<void(TDeflatedPage page)> OnPageDeflated;
    // When set, each page of a TIFF scan whose strips were coded as it was
    // read (EncodesTiffAsRead) goes here instead of OnPage (a single page:
    // instead of ImageData, the owner writes the file).
    std::function<void(TEncodedTiffPage page)> OnPageTiff;
    // Set when OnPageJpeg's pages are decoded and saved again: a page's
    // samples are then let go as they are encoded instead of being kept
    // whole for a page that comes short.
    bool RecodesPageJpegs = false;
    // Called while a page's data arrives (a sign of life, not a measure).
    std::function<void()> OnProgress;
    // When set, a feeder page read straight into its strips (uncompressed
    // TIFF) asks before each read whether the bytes it will then hold
    // (reading, of page) may be held: the owner may wait until the page
    // before it has gone further.
    std::function<void(size_t reading, size_t page)> WaitForPageRoom;
    // When set, a single page's JPEG written as it is read leaves in parts
    // as it is encoded (from the encoder's thread; must not raise), and so
    // does an uncompressed TIFF page's file as its rows are read (from a
    // thread of its own), each told how large the whole is likely to be;
    // ImageData() is then its last part.  OnImagePartsVoid says that the parts sent so far, if any,
    // are not the image after all (the page came short and is converted
    // whole).
    std::function<void(const uint8_t* data, size_t size, size_t expectedTotal)> OnImagePart;
    std::function<void()> OnImagePartsVoid;
    // When set too, a single LZW-coded TIFF page's file leaves in parts as
    // its strips are coded (from a thread of its own): its header is known
    // only at the end, and OnImageHead then gives it, to take the place of
    // the image's first bytes, before the last part.
    std::function<void(const uint8_t* data, size_t size)> OnImageHead;

    // Acquires and converts, calls OnScanned, always ends the session.
    // Raises EScanner or EScanConversion; a failure frees every page.
    void Scan();

    const TClientScanJobParser& Parameters() const { return *parameters_; }
    // The resolution the device scans at (it may differ from the request).
    int Resolution() const { return resolution_; }
    // The converted image of a single-page scan (its last part: OnImagePart).
    const TImageBytes& ImageData() const { return imageData_; }
    // The pages of a feeder or duplex scan (the owner may take them).
    std::vector<TFreeBitmap>& Pages() { return pages_; }
    bool MultiPage() const { return multiPage_; }
    // True when a job's page is a single JPEG that the library saves without
    // turning it: it is encoded while the page is read (when its frame allows).
    static bool EncodesJpegAsRead(const TClientScanJobParser& job);
    // The quality of the JPEG a job's pages are written in as they are read
    // (a feeder page's first one at the page's quality); 0 for none.
    static int JpegAsReadQuality(const TClientScanJobParser& job);
    // True when a job's TIFF pages are the library's save of the page as
    // read (not turned, thresholded or dithered; LZW or uncompressed): their strips are then
    // coded while the page is read (when its frame is 8-bit grey or RGB).
    static bool EncodesTiffAsRead(const TClientScanJobParser& job);
    // True when the device accepted a feeder or duplex source.
    bool FeederSource() const { return feederSource_; }

private:
    void Release();
    // Reads one page (all its frames) into a bitmap.
    TFreeBitmap ReadPage();
    // The common frame (grey or colour, 8 bits or 1-bit grey, known lines),
    // read straight into its bitmap.
    static bool ReadsStraight(const SANE_Parameters& p);
    TFreeBitmap ReadStraight(const SANE_Parameters& p);
    // A PDF page's 8-bit samples deflated as they come, into streamedPdf_
    // (a single page) or pendingPdf_ (a feeder's, to OnPageDeflated once
    // done: DeliverPendingPage).
    void ReadDeflated(const SANE_Parameters& p);
    void DeliverPendingPage();
    // Reads the frame's rows (bpl bytes each, end bytes at most) into into
    // for a coder that takes them as they come (its WaitForRoom and
    // RowsReady); the whole rows that came.
    template <class Coder>
    unsigned ReadRowsFor(Coder& coder, uint8_t* into, size_t bpl, size_t end);
    // A TIFF page's 8-bit strips coded as they come, into streamedTiff_.
    void ReadTiffStrips(const SANE_Parameters& p);
    // The parameters of the frame started last, checked against each other.
    const SANE_Parameters& FrameParameters();
    // Hands every piece of the frame's data to chunk, up to its end: each
    // piece read into first_, or where place(max) says (it may lower max,
    // the piece's most bytes), so that rows need not be copied after.
    template <class Chunk>
    void ReadFrame(Chunk&& chunk);
    template <class Chunk, class Place>
    void ReadFrame(Chunk&& chunk, Place&& place);
    // Writes the header just before the samples; gives the image's start and size.
    size_t PlaceHeader(const std::string& header, size_t& size);
    SANE_Status StartFrame();

    SANE_Parameters frame_{};  // of the frame started last
    SANE_Status frameStatus_ = SANE_STATUS_GOOD;
    std::vector<uint8_t> first_;  // the first piece of a frame
    SANE_Int firstLength_ = 0;
    SANE_Status firstStatus_ = SANE_STATUS_GOOD;

    std::unique_ptr<TClientScanJobParser> parameters_;
    int resolution_ = 0;
    TImageBytes imageData_;
    std::vector<TFreeBitmap> pages_;
    bool multiPage_ = false;
    int streamQuality_ = 0;                     // a page's JPEG is made as it is read, at this quality
    bool deflateAsRead_ = false;                // a PDF page's samples are deflated as they are read...
    std::optional<TDeflatedPage> streamedPdf_;  // ... and here they are
    TSampleRing rings_[2];                      // ... passing through one of these
    unsigned ringTurn_ = 0;
    std::unique_ptr<TPdfRowDeflater> pendingPdf_;           // ... or a feeder's, finishing (before the rings go)
    bool readPending_ = false;                              // the page just read is that one
    bool tiffAsRead_ = false;                               // a TIFF page's strips are coded as they are read...
    std::optional<TEncodedTiffPage> streamedTiff_;          // ... and here they are
    TImageBytes streamedLastPart_;                          // or a single page file's last part (OnImagePart)
    TImageBytes streamedJpeg_;                              // ... and here it is
    TShortPage streamedShort_;                              // when it came short
    std::unique_ptr<TJpegStreamRecoder> streamedRecoding_;  // or its second save, when it came whole
    size_t lastJpegSize_ = 0;                               // the one before: the next page's is much the same
    bool feederSource_ = false;
    std::unique_ptr<TSaneSession> session_;
    SANE_Handle handle_ = nullptr;
    SANE_Status status_ = SANE_STATUS_GOOD;
    std::vector<uint8_t, TNoInitAllocator<uint8_t>> pnm_;  // a page that is not read straight
};

// The video-capture device a job may name; there is none on this platform.
class TVideoScannerDevice {
public:
    // Always raises "Video Scan is not supported under this OS".
    explicit TVideoScannerDevice(std::unique_ptr<TClientScanJobParser> parameters);
    void Scan() {}
};

}  // namespace tavrel
