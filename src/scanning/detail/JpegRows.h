// A page's JPEG written while the page is still being read.
//
// A single page's JPEG is the image library's save at its default quality;
// a feeder page's is a save at the page's quality, loaded and saved again by
// the library.  Those saves can only start once the whole page is in a
// bitmap, so a scan took the reading time plus the encoding time (and the
// time to fault in a zeroed bitmap of tens of megabytes).  TJpegWriter
// encodes the rows as the reader gets them, with the very libjpeg the image
// library uses and the settings of its save, so the bytes are the same as
// the library's; RecodeJpegAsLibrary does the library's load and save again
// row by row.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "devices/FreeImageBitmap.h"
#include "scanning/detail/ImageUtils.h"

namespace tavrel {

// The image library's JPEG quality for a save with flags 0.
constexpr int kLibraryJpegQuality = 75;

// The JFIF density the library writes for a page of dpi.
unsigned JpegDensityFor(double dpi);

// A JPEG written on the caller's thread as the rows arrive, with the image
// library's own libjpeg and the settings of its save with the given quality
// (flags 0 is quality 75): the same bytes as that save of the same rows.
class TJpegWriter {
public:
    // Takes the JPEG's bytes as they are encoded, in pieces of kPartSize.
    using TPartSink = std::function<void(const uint8_t* data, size_t size)>;
    static constexpr size_t kPartSize = size_t{256} << 10;

    // components: 3 for red, green, blue rows (blue first when bgr), 1 for grey.
    // expectedSize: room taken at once for the JPEG (a guess: it grows).
    // With a sink, the JPEG leaves in parts as it is encoded and only its
    // last part is held: see Finish.
    TJpegWriter(unsigned width, unsigned height, int components, bool bgr, int quality, unsigned density,
                size_t expectedSize = 0, TPartSink sink = nullptr);
    ~TJpegWriter();
    TJpegWriter(const TJpegWriter&) = delete;
    TJpegWriter& operator=(const TJpegWriter&) = delete;

    // The next rows, top first; false once libjpeg has failed.
    bool Write(const uint8_t* const* rows, unsigned count);
    // The rows written so far.
    unsigned Rows() const;
    // The JPEG once every row came; empty when libjpeg failed or rows are
    // missing.  With a sink, the JPEG's last part (never empty): the parts
    // the sink took come before it.
    TImageBytes Finish();

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

// Feeds a TJpegWriter on a thread of its own from rows the reader puts in
// place, so that encoding overlaps reading instead of following each piece
// of it: a page then takes about the longer of the two, not their sum.
class TJpegRowFeeder {
public:
    // The rows lie stride bytes apart from top and must stay there until
    // Finish or the destructor.  With releaseWritten, the memory of rows
    // already encoded goes back to the system as the encoding passes (whole
    // pages of it, below the 16-row band being written): a page's samples
    // are then never all held at once.  A page that comes short then keeps
    // only its last band (see TShortPage).
    TJpegRowFeeder(TJpegWriter& writer, const uint8_t* top, size_t stride, unsigned height,
                   bool releaseWritten = false);
    // Stops the thread; a page that did not come whole gives no JPEG.
    ~TJpegRowFeeder();
    TJpegRowFeeder(const TJpegRowFeeder&) = delete;
    TJpegRowFeeder& operator=(const TJpegRowFeeder&) = delete;

    // The top rows up to count are in place.
    void RowsReady(unsigned count);
    // With releaseWritten: waits until rows up to count may be put in place
    // without holding more than a few megabytes the encoder has not passed
    // (the reader then keeps pace with the encoder, which a page waits for
    // anyway).  Returns at once otherwise, or once the feeder is given up.
    void WaitForRoom(unsigned count);
    // Waits until every ready row is written; the writer's JPEG then, or
    // empty when rows are missing or libjpeg failed.  With padShort, a page
    // that has at least one row is made whole with copies of its last row
    // (only its whole 16-row bands are used: see TShortPage).
    TImageBytes Finish(bool padShort = false);

private:
    void Run();

    TJpegWriter& writer_;
    const uint8_t* top_;
    size_t stride_;
    unsigned height_;
    const bool release_;
    std::mutex lock_;
    std::condition_variable changed_;
    unsigned ready_ = 0;
    unsigned written_ = 0;  // rows the encoder has passed
    bool ending_ = false, stopped_ = false;
    std::condition_variable room_;
    std::thread thread_;
};

// A feeder page that came short after its encoding began, its samples given
// back on the way.  Its JPEG's whole 16-row bands are those of the shorter
// page's JPEG (libjpeg encodes band by band), but not the last, partial
// one: libjpeg pads that one after subsampling, which no padding of the
// rows can copy.  That band is encoded on its own (it starts on a band
// boundary, so its blocks are the shorter page's), and decoded the two
// give the rows the library would have decoded.
struct TShortPage {
    unsigned rows = 0;     // the rows that came; 0 for a whole page
    TImageBytes lastBand;  // rows past the last whole band, as a JPEG of their own
};

// A feeder page's second save (RecodeJpegAsLibrary of a whole page) made
// while its first is written: the first save's parts are decoded as its
// encoder gives them and the rows saved again on a thread of its own, so
// the second save ends soon after the first instead of starting then.
class TJpegStreamRecoder {
public:
    TJpegStreamRecoder();
    // Gives up a recoding not yet ended, and waits for its thread.
    ~TJpegStreamRecoder();
    TJpegStreamRecoder(const TJpegStreamRecoder&) = delete;
    TJpegStreamRecoder& operator=(const TJpegStreamRecoder&) = delete;

    // The first save's next part (a TJpegWriter's sink; it is copied).
    void Feed(const uint8_t* data, size_t size);
    // The first save's last part: the save is whole.
    void End(TImageBytes last);
    // Waits for the second save; empty when libjpeg failed.  After End.
    TImageBytes Result();
    // The first save as it came, whole (a page that came short is saved
    // again another way).  After End.
    TImageBytes Source();

    struct TStream;

private:
    std::unique_ptr<TStream> stream_;  // its thread's, which ends first
    std::thread thread_;
};

// A JPEG as the image library loads it and saves it again with flags 0
// (its default quality, the density it read), streamed row by row: no
// bitmap of the page is made.  Empty when libjpeg cannot read or write it.
// For a short page, its rows are taken as TShortPage says.
TImageBytes RecodeJpegAsLibrary(const TImageBytes& jpeg, const TShortPage& shortPage = {});

// A feeder page's JPEG, written at the page's quality as the page was read,
// is decoded and saved again by the library's rules on threads of its own
// while the next pages are read (a page's recoding takes longer than its
// reading); the images leave in page order.  At most one page per thread is
// in hand, so memory does not grow with a slow conversion.  Without recode
// the pages only leave in order, from one thread.
class TJpegPageSender {
public:
    TJpegPageSender(bool recode, std::function<void(TImageBytes)> emit);
    // Lets the pages in hand leave (none after a failed one), then ends.
    ~TJpegPageSender();
    TJpegPageSender(const TJpegPageSender&) = delete;
    TJpegPageSender& operator=(const TJpegPageSender&) = delete;

    // Raises when an earlier page's conversion failed.  With recoding, the
    // page's second save is that one's result (jpeg is then empty).
    void Add(TImageBytes jpeg, TShortPage shortPage = {}, std::unique_ptr<TJpegStreamRecoder> recoding = nullptr);
    // Waits until every page added has left (those before a failed one, when
    // one failed); raises as Add.
    void Drain();

private:
    static constexpr uint64_t kNone = UINT64_MAX;
    void Work();

    const bool recode_;
    std::function<void(TImageBytes)> emit_;
    std::mutex lock_;
    std::condition_variable changed_;
    struct TWaiting {
        uint64_t number;
        TImageBytes jpeg;
        TShortPage shortPage;
        std::unique_ptr<TJpegStreamRecoder> recoding;
    };
    std::deque<TWaiting> waiting_;
    std::map<uint64_t, TImageBytes> done_;
    uint64_t added_ = 0, emitted_ = 0, failedAt_ = kNone;
    bool emitting_ = false, ending_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tavrel
