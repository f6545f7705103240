#include "scanning/detail/PdfDeflate.h"
#include "scanning/detail/RowWork.h"

#include <sched.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace tavrel {

namespace {

constexpr size_t kBandBytes = 1u << 20;
constexpr size_t kWindow = 32768;
constexpr unsigned kMaxThreads = 4;
// Samples read that no band has taken yet, at most (the reader waits).
constexpr size_t kAhead = size_t(6) << 20;

// A deflate stream kept from band to band: a new one maps and faults in a
// quarter of a megabyte of tables each time.  Its state points back at it,
// so it stays where it is made.
struct TDeflateStream {
    z_stream z{};
    bool ready = false;
    TDeflateStream() = default;
    TDeflateStream(const TDeflateStream&) = delete;
    TDeflateStream& operator=(const TDeflateStream&) = delete;
    ~TDeflateStream() {
        if (ready) deflateEnd(&z);
    }
    // Fresh as deflateInit2 leaves it.
    bool Start() {
        if (ready) return deflateReset(&z) == Z_OK;
        ready = deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        return ready;
    }
};

}  // namespace

// A deflating thread's buffers: the rows of its band (when they are not
// deflated where they are), the band's deflate blocks before they are
// copied out at their size, and its deflate stream.  (A TIFF coder's
// thread takes its rows and codes in the first.)
struct TScratchLease::TScratch {
    std::vector<uint8_t> samples, out;
    TDeflateStream stream;
};

namespace {

// Two pages' threads at once: a feeder page's last bands and the next page's first.
TSparePool<std::unique_ptr<TScratchLease::TScratch>>& Scratches() {
    static TSparePool<std::unique_ptr<TScratchLease::TScratch>> pool(2 * kMaxThreads);
    return pool;
}

}  // namespace

TScratchLease::TScratchLease() : scratch_(Scratches().Take()) {
    if (!scratch_) scratch_ = std::make_unique<TScratch>();
}

TScratchLease::~TScratchLease() { Scratches().Give(std::move(scratch_)); }

std::vector<uint8_t>& TScratchLease::Samples() { return scratch_->samples; }

std::vector<uint8_t>& TScratchLease::Out() { return scratch_->out; }

namespace {

// Raw deflate blocks of one band, ended on a byte boundary (or as the
// stream's last block), primed with the window before it.  They are made in
// the thread's scratch buffer (reused from band to band: fresh memory costs
// more than the copy) and copied out at their size.
bool DeflateBand(const uint8_t* window, size_t windowSize, const uint8_t* data, size_t size, bool last,
                 TDeflateStream& stream, std::vector<uint8_t>& scratch, std::vector<uint8_t>& result) {
    if (!stream.Start()) return false;
    z_stream& z = stream.z;
    bool ok = windowSize == 0 || deflateSetDictionary(&z, window, static_cast<uInt>(windowSize)) == Z_OK;
    std::vector<uint8_t>& out = scratch;
    // Scanned pages mostly deflate to a fraction: the buffer grows when not.
    out.resize(std::max<size_t>(out.size(), std::min<size_t>(deflateBound(&z, size) + 16, kBandBytes / 4)));
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = static_cast<uInt>(size);
    size_t used = 0;
    for (int rc = Z_OK; ok;) {
        z.next_out = out.data() + used;
        z.avail_out = static_cast<uInt>(out.size() - used);
        rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        used = out.size() - z.avail_out;
        if (rc == Z_STREAM_ERROR)
            ok = false;
        else if (z.avail_out != 0 || rc == Z_STREAM_END)
            break;  // all of it is out
        else
            out.resize(out.size() * 2);
    }
    ok = ok && z.avail_in == 0;
    if (ok) result.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(used));
    return ok;
}

}  // namespace

unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void GiveBackSamples(const uint8_t* top, size_t& released, size_t upTo) {
    constexpr uintptr_t kChunk = uintptr_t(2) << 20;
    const auto base = reinterpret_cast<uintptr_t>(top);
    const auto begin = (base + released + kChunk - 1) & ~(kChunk - 1);
    const auto end = (base + upTo) & ~(kChunk - 1);
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
        released = end - base;
    }
}

TSampleRing::~TSampleRing() {
    if (data_) ::munmap(data_, size_);
}

uint8_t* TSampleRing::Reserve(size_t bytes) {
    if (bytes <= size_) return data_;
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    // Whole huge pages, in huge pages where the system allows.
    constexpr size_t kHuge = size_t(2) << 20;
    const size_t size = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, size, MADV_HUGEPAGE);
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    return data_;
}

struct TBandDeflate::TState : TRowWork {
    size_t rowBytes;
    unsigned bandRows, windowRows, bands;
    std::function<void(unsigned, uint8_t*)> rowOf;
    std::function<const uint8_t*(unsigned)> rowAt;

    unsigned nextBand = 0;  // the next band a thread takes
    std::vector<std::vector<uint8_t>> parts;
    std::vector<uLong> checks, lengths;
    // The bands, from the first, that the first n rows make ready: a band
    // once a row past it came (only then is it known that it does not end
    // the stream), the last once the page's last row did.
    unsigned ReadyUnits(unsigned n) const override { return n >= height ? bands : n == 0 ? 0 : (n - 1) / bandRows; }
    // The first row a band not deflated yet may still read.
    unsigned Needed() const {
        if (lowestOpen >= bands) return height;
        const unsigned first = lowestOpen * bandRows;
        return first > windowRows ? first - windowRows : 0;
    }
};

TBandDeflate::TBandDeflate(unsigned height, size_t rowBytes, std::function<void(unsigned, uint8_t*)> rowOf)
    : state_(std::make_unique<TState>()) {
    state_->rowOf = std::move(rowOf);
    Start(height, rowBytes);
}

TBandDeflate::TBandDeflate(unsigned height, size_t rowBytes, std::function<const uint8_t*(unsigned)> rowAt)
    : state_(std::make_unique<TState>()) {
    state_->rowAt = std::move(rowAt);
    Start(height, rowBytes);
}

void TBandDeflate::Start(unsigned height, size_t rowBytes) {
    TState& s = *state_;
    s.height = height;
    s.rowBytes = std::max<size_t>(rowBytes, 1);
    s.bandRows = static_cast<unsigned>(std::max<size_t>(1, kBandBytes / s.rowBytes));
    s.windowRows = static_cast<unsigned>((kWindow + s.rowBytes - 1) / s.rowBytes);
    s.bands = (height + s.bandRows - 1) / s.bandRows;
    s.done.assign(s.bands, false);
    s.parts.assign(s.bands, {});
    s.checks.assign(s.bands, 0);
    s.lengths.assign(s.bands, 0);
    static const unsigned cores = UsableCores();
    const unsigned threads = std::min<unsigned>(s.bands, std::min(cores, kMaxThreads));
    s.StartWorkers(threads, [this](unsigned worker) { Work(worker); });
}

TBandDeflate::~TBandDeflate() { state_->Stop(); }

void TBandDeflate::Ready(unsigned count) { state_->Ready(count); }

unsigned TBandDeflate::BandRows() const { return state_->bandRows; }

unsigned TBandDeflate::AheadRows() const {
    return static_cast<unsigned>(std::max<size_t>(kAhead / state_->rowBytes, 2 * state_->bandRows));
}

unsigned TBandDeflate::WaitForRoom(unsigned count) {
    TState& s = *state_;
    const unsigned ahead = AheadRows();
    std::unique_lock<std::mutex> guard(s.lock);
    s.changed.wait(guard, [&] { return count <= s.Needed() + ahead || s.failed || s.stopping; });
    return s.failed || s.stopping ? 0 : s.Needed() + ahead;
}

void TBandDeflate::Work(unsigned worker) {
    TState& s = *state_;
    TScratchLease scratch;
    std::vector<uint8_t>& samples = scratch.Samples();
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        if (s.stopping || s.failed || s.nextBand >= s.bands) return;
        const unsigned band = s.nextBand++;
        const unsigned first = band * s.bandRows;
        // A band is deflated once it is ready, or the page ended.
        s.WaitForUnit(guard, worker, band);
        if (s.stopping || s.failed) return;
        const unsigned end = s.End();
        if (first >= end) {
            s.done[band] = true;  // past the page's end: nothing
            continue;
        }
        const unsigned last = std::min(first + s.bandRows, end);
        const bool final = last == end;
        guard.unlock();

        bool ok = true;
        try {
            // The window a single stream would have had: the rows before.
            const unsigned before = std::min(first, s.windowRows);
            const size_t window = std::min(static_cast<size_t>(before) * s.rowBytes, kWindow);
            const uint8_t* own;
            const uint8_t* windowAt = nullptr;
            if (s.rowAt) {
                own = s.rowAt(first);
                if (window) windowAt = s.rowAt(first - 1) + s.rowBytes - window;
            } else {
                samples.resize(static_cast<size_t>(last - first + before) * s.rowBytes);
                for (unsigned y = first - before; y < last; ++y)
                    s.rowOf(y, samples.data() + static_cast<size_t>(y - first + before) * s.rowBytes);
                own = samples.data() + static_cast<size_t>(before) * s.rowBytes;
                windowAt = own - window;
            }
            const size_t ownSize = static_cast<size_t>(last - first) * s.rowBytes;
            std::vector<uint8_t> out;
            ok = DeflateBand(windowAt, window, own, ownSize, final, scratch.scratch_->stream, scratch.Out(), out);
            const uLong check = adler32(adler32(0, nullptr, 0), own, static_cast<uInt>(ownSize));
            guard.lock();
            s.parts[band] = std::move(out);
            s.checks[band] = check;
            s.lengths[band] = ownSize;
        } catch (const std::bad_alloc&) {
            ok = false;
            guard.lock();
        }
        s.MarkDone(band, ok);
        s.TellUnitDone();
    }
}

bool TBandDeflate::Finish(unsigned rows, std::vector<std::vector<uint8_t>>& parts) {
    TState& s = *state_;
    if (!s.EndPage(rows, s.bandRows)) return false;
    const unsigned bands = (s.rows + s.bandRows - 1) / s.bandRows;
    // The zlib header of the fastest level, and the check of all samples.
    uLong check = s.checks[0];
    for (unsigned b = 1; b < bands; ++b)
        check = adler32_combine(check, s.checks[b], static_cast<z_off_t>(s.lengths[b]));
    s.parts.resize(bands);
    s.parts.front().insert(s.parts.front().begin(), {0x78, 0x01});
    s.parts.back().insert(s.parts.back().end(), {static_cast<uint8_t>(check >> 24), static_cast<uint8_t>(check >> 16),
                                                 static_cast<uint8_t>(check >> 8), static_cast<uint8_t>(check)});
    parts = std::move(s.parts);
    return true;
}

TPdfRowDeflater::TPdfRowDeflater(TSampleRing& ring, size_t stride, unsigned width, unsigned height, bool grey)
    : stride_(stride),
      rowBytes_(static_cast<size_t>(width) * (grey ? 1 : 3)),
      width_(width),
      height_(height),
      grey_(grey) {
    // Deflated where they are in the ring: a band's rows never wrap round
    // its end, and the window before a band is the end of the band before.
    bands_ = std::make_unique<TBandDeflate>(height, rowBytes_,
                                            [this](unsigned y) -> const uint8_t* { return RowAt(y); });
    // The rows a reader may hold ahead of the bands, and one more for the
    // row being filled while the last of them waits, in whole bands.
    const unsigned band = bands_->BandRows();
    ringRows_ = (bands_->AheadRows() + 1 + band - 1) / band * band;
    ring_ = ring.Reserve(static_cast<size_t>(ringRows_) * rowBytes_);
}

TPdfRowDeflater::~TPdfRowDeflater() = default;

void TPdfRowDeflater::Put(const uint8_t* data, size_t size) {
    unsigned ready = row_;
    while (size > 0 && row_ < height_) {
        if (lineAt_ == 0 && row_ >= room_) {
            // The row's slot may still hold one a band is to read.
            bands_->Ready(ready);
            room_ = bands_->WaitForRoom(row_ + 1);
            if (room_ <= row_) return;  // deflate failed: Finish says so
        }
        const size_t take = std::min(size, stride_ - lineAt_);
        if (lineAt_ < rowBytes_) std::memcpy(RowAt(row_) + lineAt_, data, std::min(take, rowBytes_ - lineAt_));
        lineAt_ += take;
        data += take;
        size -= take;
        if (lineAt_ == stride_) {
            lineAt_ = 0;
            ready = ++row_;
        }
    }
    bands_->Ready(ready);
}

bool TPdfRowDeflater::Finish(TDeflatedPage& page) {
    page = {};
    if (row_ == 0 || !bands_->Finish(row_, page.parts)) return false;
    page.width = width_;
    page.height = row_;
    page.grey = grey_;
    return true;
}

}  // namespace tavrel
