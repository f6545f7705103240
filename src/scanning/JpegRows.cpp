#include "scanning/detail/JpegRows.h"
#include "scanning/detail/PdfDeflate.h"
#include "scanning/detail/RowWork.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace tavrel {

namespace {

// Rows decoded at once (a multiple of libjpeg's 16-row MCU height).
constexpr unsigned kRowBatch = 32;

struct TJpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void LeaveOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<TJpegError*>(info->err)->jump, 1); }

void IgnoreMessage(j_common_ptr) {}

// libjpeg's failures jump back to the caller's setjmp, silently.
jpeg_error_mgr* JumpingErrors(TJpegError& error) {
    jpeg_std_error(&error.manager);
    error.manager.error_exit = LeaveOnError;
    error.manager.output_message = IgnoreMessage;
    return &error.manager;
}

// The encoded bytes grow in a vector: no copy at the end.  With a sink,
// the vector is one part that leaves whenever it is full.
struct TVectorDestination {
    jpeg_destination_mgr manager;
    TImageBytes* out;
    size_t expected;
    TJpegWriter::TPartSink sink;
};

// Room taken at once is only address space until libjpeg writes into it,
// so the buffer is filled a step at a time: making all of it size at once
// would zero (and so fault in) megabytes that may never be used, and growing
// by copying touches every byte again in fresh memory.
constexpr size_t kDestinationStep = size_t{1} << 20;

void StartDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<TVectorDestination*>(info->dest);
    if (d->sink) {
        d->out->resize(TJpegWriter::kPartSize);
    } else {
        d->out->reserve(std::max(d->expected, size_t{1} << 18));
        d->out->resize(std::min(d->out->capacity(), kDestinationStep));
    }
    d->manager.next_output_byte = d->out->data();
    d->manager.free_in_buffer = d->out->size();
}

boolean GrowDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<TVectorDestination*>(info->dest);
    const size_t used = d->out->size();
    if (d->sink) {
        // libjpeg calls this only when the part is full and more follows.
        d->sink(d->out->data(), used);
        d->manager.next_output_byte = d->out->data();
        d->manager.free_in_buffer = used;
        return TRUE;
    }
    // Past the room taken, the buffer doubles (and moves): a guess too small
    // costs copies, not the JPEG.
    if (used == d->out->capacity()) d->out->reserve(used * 2);
    d->out->resize(std::min(d->out->capacity(), used + kDestinationStep));
    d->manager.next_output_byte = d->out->data() + used;
    d->manager.free_in_buffer = d->out->size() - used;
    return TRUE;
}

void EndDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<TVectorDestination*>(info->dest);
    d->out->resize(d->out->size() - d->manager.free_in_buffer);
}

// The library keeps a JFIF density as whole dots per metre.
unsigned DotsPerMetre(UINT8 unit, UINT16 density) {
    if (unit == 1) return static_cast<unsigned>(density / 0.0254 + 0.5);
    if (unit == 2) return density * 100u;
    return 2835;  // the library's default for a bitmap without one: 72 dpi
}

// Apart from the caller's setjmp, which must not see its arguments change.
void WriteRows(j_compress_ptr info, const uint8_t* const* rows, unsigned count) {
    while (count > 0 && info->next_scanline < info->image_height) {
        const JDIMENSION done = jpeg_write_scanlines(info, const_cast<JSAMPARRAY>(rows), count);
        rows += done;
        count -= done;
    }
}

}  // namespace

struct TJpegWriter::TState {
    jpeg_compress_struct info{};
    TJpegError error{};
    TVectorDestination destination{};
    TImageBytes out;
    bool failed = false;
};

TJpegWriter::TJpegWriter(unsigned width, unsigned height, int components, bool bgr, int quality, unsigned density,
                         size_t expectedSize, TPartSink sink)
    : state_(std::make_unique<TState>()) {
    TState& s = *state_;
    s.info.err = JumpingErrors(s.error);
    if (setjmp(s.error.jump)) {
        s.failed = true;
        return;
    }
    jpeg_create_compress(&s.info);
    s.destination.manager.init_destination = StartDestination;
    s.destination.manager.empty_output_buffer = GrowDestination;
    s.destination.manager.term_destination = EndDestination;
    s.destination.out = &s.out;
    s.destination.expected = expectedSize;
    s.destination.sink = std::move(sink);
    s.info.dest = &s.destination.manager;
    s.info.image_width = width;
    s.info.image_height = height;
    s.info.input_components = components;
    s.info.in_color_space = components == 1 ? JCS_GRAYSCALE : bgr ? JCS_EXT_BGR : JCS_RGB;
    jpeg_set_defaults(&s.info);
    jpeg_set_quality(&s.info, quality, TRUE);
    s.info.density_unit = 1;
    s.info.X_density = static_cast<UINT16>(density);
    s.info.Y_density = static_cast<UINT16>(density);
    jpeg_start_compress(&s.info, TRUE);
}

TJpegWriter::~TJpegWriter() { jpeg_destroy_compress(&state_->info); }

bool TJpegWriter::Write(const uint8_t* const* rows, unsigned count) {
    TState& s = *state_;
    if (s.failed) return false;
    if (setjmp(s.error.jump)) {
        s.failed = true;
        return false;
    }
    WriteRows(&s.info, rows, count);
    return true;
}

unsigned TJpegWriter::Rows() const { return state_->info.next_scanline; }

TImageBytes TJpegWriter::Finish() {
    TState& s = *state_;
    if (s.failed || s.info.next_scanline < s.info.image_height) return {};
    if (setjmp(s.error.jump)) {
        s.failed = true;
        return {};
    }
    jpeg_finish_compress(&s.info);
    return std::move(s.out);
}

namespace {

struct TDecompressJob {
    jpeg_decompress_struct info{};
    TJpegError error{};
};

}  // namespace

namespace {

// Gives libjpeg the JPEG to decode.
using TJpegSource = std::function<void(jpeg_decompress_struct&)>;

TJpegSource FromMemory(const TImageBytes& jpeg) {
    return [&jpeg](jpeg_decompress_struct& info) {
        jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    };
}

// Decodes a JPEG as the library loads it with flags 0 (the quick inverse
// DCT, plain upsampling) and hands its top rows, up to limit, to rowsOut in
// batches; started sees the header first and may refuse it.  False when
// libjpeg cannot read it or a callback refused.
bool DecodeAsLibrary(const TJpegSource& source, unsigned limit,
                     const std::function<bool(const jpeg_decompress_struct&)>& started,
                     const std::function<bool(const uint8_t* const*, unsigned)>& rowsOut) {
    TDecompressJob job;
    job.info.err = JumpingErrors(job.error);
    jpeg_create_decompress(&job.info);
    std::vector<uint8_t> rows;
    std::vector<const uint8_t*> rowPointers;
    if (setjmp(job.error.jump)) {
        jpeg_destroy_decompress(&job.info);
        return false;
    }
    source(job.info);
    jpeg_read_header(&job.info, TRUE);
    job.info.dct_method = JDCT_IFAST;
    job.info.do_fancy_upsampling = FALSE;
    const bool grey = job.info.jpeg_color_space == JCS_GRAYSCALE;
    job.info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&job.info);
    bool ok = started(job.info);
    const unsigned wanted = std::min(limit, static_cast<unsigned>(job.info.output_height));
    const size_t rowBytes = static_cast<size_t>(job.info.output_width) * job.info.output_components;
    rows.resize(rowBytes * kRowBatch);
    for (unsigned i = 0; i < kRowBatch; ++i) rowPointers.push_back(rows.data() + rowBytes * i);
    for (unsigned given = 0; ok && given < wanted;) {
        const JDIMENSION got = jpeg_read_scanlines(&job.info, const_cast<JSAMPARRAY>(rowPointers.data()), kRowBatch);
        const unsigned take = std::min(static_cast<unsigned>(got), wanted - given);
        ok = take > 0 && rowsOut(rowPointers.data(), take);
        given += take;
    }
    // Rows left unread (a short page's padding) are not decoded.
    if (ok && job.info.output_scanline == job.info.output_height) jpeg_finish_decompress(&job.info);
    jpeg_destroy_decompress(&job.info);
    return ok;
}

// A TJpegWriter on a thread of its own, fed copies of the rows: decoding
// and saving again then go side by side, each taking about as long.
class TBackgroundWriter {
public:
    TBackgroundWriter(std::unique_ptr<TJpegWriter> writer, size_t rowBytes)
        : writer_(std::move(writer)), rowBytes_(rowBytes), thread_([this] { Run(); }) {}
    ~TBackgroundWriter() {
        {
            std::lock_guard<std::mutex> lk(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Queues copies of the rows; false once the writer has failed.
    bool Write(const uint8_t* const* rows, unsigned count) {
        std::unique_lock<std::mutex> lk(lock_);
        changed_.wait(lk, [&] { return queue_.size() < kBatchesAhead || failed_; });
        if (failed_) return false;
        TBatch batch;
        if (!spare_.empty()) {
            batch = std::move(spare_.back());
            spare_.pop_back();
        }
        lk.unlock();
        batch.rows.resize(rowBytes_ * count);
        for (unsigned i = 0; i < count; ++i) std::memcpy(batch.rows.data() + rowBytes_ * i, rows[i], rowBytes_);
        batch.count = count;
        lk.lock();
        queue_.push_back(std::move(batch));
        changed_.notify_all();
        return true;
    }
    // Waits until every row queued is written: the writer's JPEG.
    TImageBytes Finish() {
        {
            std::unique_lock<std::mutex> lk(lock_);
            ending_ = true;
            changed_.notify_all();
            changed_.wait(lk, [&] { return stopped_; });
            if (failed_) return {};
        }
        return writer_->Finish();
    }

private:
    static constexpr size_t kBatchesAhead = 8;
    struct TBatch {
        TImageBytes rows;
        unsigned count = 0;
    };
    void Run() {
        std::vector<const uint8_t*> pointers;
        std::unique_lock<std::mutex> lk(lock_);
        for (;;) {
            changed_.wait(lk, [&] { return !queue_.empty() || ending_; });
            if (queue_.empty() || failed_) break;
            TBatch batch = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            pointers.clear();
            for (unsigned i = 0; i < batch.count; ++i) pointers.push_back(batch.rows.data() + rowBytes_ * i);
            const bool ok = writer_->Write(pointers.data(), batch.count);
            lk.lock();
            failed_ = !ok;
            spare_.push_back(std::move(batch));
            changed_.notify_all();
        }
        stopped_ = true;
        changed_.notify_all();
    }

    std::unique_ptr<TJpegWriter> writer_;
    const size_t rowBytes_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<TBatch> queue_, spare_;
    bool ending_ = false, failed_ = false, stopped_ = false;
    std::thread thread_;
};

// RecodeJpegAsLibrary of the JPEG that source gives libjpeg, the second
// save on a thread of its own if asked; a given-up recoding stops at its
// next rows.
TImageBytes Recode(const TJpegSource& source, const TShortPage& shortPage, size_t expectedSize,
                   const std::atomic<bool>* givenUp = nullptr, bool twoThreads = false) {
    std::unique_ptr<TJpegWriter> writer;
    std::unique_ptr<TBackgroundWriter> background;
    unsigned width = 0;
    int components = 0;
    const auto write = [&](const uint8_t* const* rows, unsigned count) {
        if (givenUp && givenUp->load()) return false;
        return background ? background->Write(rows, count) : writer->Write(rows, count);
    };
    const unsigned wholeBands = shortPage.rows > 0 ? shortPage.rows / 16 * 16 : UINT_MAX;
    bool ok = DecodeAsLibrary(
        source, wholeBands,
        [&](const jpeg_decompress_struct& info) {
            width = info.output_width;
            components = info.output_components;
            const unsigned height = shortPage.rows > 0 ? std::min<unsigned>(shortPage.rows, info.output_height)
                                                       : static_cast<unsigned>(info.output_height);
            // Without a guess, room for a quarter of the samples (more than
            // a colour page takes at the library's quality; untouched room
            // costs nothing but address space, so a 32-bit process is not
            // asked for more than 64 MiB of it at once).
            const size_t room = expectedSize
                                    ? expectedSize
                                    : std::min(static_cast<size_t>(width) * height * components / 4, size_t{64} << 20);
            writer = std::make_unique<TJpegWriter>(width, height, components, false, kLibraryJpegQuality,
                                                   static_cast<unsigned>(0.5 + 0.0254 * DotsPerMetre(info.density_unit,
                                                                                                     info.X_density)),
                                                   room);
            if (twoThreads)
                background = std::make_unique<TBackgroundWriter>(std::move(writer),
                                                                 static_cast<size_t>(width) * components);
            return true;
        },
        write);
    if (ok && !shortPage.lastBand.empty())
        ok = DecodeAsLibrary(
            FromMemory(shortPage.lastBand), UINT_MAX,
            [&](const jpeg_decompress_struct& info) {
                return info.output_width == width && info.output_components == components;
            },
            write);
    if (background) return ok ? background->Finish() : TImageBytes{};
    return ok && writer ? writer->Finish() : TImageBytes{};
}

}  // namespace

TImageBytes RecodeJpegAsLibrary(const TImageBytes& jpeg, const TShortPage& shortPage) {
    return Recode(FromMemory(jpeg), shortPage, jpeg.size() + jpeg.size() / 8);
}

namespace {

// The first save's parts pass through by the dozen for every feeder page:
// a few pages' worth are kept (what the pages in hand at once take anyway).
TSparePool<TImageBytes>& SpareParts() {
    static TSparePool<TImageBytes> parts(64);
    return parts;
}

}  // namespace

// The first save's parts, in order; a part handed to libjpeg stays where it
// is (a deque does not move its elements).
struct TJpegStreamRecoder::TStream {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<TImageBytes> parts;
    size_t given = 0;  // parts handed to libjpeg
    bool ended = false, done = false;
    std::atomic<bool> givenUp{false};
    TImageBytes result;
};

namespace {

struct TPartSource {
    jpeg_source_mgr manager;
    TJpegStreamRecoder::TStream* stream;
};

void StartParts(j_decompress_ptr) {}

// Waits for the encoder's next part; past the last one, an end marker (as
// libjpeg's own sources give at the end of their data).
boolean NextPart(j_decompress_ptr info) {
    auto* source = reinterpret_cast<TPartSource*>(info->src);
    TJpegStreamRecoder::TStream& s = *source->stream;
    std::unique_lock<std::mutex> lk(s.lock);
    s.changed.wait(lk, [&] { return s.given < s.parts.size() || s.ended || s.givenUp; });
    if (!s.givenUp && s.given < s.parts.size()) {
        const TImageBytes& part = s.parts[s.given++];
        source->manager.next_input_byte = part.data();
        source->manager.bytes_in_buffer = part.size();
        return TRUE;
    }
    static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
    source->manager.next_input_byte = kEnd;
    source->manager.bytes_in_buffer = sizeof kEnd;
    return TRUE;
}

void SkipInParts(j_decompress_ptr info, long count) {
    jpeg_source_mgr& m = *info->src;
    while (count > static_cast<long>(m.bytes_in_buffer)) {
        count -= static_cast<long>(m.bytes_in_buffer);
        NextPart(info);
    }
    if (count > 0) {
        m.next_input_byte += count;
        m.bytes_in_buffer -= static_cast<size_t>(count);
    }
}

void EndParts(j_decompress_ptr) {}

}  // namespace

TJpegStreamRecoder::TJpegStreamRecoder() : stream_(std::make_unique<TStream>()) {
    thread_ = std::thread([s = stream_.get()] {
        const TJpegSource parts = [s](jpeg_decompress_struct& info) {
            auto* source = static_cast<TPartSource*>((*info.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&info),
                                                                              JPOOL_PERMANENT, sizeof(TPartSource)));
            source->manager.init_source = StartParts;
            source->manager.fill_input_buffer = NextPart;
            source->manager.skip_input_data = SkipInParts;
            source->manager.resync_to_restart = jpeg_resync_to_restart;
            source->manager.term_source = EndParts;
            source->manager.next_input_byte = nullptr;
            source->manager.bytes_in_buffer = 0;
            source->stream = s;
            info.src = &source->manager;
        };
        TImageBytes result = Recode(parts, {}, 0, &s->givenUp, /*twoThreads=*/true);
        std::lock_guard<std::mutex> lk(s->lock);
        s->result = std::move(result);
        s->done = true;
        s->changed.notify_all();
    });
}

TJpegStreamRecoder::~TJpegStreamRecoder() {
    {
        std::lock_guard<std::mutex> lk(stream_->lock);
        stream_->givenUp = true;
    }
    stream_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
    for (TImageBytes& part : stream_->parts)
        if (part.capacity() == TJpegWriter::kPartSize) SpareParts().Give(std::move(part));
}

void TJpegStreamRecoder::Feed(const uint8_t* data, size_t size) {
    if (size == 0) return;
    // A writer's parts are whole but for its last (see TJpegWriter).
    TImageBytes part = size == TJpegWriter::kPartSize ? SpareParts().Take() : TImageBytes{};
    part.assign(data, data + size);
    {
        std::lock_guard<std::mutex> lk(stream_->lock);
        stream_->parts.push_back(std::move(part));
    }
    stream_->changed.notify_all();
}

void TJpegStreamRecoder::End(TImageBytes last) {
    {
        std::lock_guard<std::mutex> lk(stream_->lock);
        if (!last.empty()) stream_->parts.push_back(std::move(last));
        stream_->ended = true;
    }
    stream_->changed.notify_all();
}

TImageBytes TJpegStreamRecoder::Result() {
    std::unique_lock<std::mutex> lk(stream_->lock);
    stream_->changed.wait(lk, [&] { return stream_->done; });
    return std::move(stream_->result);
}

TImageBytes TJpegStreamRecoder::Source() {
    std::lock_guard<std::mutex> lk(stream_->lock);
    size_t bytes = 0;
    for (const TImageBytes& part : stream_->parts) bytes += part.size();
    TImageBytes whole;
    whole.reserve(bytes);
    for (const TImageBytes& part : stream_->parts) whole.insert(whole.end(), part.begin(), part.end());
    return whole;
}

unsigned JpegDensityFor(double dpi) {
    // The library keeps dots per metre, whole, and writes them back as
    // whole dots per inch.
    const auto dpm = static_cast<unsigned>(dpi / 2.54 * 100.0 + 0.5);
    return static_cast<unsigned>(0.5 + 0.0254 * dpm);
}

TJpegRowFeeder::TJpegRowFeeder(TJpegWriter& writer, const uint8_t* top, size_t stride, unsigned height,
                               bool releaseWritten)
    : writer_(writer), top_(top), stride_(stride), height_(height), release_(releaseWritten), thread_([this] {
          Run();
      }) {}

TJpegRowFeeder::~TJpegRowFeeder() {
    {
        std::lock_guard<std::mutex> lk(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TJpegRowFeeder::RowsReady(unsigned count) {
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (count <= ready_) return;
        ready_ = std::min(count, height_);
    }
    changed_.notify_one();
}

void TJpegRowFeeder::WaitForRoom(unsigned count) {
    if (!release_) return;
    // Samples of the unencoded rows held at most (the page's buffer is
    // given back behind the encoder in 2 MiB steps).
    constexpr size_t kAhead = size_t(8) << 20;
    const unsigned ahead = static_cast<unsigned>(std::max<size_t>(kAhead / std::max<size_t>(stride_, 1), 32));
    std::unique_lock<std::mutex> lk(lock_);
    room_.wait(lk, [&] { return count <= written_ + ahead || stopped_; });
}

TImageBytes TJpegRowFeeder::Finish(bool padShort) {
    {
        std::lock_guard<std::mutex> lk(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    const unsigned written = writer_.Rows();
    if (padShort && written > 0 && written < height_) {
        const std::vector<const uint8_t*> last(std::min(height_ - written, 64u), top_ + stride_ * (written - 1));
        while (writer_.Rows() < height_)
            if (!writer_.Write(last.data(), std::min<unsigned>(height_ - writer_.Rows(), last.size()))) break;
    }
    return writer_.Rows() == height_ ? writer_.Finish() : TImageBytes();
}

void TJpegRowFeeder::Run() {
    std::vector<const uint8_t*> rows;
    size_t released = 0;
    for (unsigned done = 0;;) {
        unsigned ready;
        {
            std::unique_lock<std::mutex> lk(lock_);
            changed_.wait(lk, [&] { return ready_ > done || ending_; });
            ready = ready_;
            if (ready == done) return;  // ending, and every ready row is written
        }
        rows.clear();
        for (unsigned y = done; y < ready; ++y) rows.push_back(top_ + stride_ * y);
        const bool ok = writer_.Write(rows.data(), ready - done);
        done = ready;
        {
            std::lock_guard<std::mutex> lk(lock_);
            written_ = done;
            stopped_ = !ok;
        }
        room_.notify_all();
        if (!ok) return;
        if (release_) {
            // Whole huge pages below the 16-row band being written: a page
            // that comes short needs its last band (TShortPage).
            GiveBackSamples(top_, released, stride_ * (done / 16 * 16));
        }
    }
}

TJpegPageSender::TJpegPageSender(bool recode, std::function<void(TImageBytes)> emit)
    : recode_(recode), emit_(std::move(emit)) {
    const unsigned threads = recode ? std::clamp(std::thread::hardware_concurrency() / 3, 1u, 2u) : 1u;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

TJpegPageSender::~TJpegPageSender() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void TJpegPageSender::Add(TImageBytes jpeg, TShortPage shortPage, std::unique_ptr<TJpegStreamRecoder> recoding) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return added_ - emitted_ < threads_.size() || failedAt_ != kNone; });
    if (failedAt_ != kNone) throw EScanConversion("the image library gave no image");
    waiting_.push_back({added_++, std::move(jpeg), std::move(shortPage), std::move(recoding)});
    changed_.notify_all();
}

void TJpegPageSender::Drain() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return emitted_ >= std::min(added_, failedAt_); });
    if (failedAt_ != kNone) throw EScanConversion("the image library gave no image");
}

void TJpegPageSender::Work() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return !waiting_.empty() || ending_; });
        // Pages behind a failed one are dropped: they all came after it.
        if (waiting_.empty() || failedAt_ != kNone) return;
        TWaiting next = std::move(waiting_.front());
        waiting_.pop_front();
        const uint64_t number = next.number;
        TImageBytes page = std::move(next.jpeg);
        guard.unlock();
        if (next.recoding)
            page = next.recoding->Result();
        else if (recode_)
            page = RecodeJpegAsLibrary(page, next.shortPage);
        next.recoding.reset();
        guard.lock();
        if (page.empty())
            failedAt_ = std::min(failedAt_, number);
        else
            done_.emplace(number, std::move(page));
        // One thread writes at a time, in page order, up to a failed page.
        while (!emitting_ && emitted_ < failedAt_ && done_.count(emitted_)) {
            emitting_ = true;
            TImageBytes image = std::move(done_.extract(emitted_).mapped());
            guard.unlock();
            emit_(std::move(image));
            guard.lock();
            emitting_ = false;
            ++emitted_;
        }
        changed_.notify_all();
    }
}

}  // namespace tavrel
