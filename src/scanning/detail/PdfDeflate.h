// A PDF page's samples, deflated as they come.
//
// A PDF page image holds its samples (grey, or R, G, B; rows top first) as
// one zlib stream.  Deflate is the slow part of a PDF scan, so the samples
// are cut into bands of about 1 MB, each deflated on its own (primed with
// the 32 kB before it, as one stream would have seen them, and ended on a
// byte boundary) on a few threads; the bands join into one zlib stream whose
// check value is combined from theirs.  Band sizes depend on the row length
// only, never on the thread count or on how the rows arrived, so a page
// always gives the same bytes.
//
// TBandDeflate takes its rows from a function as they become ready;
// TPdfRowDeflater is the reader's side for samples read straight from the
// scanner (8-bit grey or RGB): bands are deflated while the next rows are
// read, the rows passing through a ring of a few megabytes (TSampleRing)
// that the pages of a feeder share, so a page's samples are never all held
// at once and no page faults in fresh memory for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrel {

// The cores this process may run on (a CPU set or taskset may allow fewer
// than the machine has): more working threads than that only take turns.
unsigned UsableCores();

// Gives the memory of a page buffer's samples from top up to upTo back to the
// system, whole 2 MiB pages of it (released: the bytes already given back,
// grown here).  The buffer must be a mapping of its own.
void GiveBackSamples(const uint8_t* top, size_t& released, size_t upTo);

// A row worker's scratch buffers, taken from a small pool when its thread
// starts and given back when it ends: a page's threads are new, and the
// first touch of fresh memory costs more than the bytes put in it.
class TScratchLease {
public:
    TScratchLease();
    ~TScratchLease();
    TScratchLease(const TScratchLease&) = delete;
    TScratchLease& operator=(const TScratchLease&) = delete;

    std::vector<uint8_t>& Samples();
    std::vector<uint8_t>& Out();

    struct TScratch;

private:
    friend class TBandDeflate;  // its deflate stream
    std::unique_ptr<TScratch> scratch_;
};

// The memory rows pass through on their way to the deflating threads: one
// mapping, kept from page to page (the first touch of fresh memory costs
// more than reading the samples, on a virtual machine several times more).
class TSampleRing {
public:
    TSampleRing() = default;
    ~TSampleRing();
    TSampleRing(const TSampleRing&) = delete;
    TSampleRing& operator=(const TSampleRing&) = delete;
    // At least bytes of it (what it held before is lost when it grows).
    uint8_t* Reserve(size_t bytes);

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// A page's samples deflated for a PDF image: one zlib stream, in parts.
struct TDeflatedPage {
    unsigned width = 0, height = 0;
    bool grey = false;
    std::vector<std::vector<uint8_t>> parts;
};

class TBandDeflate {
public:
    // rowOf copies row y (top first, rowBytes long) to out; it is called on
    // the deflating threads, only for rows already announced by Ready.
    TBandDeflate(unsigned height, size_t rowBytes, std::function<void(unsigned y, uint8_t* out)> rowOf);
    // Rows deflated where they are: rowAt gives row y, and a band's rows
    // (BandRows of them from a multiple of it) follow each other there, as
    // do the last rows of the band before.
    TBandDeflate(unsigned height, size_t rowBytes, std::function<const uint8_t*(unsigned y)> rowAt);
    // Stops the threads (a page given up).
    ~TBandDeflate();
    TBandDeflate(const TBandDeflate&) = delete;
    TBandDeflate& operator=(const TBandDeflate&) = delete;

    // Rows up to count (top first) can be read.
    void Ready(unsigned count);
    // Waits until the rows up to count may be put in place without holding
    // more than AheadRows rows a band may still read; gives how many rows
    // may be in place now (count or more, or fewer when the page failed).
    unsigned WaitForRoom(unsigned count);
    // Rows a reader may hold beyond the first one a band may still read.
    unsigned AheadRows() const;
    unsigned BandRows() const;
    // The page ends with rows rows (at most the height, all ready): the
    // zlib stream of those, or false when deflate failed or no row came.
    bool Finish(unsigned rows, std::vector<std::vector<uint8_t>>& parts);

private:
    struct TState;
    void Start(unsigned height, size_t rowBytes);
    void Work(unsigned worker);
    std::unique_ptr<TState> state_;
};

// The reader's side for 8-bit grey or RGB samples as the scanner hands
// them: lines stride bytes apart (padding past the samples dropped), in
// pieces of any size.  The rows wait in the ring (which must stay until
// Finish or the destructor) until their band has taken them.
class TPdfRowDeflater {
public:
    TPdfRowDeflater(TSampleRing& ring, size_t stride, unsigned width, unsigned height, bool grey);
    ~TPdfRowDeflater();
    TPdfRowDeflater(const TPdfRowDeflater&) = delete;
    TPdfRowDeflater& operator=(const TPdfRowDeflater&) = delete;

    // The next piece of the scanner's data; what goes past the page's
    // height is dropped.  Waits while the deflating threads catch up.
    void Put(const uint8_t* data, size_t size);
    // Whole rows so far.
    unsigned Rows() const { return row_; }
    // The page ends with the rows that came: false when none came or
    // deflate failed.
    bool Finish(TDeflatedPage& page);

private:
    uint8_t* RowAt(unsigned y) const { return ring_ + static_cast<size_t>(y % ringRows_) * rowBytes_; }

    size_t stride_, rowBytes_;
    unsigned width_, height_;
    bool grey_;
    uint8_t* ring_ = nullptr;
    unsigned ringRows_ = 0;
    unsigned row_ = 0;   // the row being put in place
    size_t lineAt_ = 0;  // bytes of its scanner line that came
    unsigned room_ = 0;  // rows that may be in place without waiting
    std::unique_ptr<TBandDeflate> bands_;
};

}  // namespace tavrel
