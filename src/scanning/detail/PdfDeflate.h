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
// read, and the rows no band needs any more go back to the system, so a
// page's samples are never all held at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrel {

// Gives the memory of a page buffer's samples from top up to upTo back to the
// system, whole 2 MiB pages of it (released: the bytes already given back,
// grown here).  The buffer must be a mapping of its own.
void GiveBackSamples(const uint8_t* top, size_t& released, size_t upTo);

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
    // passed, when set, hears the first row any band may still need each
    // time it grows (from a deflating thread).
    TBandDeflate(unsigned height, size_t rowBytes, std::function<void(unsigned y, uint8_t* out)> rowOf,
                 std::function<void(unsigned row)> passed = {});
    // Stops the threads (a page given up).
    ~TBandDeflate();
    TBandDeflate(const TBandDeflate&) = delete;
    TBandDeflate& operator=(const TBandDeflate&) = delete;

    // Rows up to count (top first) can be read.
    void Ready(unsigned count);
    // Waits until the rows up to count may be put in place without holding
    // more than a few megabytes no band has taken yet.
    void WaitForRoom(unsigned count);
    // The page ends with rows rows (at most the height, all ready): the
    // zlib stream of those, or false when deflate failed or no row came.
    bool Finish(unsigned rows, std::vector<std::vector<uint8_t>>& parts);

private:
    struct TState;
    void Work();
    std::unique_ptr<TState> state_;
};

// The reader's side for 8-bit grey or RGB samples in a buffer of the
// reader's own mapping: rows stride bytes apart from top, which must stay
// until Finish or the destructor.  The memory of rows no band needs any
// more is given back as the bands pass.
class TPdfRowDeflater {
public:
    TPdfRowDeflater(uint8_t* top, size_t stride, unsigned width, unsigned height, bool grey);
    ~TPdfRowDeflater();
    TPdfRowDeflater(const TPdfRowDeflater&) = delete;
    TPdfRowDeflater& operator=(const TPdfRowDeflater&) = delete;

    void RowsReady(unsigned count) { bands_->Ready(count); }
    void WaitForRoom(unsigned count) { bands_->WaitForRoom(count); }
    // rows: those that came; false when none came or deflate failed.
    bool Finish(unsigned rows, TDeflatedPage& page);

private:
    uint8_t* top_;
    size_t stride_;
    unsigned width_, height_;
    bool grey_;
    std::mutex releaseLock_;
    size_t released_ = 0;  // bytes from top given back
    std::unique_ptr<TBandDeflate> bands_;
};

}  // namespace tavrel
