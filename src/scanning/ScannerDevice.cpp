#include "scanning/ScannerDevice.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/BackgroundRelease.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/SaneFrame.h"
#include "scanning/ScannersWatcher.h"
#include "scanning/detail/JpegRows.h"
#include "scanning/detail/SaneShared.h"

namespace tavrel {

namespace {

constexpr SANE_Int kReadChunk = 65536;
// Room kept before a page's samples for its PNM header, so the samples are
// never moved to make place for it.
constexpr size_t kHeaderRoom = 64;

// The resolutions a device offers admit this one (a device that says
// nothing about them admits any, and SANE has the last word).  A fixed-point
// option cannot hold values beyond 16 bits: they would wrap around.
bool ResolutionOffered(SANE_Handle handle, int dpi) {
    const int index = FindSaneOption(handle, SANE_NAME_SCAN_RESOLUTION);
    const SANE_Option_Descriptor* d = index >= 0 ? sane_get_option_descriptor(handle, index) : nullptr;
    if (!d) return true;
    if (d->type == SANE_TYPE_FIXED && (dpi > 32767 || dpi < -32768)) return false;
    const long long v = d->type == SANE_TYPE_FIXED ? static_cast<long long>(dpi) * 65536 : dpi;
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range)
        return v >= d->constraint.range->min && v <= d->constraint.range->max;
    if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list && d->constraint.word_list[0] > 0) {
        const SANE_Word* words = d->constraint.word_list;
        const auto [lo, hi] = std::minmax_element(words + 1, words + 1 + words[0]);
        return v >= *lo && v <= *hi;
    }
    return true;
}

// A single page's file sent in parts while its rows are read, from its
// layout (TRowsTiffLayout), on a thread of its own: a part's way to the
// service (a copy into the socket) must not hold up the reader, whom the
// backend waits for.  The file's own bytes go when their turn comes, runs
// of rows once they are in, a megabyte or more at a time rather than a
// part per read.  The last piece (the directory) is kept for the page's end.
class TRowsFileParts {
public:
    using TPart = std::function<void(const uint8_t* data, size_t size, size_t expectedTotal)>;
    TRowsFileParts(TRowsTiffLayout layout, const uint8_t* rows, size_t bpl, const TPart& part)
        : layout_(std::move(layout)), rows_(rows), bpl_(bpl), total_(layout_.Size()), part_(part) {
        // The file can go this way only when it ends with bytes of its own.
        if (layout_.pieces.size() > 1 && !layout_.pieces.back().own.empty()) sender_ = std::thread([this] { Run(); });
    }
    // A page given up (short, or a read failure): no part follows.
    ~TRowsFileParts() { End(true); }
    TRowsFileParts(const TRowsFileParts&) = delete;
    TRowsFileParts& operator=(const TRowsFileParts&) = delete;

    bool Usable() const { return sender_.joinable(); }
    // As a row coder: the reader never waits.
    void WaitForRoom(unsigned) {}
    void RowsReady(unsigned count) {
        std::lock_guard<std::mutex> guard(lock_);
        have_ = static_cast<size_t>(count) * bpl_;
        if (have_ >= taken_ + kPart) wake_.notify_one();
    }
    // Every row is in: all but the last piece have gone; the last one's bytes.
    TImageBytes Finish() {
        End(false);
        return std::move(layout_.pieces.back().own);
    }

private:
    static constexpr size_t kPart = size_t(1) << 20;

    void End(bool giveUp) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            (giveUp ? stop_ : all_) = true;
        }
        wake_.notify_one();
        if (sender_.joinable()) sender_.join();
    }
    void Run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return stop_ || all_ || have_ >= taken_ + kPart; });
            if (stop_) return;
            const bool all = all_;
            taken_ = have_;
            const size_t have = all ? SIZE_MAX : taken_;
            guard.unlock();
            Send(have);
            if (all) return;
            guard.lock();
        }
    }
    // The pieces (all but the last) as far as the rows up to have allow.
    void Send(size_t have) {
        for (; next_ + 1 < layout_.pieces.size(); ++next_, done_ = 0) {
            const TRowsTiffLayout::TPiece& piece = layout_.pieces[next_];
            if (!piece.own.empty()) {
                part_(piece.own.data(), piece.own.size(), total_);
                continue;
            }
            const size_t from = piece.rowsAt + done_, end = piece.rowsAt + piece.rowsSize;
            const size_t ready = std::min(have, end);
            if (ready <= from) return;
            part_(rows_ + from, ready - from, total_);
            done_ += ready - from;
            if (ready < end) return;
        }
    }

    TRowsTiffLayout layout_;
    const uint8_t* rows_;
    size_t bpl_;
    size_t total_;
    const TPart& part_;
    size_t next_ = 0;  // the piece that goes next (the sender's)
    size_t done_ = 0;  // of its rows, gone
    std::mutex lock_;
    std::condition_variable wake_;
    size_t have_ = 0;   // row bytes in
    size_t taken_ = 0;  // row bytes the sender has taken on
    bool all_ = false, stop_ = false;
    std::thread sender_;
};

// The resolution the device uses after setting it (it may have rounded or
// clamped the request); the request when the device does not tell.
int ResolutionInUse(SANE_Handle handle, int requested) {
    const int index = FindSaneOption(handle, SANE_NAME_SCAN_RESOLUTION);
    const SANE_Option_Descriptor* d = index >= 0 ? sane_get_option_descriptor(handle, index) : nullptr;
    if (!d || (d->type != SANE_TYPE_FIXED && d->type != SANE_TYPE_INT) ||
        d->size < static_cast<SANE_Int>(sizeof(SANE_Word)))
        return requested;
    std::vector<SANE_Word> words(static_cast<size_t>(d->size) / sizeof(SANE_Word));
    if (sane_control_option(handle, index, SANE_ACTION_GET_VALUE, words.data(), nullptr) != SANE_STATUS_GOOD)
        return requested;
    const int used = OptionNumber(d, words[0]);
    return used > 0 ? used : requested;
}

}  // namespace

std::string BuildPnmHeader(int depth, int pixelsPerLine, int lines, SANE_Frame format) {
    const std::string size = std::to_string(pixelsPerLine) + " " + std::to_string(lines) + "\n";
    const std::string maxval = depth == 16 ? "65535\n" : "255\n";
    switch (format) {
        case SANE_FRAME_GRAY:
            if (depth == 1) return "P4\n# SANE data follows\n" + size;
            return "P5\n# SANE data follows\n" + size + maxval;
        case SANE_FRAME_RGB:
        case SANE_FRAME_RED:
        case SANE_FRAME_GREEN:
        case SANE_FRAME_BLUE:
            return "P6\n# SANE data follows\n" + size + maxval;
        default:
            return {};
    }
}

// --------------------------------------------------------------- device

TScannerDevice::TScannerDevice(std::unique_ptr<TClientScanJobParser> parameters) : parameters_(std::move(parameters)) {
    const TClientScanJobParser& job = *parameters_;
    session_ = std::make_unique<TSaneSession>();
    if (!session_->Ok()) {
        status_ = session_->Status();
        session_.reset();
        throw EScanner(WithStatus("Could not initialize SANE. SANE Status: ", status_));
    }
    try {
        // Only a device SANE lists is opened: any other name would go to
        // every installed backend, some of which crash on odd names or
        // connect to whatever host the name gives.
        // SANE's list lives until the next listing: held as the listings hold it.
        bool listed = false;
        {
            std::lock_guard<std::mutex> listLock(SaneListLock());
            const SANE_Device** devices = nullptr;
            status_ = session_->GetDevices(&devices);
            for (const SANE_Device** d = devices; status_ == SANE_STATUS_GOOD && d && *d; ++d)
                listed = listed || ((*d)->name && job.ScannerName() == (*d)->name);
        }
        if (!listed) {
            if (status_ == SANE_STATUS_GOOD) status_ = SANE_STATUS_INVAL;
            throw EScanner(WithStatus("Scanner name not valid. SANE Status: ", status_));
        }
        status_ = session_->OpenForScan(job.ScannerName(), &handle_);
        if (status_ != SANE_STATUS_GOOD || !handle_) {
            handle_ = nullptr;
            if (status_ == SANE_STATUS_GOOD) status_ = SANE_STATUS_INVAL;
            throw EScanner(WithStatus("Scanner name not valid. SANE Status: ", status_));
        }
        status_ = ResolutionOffered(handle_, job.Resolution())
                      ? SetSaneOption(handle_, SANE_NAME_SCAN_RESOLUTION, std::to_string(job.Resolution()))
                      : SANE_STATUS_INVAL;
        if (status_ != SANE_STATUS_GOOD)
            throw EScanner(WithStatus("Scan Resolution not valid. SANE Status: ", status_));
        const char* mode = job.PixelColorMode() == pmGrayscale       ? "Gray"
                           : job.PixelColorMode() == pmBlackAndWhite ? "Lineart"
                                                                     : "Color";
        status_ = SetSaneOption(handle_, SANE_NAME_SCAN_MODE, mode);
        if (status_ != SANE_STATUS_GOOD)
            throw EScanner(WithStatus("Scan Color mode not valid. SANE Status: ", status_));

        multiPage_ = job.EnableDuplex() || job.EnableFeeder();
        std::vector<const char*> sources;
        if (job.EnableDuplex())
            sources = {"ADF Duplex", "Automatic Document Feeder(Duplex)"};
        else if (job.EnableFeeder())
            sources = {"ADF", "Automatic Document Feeder", "ADF Front"};
        else
            sources = {"Flatbed", "FlatBed"};
        for (const char* source : sources) {
            if (SetSaneOption(handle_, SANE_NAME_SCAN_SOURCE, source) == SANE_STATUS_GOOD) {
                feederSource_ = multiPage_;
                break;
            }
        }
        // Asked last: a mode or source may change what the device makes of it.
        resolution_ = ResolutionInUse(handle_, job.Resolution());
    } catch (...) {
        Release();
        throw;
    }
}

TScannerDevice::~TScannerDevice() { Release(); }

bool TScannerDevice::EncodesJpegAsRead(const TClientScanJobParser& job) { return JpegAsReadQuality(job) > 0; }

bool TScannerDevice::EncodesTiffAsRead(const TClientScanJobParser& job) {
    return job.ImageFormat() == ifTIFF && job.RotAngle() <= 0 && TiffCodedAsLibrary(job.TiffCompression()) &&
           (job.PixelColorMode() != pmBlackAndWhite || job.Dither() == kNoDither);
}

int TScannerDevice::JpegAsReadQuality(const TClientScanJobParser& job) {
    if (job.RotAngle() > 0) return 0;
    if (!job.EnableDuplex() && !job.EnableFeeder())
        return job.ImageFormat() != ifPDF && job.ImageFormat() != ifTIFF && job.ImageFormat() != ifPNG
                   ? kLibraryJpegQuality
                   : 0;
    // A feeder page's JPEG is first written at the page's quality; a page
    // of another format than the four goes through a lossless PNG first,
    // so its JPEG is the library's save straight away.
    if (job.ImageFormat() == ifJPG) return JpegQualityFlags(job.JpgCompressionQuality());
    return job.ImageFormat() < 0 ? kLibraryJpegQuality : 0;
}

void TScannerDevice::Release() {
    if (handle_) {
        sane_cancel(handle_);
        session_->Close(handle_);
        handle_ = nullptr;
    }
    session_.reset();
}

size_t TScannerDevice::PlaceHeader(const std::string& header, size_t& size) {
    const size_t start = kHeaderRoom - header.size();
    std::memcpy(pnm_.data() + start, header.data(), header.size());
    size = pnm_.size() - start;
    return start;
}

const SANE_Parameters& TScannerDevice::FrameParameters() {
    status_ = frameStatus_;
    if (status_ != SANE_STATUS_GOOD)
        throw EScanner(WithStatus("Could not get scan parameters. SANE Status: ", status_));
    // Parameters that do not fit each other would steer writes past a buffer.
    if (!FrameParametersFit(frame_))
        throw EScanner(WithStatus("Could not get scan parameters. SANE Status: ", SANE_STATUS_UNSUPPORTED));
    return frame_;
}

template <class Chunk>
void TScannerDevice::ReadFrame(Chunk&& chunk) {
    ReadFrame(std::forward<Chunk>(chunk), [this](SANE_Int&) { return first_.data(); });
}

template <class Chunk, class Place>
void TScannerDevice::ReadFrame(Chunk&& chunk, Place&& place) {
    status_ = firstStatus_;
    if (status_ == SANE_STATUS_GOOD && firstLength_ > 0) chunk(first_.data(), static_cast<size_t>(firstLength_));
    while (status_ == SANE_STATUS_GOOD) {
        SANE_Int len = 0, max = kReadChunk;
        uint8_t* to = place(max);
        status_ = sane_read(handle_, to, max, &len);
        if (status_ == SANE_STATUS_GOOD && len > 0) {
            chunk(to, static_cast<size_t>(len));
            if (OnProgress) OnProgress();
        }
    }
    if (status_ != SANE_STATUS_EOF) throw EScanner(WithStatus("Scan read error. SANE Status: ", status_));
}

bool TScannerDevice::ReadsStraight(const SANE_Parameters& p) {
    return (p.format == SANE_FRAME_RGB || p.format == SANE_FRAME_GRAY) && p.lines > 0 &&
           (p.depth == 8 || (p.depth == 1 && p.format == SANE_FRAME_GRAY));
}

TFreeBitmap TScannerDevice::ReadStraight(const SANE_Parameters& p) {
    // The lines go straight into the bitmap, bottom-up as it keeps them:
    // the page is held once, never as raw data beside its image.
    const int width = p.pixels_per_line, height = p.lines;
    const bool colour = p.format == SANE_FRAME_RGB;
    TFreeBitmap page;
    if (!page.Allocate(freeimage::FIT_BITMAP, width, height, colour ? 24 : p.depth))
        throw EScanConversion("Could not convert scanned image to the specified output format: out of memory");
    const size_t bpl = static_cast<size_t>(p.bytes_per_line);
    const size_t rowBytes = FrameRowBytes(p);
    std::vector<uint8_t> carry(bpl);
    size_t have = 0;
    int y = 0;
    auto putRow = [&](const uint8_t* src) {
        if (y >= height) return;  // more than announced: the rest is dropped
        uint8_t* dst = page.ScanLine(height - 1 - y++);
        if (colour) {
            for (int x = 0; x < width; ++x, src += 3, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        } else if (p.depth == 1) {
            // SANE's 1 is black; the bitmap's palette has black at 0.
            for (size_t i = 0; i < rowBytes; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
        } else {
            std::memcpy(dst, src, rowBytes);
        }
    };
    ReadFrame([&](const uint8_t* data, size_t n) {
        while (n > 0) {
            if (have == 0 && n >= bpl) {
                putRow(data);
                data += bpl;
                n -= bpl;
                continue;
            }
            const size_t take = std::min(n, bpl - have);
            std::memcpy(carry.data() + have, data, take);
            have += take;
            data += take;
            n -= take;
            if (have == bpl) {
                putRow(carry.data());
                have = 0;
            }
        }
    });
    if (y == height) return page;
    if (y == 0) throw EScanConversion("Could not convert scanned image to the specified output format: no image data");
    // Fewer lines than announced: the image is what came.
    TFreeBitmap shorter;
    if (!shorter.Allocate(freeimage::FIT_BITMAP, width, y, colour ? 24 : p.depth))
        throw EScanConversion("Could not convert scanned image to the specified output format: out of memory");
    const size_t pitch = std::min(page.Pitch(), shorter.Pitch());
    for (int i = 0; i < y; ++i) std::memcpy(shorter.ScanLine(y - 1 - i), page.ScanLine(height - 1 - i), pitch);
    return shorter;
}

template <class Coder>
unsigned TScannerDevice::ReadRowsFor(Coder& coder, uint8_t* into, size_t bpl, size_t end) {
    size_t used = 0;
    // Pieces are read where their rows go: copying each piece after its
    // read took the reader a fifth of its time or more.  Bytes past the
    // announced end are read into first_ and dropped.
    ReadFrame(
        [&](const uint8_t* data, size_t n) {
            n = used < end ? std::min(n, end - used) : 0;
            if (n == 0) return;
            if (data != into + used) {
                coder.WaitForRoom(static_cast<unsigned>((used + n + bpl - 1) / bpl));
                std::memcpy(into + used, data, n);
            }
            used += n;
            coder.RowsReady(static_cast<unsigned>(used / bpl));
        },
        [&](SANE_Int& max) {
            if (used >= end) return first_.data();
            max = static_cast<SANE_Int>(std::min(static_cast<size_t>(max), end - used));
            coder.WaitForRoom(static_cast<unsigned>((used + static_cast<size_t>(max) + bpl - 1) / bpl));
            return into + used;
        });
    return static_cast<unsigned>(used / bpl);
}

namespace {

TDeflatedPage FinishDeflated(TPdfRowDeflater& deflater) {
    TDeflatedPage page;
    if (!deflater.Finish(page))
        throw EScanConversion(
            "Could not convert scanned image to the specified output format: the page cannot be read");
    return page;
}

}  // namespace

void TScannerDevice::ReadDeflated(const SANE_Parameters& p) {
    // The samples need not all be held: they pass through a ring on their
    // way to the deflating threads, and the reader keeps pace.  A feeder's
    // pages take turns on two rings: the last bands of a page are deflated
    // while the next page is read, not while the scanner waits.
    auto deflater = std::make_unique<TPdfRowDeflater>(rings_[ringTurn_ ^= 1], static_cast<size_t>(p.bytes_per_line),
                                                      static_cast<unsigned>(p.pixels_per_line),
                                                      static_cast<unsigned>(p.lines), p.format == SANE_FRAME_GRAY);
    ReadFrame([&](const uint8_t* data, size_t n) { deflater->Put(data, n); });
    if (deflater->Rows() == 0)
        throw EScanConversion("Could not convert scanned image to the specified output format: no image data");
    DeliverPendingPage();
    if (multiPage_) {
        pendingPdf_ = std::move(deflater);
        readPending_ = true;
        return;
    }
    streamedPdf_ = FinishDeflated(*deflater);
}

void TScannerDevice::DeliverPendingPage() {
    if (!pendingPdf_) return;
    const std::unique_ptr<TPdfRowDeflater> deflater = std::move(pendingPdf_);
    OnPageDeflated(FinishDeflated(*deflater));
}

void TScannerDevice::ReadTiffStrips(const SANE_Parameters& p) {
    // As a PDF page's samples: the rows behind the coded strips go back as
    // the strips pass, and the reader keeps pace with them.
    const size_t bpl = static_cast<size_t>(p.bytes_per_line);
    const size_t end = bpl * static_cast<size_t>(p.lines);
    // The dots per metre the bitmap of a straight read would have (72 dpi
    // is the library's own for a page without a resolution).
    const unsigned dotsPerMetre = resolution_ > 0 ? static_cast<unsigned>(resolution_ / 2.54 * 100.0 + 0.5) : 2835;
    const unsigned samples = p.format == SANE_FRAME_GRAY ? 1 : 3;
    unsigned rows = 0;
    TEncodedTiffPage page;
    bool ok = true;
    if (parameters_->TiffCompression() == kTiffLibraryNone && bpl == static_cast<size_t>(p.pixels_per_line) * samples) {
        // Uncompressed strips are the rows as read: they are read straight
        // into the page's one strip chunk, never copied.  A feeder's reader
        // may wait while the page before still holds much (WaitForPageRoom).
        struct TNoCoder {
            const std::function<void(size_t, size_t)>& wait;
            size_t bpl, end;
            void WaitForRoom(unsigned rows) {
                if (wait) wait(std::min(static_cast<size_t>(rows) * bpl, end), end);
            }
            void RowsReady(unsigned) {}
        } none{WaitForPageRoom, bpl, end};
        TMappedBytes samplesRead;
        samplesRead.resize(end);
        // A single page's file leaves as its rows come, laid out ahead: it
        // crosses to the service during the reading, not after it.
        std::optional<TRowsFileParts> parts;
        if (!multiPage_ && OnImagePart) {
            parts.emplace(LayOutRowsTiff(static_cast<unsigned>(p.pixels_per_line), static_cast<unsigned>(p.lines),
                                         samples, dotsPerMetre),
                          samplesRead.data(), bpl, OnImagePart);
            if (!parts->Usable()) parts.reset();
        }
        rows = parts ? ReadRowsFor(*parts, samplesRead.data(), bpl, end)
                     : ReadRowsFor(none, samplesRead.data(), bpl, end);
        if (parts && rows == static_cast<unsigned>(p.lines)) {
            streamedLastPart_ = parts->Finish();
            parts.reset();
            // Unmapping the rows takes a millisecond or more: the file's
            // last part goes first.
            ReleaseInBackground(std::move(samplesRead));
            return;
        }
        // A page that came short is written whole, as the rows that came;
        // no part of the other file may follow the word that it is void.
        if (parts) {
            parts.reset();
            if (OnImagePartsVoid) OnImagePartsVoid();
        }
        if (rows > 0)
            page = UncompressedTiffPage(std::move(samplesRead), static_cast<unsigned>(p.pixels_per_line),
                                        static_cast<unsigned>(p.lines), rows, samples, dotsPerMetre);
    } else {
        pnm_.resize(end);
        TTiffRowEncoder strips(pnm_.data(), bpl, static_cast<unsigned>(p.pixels_per_line),
                               static_cast<unsigned>(p.lines), samples, dotsPerMetre, parameters_->TiffCompression());
        // A single page's file leaves as its strips are coded: at the end
        // only the last runs, its header and its directory are left to go.
        // The rows' size stands for the whole's (coded, it is less).
        const bool inParts = !multiPage_ && OnImagePart && OnImageHead;
        if (inParts)
            strips.SendAsCoded([this, end](const uint8_t* data, size_t size) { OnImagePart(data, size, end); });
        rows = ReadRowsFor(strips, pnm_.data(), bpl, end);
        ok = rows > 0 && strips.Finish(rows, page);
        pnm_ = {};
        if (inParts) {
            TImageBytes head;
            if (ok && rows == static_cast<unsigned>(p.lines) && TiffAroundStrips(page, head, streamedLastPart_)) {
                OnImageHead(head.data(), head.size());
                // Unmapping the strips sent takes a millisecond or more:
                // the file's last part goes first.
                ReleaseInBackground(std::move(page));
                return;
            }
            // A page that came short is written whole, as the rows that came.
            if (OnImagePartsVoid) OnImagePartsVoid();
        }
    }
    if (rows == 0)
        throw EScanConversion("Could not convert scanned image to the specified output format: no image data");
    if (!ok) throw EScanConversion("Could not convert scanned image to the specified output format: out of memory");
    streamedTiff_ = std::move(page);
}

TFreeBitmap TScannerDevice::ReadPage() {
    SANE_Parameters p = FrameParameters();
    // A single page's JPEG is encoded from the samples as they come: no
    // bitmap is filled (and faulted in) first, and encoding overlaps reading.
    const bool encodeAsRead = streamQuality_ > 0 && p.depth == 8 && p.lines > 0 &&
                              (p.format == SANE_FRAME_RGB || p.format == SANE_FRAME_GRAY);
    // A feeder page recoded afterwards may come short and be padded out.
    const bool padShort = encodeAsRead && multiPage_ && RecodesPageJpegs;
    // A single page's JPEG leaves while the page is read: carrying it
    // (megabytes of fresh memory on both sides) overlaps the reading
    // instead of following it.
    const bool sendsParts = encodeAsRead && !multiPage_ && OnImagePart;
    if (deflateAsRead_ && p.depth == 8 && p.lines > 0 && (p.format == SANE_FRAME_RGB || p.format == SANE_FRAME_GRAY)) {
        ReadDeflated(p);
        return TFreeBitmap();
    }
    if (tiffAsRead_ && p.depth == 8 && p.lines > 0 && (p.format == SANE_FRAME_RGB || p.format == SANE_FRAME_GRAY)) {
        ReadTiffStrips(p);
        return TFreeBitmap();
    }
    if (ReadsStraight(p) && !encodeAsRead) return ReadStraight(p);

    std::vector<uint8_t> planes[3];  // three-pass frames, packed
    int planeLines[3] = {-1, -1, -1};
    int planeDepth = 8;
    int planeWidth = 0, planeRawDepth = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            status_ = StartFrame();
            if (status_ != SANE_STATUS_GOOD)
                throw EScanner(WithStatus("Could not start scanner device. SANE Status: ", status_));
            p = FrameParameters();
        }

        // The samples go behind the header room; a hand scanner announces no
        // line count, so the buffer grows with what arrives.
        pnm_.resize(kHeaderRoom);
        if (p.lines > 0) pnm_.reserve(kHeaderRoom + static_cast<size_t>(p.bytes_per_line) * p.lines + kReadChunk);
        size_t used = kHeaderRoom;
        const size_t bpl = static_cast<size_t>(p.bytes_per_line);
        // Rows are encoded as soon as they are whole, on a thread of their
        // own while the next ones are read (the reserved buffer never moves
        // under it).  The samples stay for a page that comes short.
        // Declared first: the encoder's thread, which feeds it, ends before it.
        std::unique_ptr<TJpegStreamRecoder> recoding;
        std::unique_ptr<TJpegWriter> jpeg;
        std::unique_ptr<TJpegRowFeeder> feeder;
        if (encodeAsRead) {
            // The first page's JPEG is guessed at a sixth of its samples (a
            // colour page at the usual qualities fits): growing it by
            // doubling would copy megabytes over and over.
            const size_t expected = lastJpegSize_ ? lastJpegSize_ + lastJpegSize_ / 8 : bpl * p.lines / 6;
            TJpegWriter::TPartSink sink;
            if (sendsParts) {
                sink = [this, expected](const uint8_t* data, size_t size) { OnImagePart(data, size, expected); };
            } else if (padShort) {
                // A feeder page saved again: the second save follows the
                // first as it is written, not after it.
                recoding = std::make_unique<TJpegStreamRecoder>();
                sink = [r = recoding.get()](const uint8_t* data, size_t size) { r->Feed(data, size); };
            }
            jpeg = std::make_unique<TJpegWriter>(p.pixels_per_line, p.lines, FrameChannels(p), false, streamQuality_,
                                                 JpegDensityFor(resolution_), expected, std::move(sink));
            feeder = std::make_unique<TJpegRowFeeder>(*jpeg, pnm_.data() + kHeaderRoom, bpl,
                                                      static_cast<unsigned>(p.lines), padShort);
        }
        ReadFrame([&](const uint8_t* data, size_t n) {
            if (encodeAsRead) {
                // Samples past the announced lines are dropped (as a
                // straight read drops them), so the rows never move
                // under the encoder.
                const size_t end = kHeaderRoom + bpl * static_cast<size_t>(p.lines);
                n = used < end ? std::min(n, end - used) : 0;
                if (n == 0) return;
            }
            if (padShort) feeder->WaitForRoom(static_cast<unsigned>((used - kHeaderRoom + n + bpl - 1) / bpl));
            if (data != pnm_.data() + used) {
                if (pnm_.size() < used + n) pnm_.resize(used + n);
                std::memcpy(pnm_.data() + used, data, n);
            }
            used += n;
            if (pnm_.size() < used + kReadChunk) pnm_.resize(std::max(used + kReadChunk, pnm_.capacity()));
            if (feeder) feeder->RowsReady(static_cast<unsigned>(std::min<size_t>(p.lines, (used - kHeaderRoom) / bpl)));
        });
        const size_t rowsCame = (used - kHeaderRoom) / bpl;
        if (feeder && (rowsCame >= static_cast<size_t>(p.lines) || (padShort && rowsCame > 0))) {
            streamedJpeg_ = feeder->Finish(padShort);
            streamedShort_ = {};
            if (recoding && !streamedJpeg_.empty()) {
                // The first save's last part: a whole page's second save is
                // under way; a short one is saved again from the whole first.
                recoding->End(std::move(streamedJpeg_));
                streamedJpeg_ = {};
                if (rowsCame >= static_cast<size_t>(p.lines)) {
                    streamedRecoding_ = std::move(recoding);
                    pnm_ = {};
                    return TFreeBitmap();
                }
                streamedJpeg_ = recoding->Source();
            }
            if (rowsCame < static_cast<size_t>(p.lines) && !streamedJpeg_.empty()) {
                // The rows past the last whole band are still in place.
                streamedShort_.rows = static_cast<unsigned>(rowsCame);
                const unsigned band = streamedShort_.rows / 16 * 16;
                if (band < streamedShort_.rows) {
                    TJpegWriter last(p.pixels_per_line, streamedShort_.rows - band, FrameChannels(p), false,
                                     streamQuality_, JpegDensityFor(resolution_));
                    std::vector<const uint8_t*> rows;
                    for (unsigned y = band; y < streamedShort_.rows; ++y)
                        rows.push_back(pnm_.data() + kHeaderRoom + bpl * y);
                    if (last.Write(rows.data(), static_cast<unsigned>(rows.size())))
                        streamedShort_.lastBand = last.Finish();
                    if (streamedShort_.lastBand.empty()) streamedJpeg_.clear();
                }
            }
            lastJpegSize_ = streamedJpeg_.size();
            pnm_ = {};
            if (!streamedJpeg_.empty()) return TFreeBitmap();
            // The samples went as they were encoded: nothing is left to
            // convert another way.
            if (padShort)
                throw EScanConversion(
                    "Could not convert scanned image to the specified output format: the JPEG image "
                    "cannot be written");
        }
        // A page that came short, or that libjpeg failed on, is converted
        // from its bitmap as any other.
        feeder.reset();
        jpeg.reset();
        if (sendsParts && OnImagePartsVoid) OnImagePartsVoid();
        const uint8_t* raw = pnm_.data() + kHeaderRoom;
        const size_t rawSize = used - kHeaderRoom;
        const int channels = FrameChannels(p);
        if (p.format == SANE_FRAME_GRAY || p.format == SANE_FRAME_RGB) {
            int lines = 0;
            int depth;
            if (p.depth == 1 && channels == 3) {
                std::vector<uint8_t> spread;
                depth = PackFrame(raw, rawSize, p, channels, lines, nullptr, &spread);
                pnm_.resize(kHeaderRoom);
                pnm_.insert(pnm_.end(), spread.begin(), spread.end());
            } else {
                // Packing only drops bytes, so it runs in place.
                depth = PackFrame(raw, rawSize, p, channels, lines, pnm_.data() + kHeaderRoom, nullptr);
                pnm_.resize(kHeaderRoom + (depth == 1
                                               ? FrameRowBytes(p)
                                               : static_cast<size_t>(p.pixels_per_line) * channels * (depth / 8)) *
                                              lines);
            }
            if (depth == 0)
                throw EScanner(WithStatus("Could not get scan parameters. SANE Status: ", SANE_STATUS_UNSUPPORTED));
            size_t size = 0;
            const size_t start = PlaceHeader(BuildPnmHeader(depth, p.pixels_per_line, lines, p.format), size);
            TFreeBitmap page = DecodeScannedImage(pnm_.data() + start, size);
            pnm_ = {};
            return page;
        }

        // Three-pass scanners send red, green and blue frames one by one;
        // every plane must have the first one's width and depth.
        if (planeRawDepth == 0) {
            planeWidth = p.pixels_per_line;
            planeRawDepth = p.depth;
        } else if (p.pixels_per_line != planeWidth || p.depth != planeRawDepth) {
            throw EScanner(WithStatus("Could not get scan parameters. SANE Status: ", SANE_STATUS_UNSUPPORTED));
        }
        const int plane = p.format - SANE_FRAME_RED;
        planeDepth = PackFrame(raw, rawSize, p, 1, planeLines[plane], nullptr, &planes[plane]);
        if (planeDepth == 0)
            throw EScanner(WithStatus("Could not get scan parameters. SANE Status: ", SANE_STATUS_UNSUPPORTED));
        if (planeDepth == 1) {
            // One bit per sample: spread to 8 bits like 1-bit colour.
            std::vector<uint8_t> spread(static_cast<size_t>(p.pixels_per_line) * planeLines[plane]);
            const size_t inRow = (static_cast<size_t>(p.pixels_per_line) + 7) / 8;
            for (int y = 0; y < planeLines[plane]; ++y)
                for (int x = 0; x < p.pixels_per_line; ++x)
                    spread[static_cast<size_t>(y) * p.pixels_per_line + x] =
                        (planes[plane][y * inRow + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
            planes[plane] = std::move(spread);
            planeDepth = 8;
        }
        if (p.last_frame) break;
    }
    int lines = INT_MAX;
    for (int c = 0; c < 3; ++c) lines = std::min(lines, planeLines[c]);
    if (lines < 0) throw EScanner(WithStatus("Scan read error. SANE Status: ", SANE_STATUS_INVAL));
    const size_t bytesPerSample = planeDepth / 8;
    const size_t ppl = static_cast<size_t>(planeWidth);
    pnm_.assign(kHeaderRoom + ppl * 3 * bytesPerSample * lines, 0);
    uint8_t* out = pnm_.data() + kHeaderRoom;
    for (size_t i = 0; i < ppl * lines; ++i)
        for (int c = 0; c < 3; ++c)
            std::memcpy(out + (i * 3 + c) * bytesPerSample, planes[c].data() + i * bytesPerSample, bytesPerSample);
    size_t size = 0;
    const size_t start = PlaceHeader(BuildPnmHeader(planeDepth, planeWidth, lines, SANE_FRAME_RGB), size);
    TFreeBitmap page = DecodeScannedImage(pnm_.data() + start, size);
    pnm_ = {};
    return page;
}

SANE_Status TScannerDevice::StartFrame() {
    first_.resize(kReadChunk);
    firstStatus_ = SANE_STATUS_GOOD;
    frameStatus_ = SANE_STATUS_GOOD;
    return session_->Start(handle_, &frame_, &frameStatus_, first_.data(), kReadChunk, &firstLength_, &firstStatus_);
}

void TScannerDevice::Scan() {
    const TClientScanJobParser& job = *parameters_;
    try {
        if (!handle_) throw EScanner(WithStatus("Could not start scanner device. SANE Status: ", SANE_STATUS_INVAL));
        int pages = 0;
        for (;;) {
            status_ = StartFrame();
            // An empty feeder ends the scan, at the first start too: no image.
            if (status_ == SANE_STATUS_NO_DOCS) break;
            if (status_ != SANE_STATUS_GOOD)
                throw EScanner(WithStatus("Could not start scanner device. SANE Status: ", status_));
            // The library's save of a single page as JPEG (no rotation)
            // can be made row by row as the page is read.
            streamQuality_ = multiPage_ && !OnPageJpeg ? 0 : JpegAsReadQuality(job);
            deflateAsRead_ = job.ImageFormat() == ifPDF && job.RotAngle() == 0 && (!multiPage_ || OnPageDeflated);
            streamedPdf_.reset();
            tiffAsRead_ = EncodesTiffAsRead(job) && (!multiPage_ || OnPageTiff);
            streamedTiff_.reset();
            streamedLastPart_.clear();
            TFreeBitmap page = ReadPage();
            page.SetDpi(resolution_);
            if (!multiPage_ && streamedPdf_ && OnPageDeflated) {
                OnPageDeflated(std::move(*std::exchange(streamedPdf_, std::nullopt)));
                break;
            }
            if (!multiPage_ && streamedTiff_ && OnPageTiff) {
                OnPageTiff(std::move(*std::exchange(streamedTiff_, std::nullopt)));
                break;
            }
            if (!multiPage_) {
                imageData_ = !streamedLastPart_.empty() ? std::move(streamedLastPart_)
                             : streamedPdf_             ? ConvertSinglePage(job, std::move(*streamedPdf_), resolution_)
                             : streamedTiff_            ? ConvertSinglePage(std::move(*streamedTiff_))
                             : streamedJpeg_.empty()    ? ConvertSinglePage(job, std::move(page), resolution_)
                                                        : std::move(streamedJpeg_);
                break;
            }
            ++pages;
            // A page deflated as it was read goes once its last bands are
            // done (after the next page is read, or the feeder is empty);
            // any other one after it.
            if (!std::exchange(readPending_, false)) {
                DeliverPendingPage();
                if (streamedTiff_)
                    OnPageTiff(std::move(*std::exchange(streamedTiff_, std::nullopt)));
                else if (!streamedJpeg_.empty() || streamedRecoding_)
                    OnPageJpeg(std::exchange(streamedJpeg_, {}), std::exchange(streamedShort_, {}),
                               std::exchange(streamedRecoding_, nullptr));
                else if (OnPage)
                    OnPage(std::move(page));
                else
                    pages_.push_back(std::move(page));
            }
            // A flatbed never loops: only an accepted feeder gives more pages.
            if (!feederSource_) break;
            if (job.FeederCount() >= 1 && pages >= job.FeederCount()) break;
        }
        DeliverPendingPage();
        pnm_ = {};
        if (OnScanned) OnScanned();
    } catch (...) {
        pendingPdf_.reset();
        readPending_ = false;
        pnm_ = {};
        pages_.clear();
        imageData_.clear();
        Release();
        throw;
    }
    Release();
}

TVideoScannerDevice::TVideoScannerDevice(std::unique_ptr<TClientScanJobParser>) {
    throw EScanner("Video Scan is not supported under this OS");
}

}  // namespace tavrel
