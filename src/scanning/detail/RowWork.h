// Work a few threads do on a page's rows while the reader puts them in
// place, unit by unit (a PDF page's bands, a TIFF page's runs of strips):
// the state they share and its steps that do not depend on the work.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavrel {

struct TRowWork {
    std::mutex lock;
    std::condition_variable changed;
    unsigned height = 0;      // the page's rows as announced
    unsigned ready = 0;       // rows in place, top first
    unsigned rows = 0;        // the page's rows, once finished
    unsigned lowestOpen = 0;  // the lowest unit not done yet
    bool finished = false, failed = false, stopping = false;
    std::vector<bool> done;  // one per unit
    std::vector<std::thread> threads;

    virtual ~TRowWork() = default;

    unsigned End() const { return finished ? rows : height; }
    // The units, from the first, that the first n rows make ready (a unit's
    // workers may begin on it).
    virtual unsigned ReadyUnits(unsigned n) const = 0;

    // Starts workers threads, each running work(its number).
    template <class Work>
    void StartWorkers(unsigned workers, Work work) {
        for (unsigned i = 0; i < workers; ++i) waits_.push_back(std::make_unique<TUnitWait>());
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([work, i] { work(i); });
    }
    // A worker (under the lock) waits until its unit is ready, or the page
    // has ended, failed or stops.
    void WaitForUnit(std::unique_lock<std::mutex>& guard, unsigned worker, unsigned unit) {
        TUnitWait& wait = *waits_[worker];
        wait.unit = unit;
        wait.waiting = true;
        wait.rows.wait(guard, [&] { return stopping || failed || finished || ReadyUnits(ready) > unit; });
        wait.waiting = false;
    }

    // Rows up to count are in place.  The workers wait for whole units, so
    // a worker is woken only when its unit is ready, not at every piece the
    // reader puts in place, nor when another's is: on a virtual machine
    // each wake of a sleeping thread is a signal between processors that
    // the reader pays for, and telling six threads of each 64 kB read had
    // slowed the reader to a third of its pace.
    void Ready(unsigned count) {
        std::vector<std::condition_variable*> wake;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (count <= ready) return;
            const unsigned before = ready;
            ready = std::min(count, height);
            const unsigned units = ReadyUnits(ready);
            if (units == ReadyUnits(before)) return;
            for (const auto& wait : waits_)
                if (wait->waiting && wait->unit < units) wake.push_back(&wait->rows);
        }
        for (std::condition_variable* rowsCame : wake) rowsCame->notify_one();
    }
    // A unit is done (after MarkDone and what follows it): a failure ends
    // every worker's wait, a unit done only those waiting on changed.
    void TellUnitDone() {
        if (failed)
            WakeAll();
        else
            changed.notify_all();
    }
    // A unit is over, well or not (under the lock; the caller tells the
    // others once it has done what follows: TellUnitDone).
    void MarkDone(unsigned unit, bool ok) {
        failed = failed || !ok;
        done[unit] = true;
        while (lowestOpen < done.size() && done[lowestOpen]) ++lowestOpen;
    }
    // The page ends with pageRows rows (at most those in place); waits for
    // the threads.  True when no unit failed, a row came, and every unit of
    // unitRows rows that holds one is done.
    bool EndPage(unsigned pageRows, unsigned unitRows) {
        return EndPage(pageRows, [unitRows](unsigned n) { return (n + unitRows - 1) / unitRows; });
    }
    // The same for units of their own sizes: unitsHolding(n) is the
    // number of units (from the first) that hold the first n rows.
    template <class UnitsHolding>
    bool EndPage(unsigned pageRows, UnitsHolding unitsHolding) {
        {
            std::lock_guard<std::mutex> guard(lock);
            rows = std::min({pageRows, ready, height});
            finished = true;
        }
        WakeAll();
        Join();
        if (failed || rows == 0) return false;
        for (unsigned u = 0; u < unitsHolding(rows); ++u)
            if (!done[u]) return false;
        return true;
    }
    // The page given up: the threads stop where they are.
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        WakeAll();
        Join();
    }

private:
    // Tells everyone waiting: the page ended, failed or stops.
    void WakeAll() {
        changed.notify_all();
        for (const auto& wait : waits_) wait->rows.notify_all();
    }

    struct TUnitWait {
        std::condition_variable rows;
        unsigned unit = 0;
        bool waiting = false;
    };
    std::vector<std::unique_ptr<TUnitWait>> waits_;  // one per worker

    void Join() {
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

// Buffers that pass through every page, kept for the next ones rather than
// freed and faulted in afresh (on a virtual machine a fault per 4 KiB costs
// more than the bytes put in it); at most kept of them.  Any thread.
template <class T>
class TSparePool {
public:
    explicit TSparePool(size_t kept) : kept_(kept) {}
    // One kept before, or an empty T.
    T Take() {
        std::lock_guard<std::mutex> guard(lock_);
        if (spare_.empty()) return T{};
        T item = std::move(spare_.back());
        spare_.pop_back();
        return item;
    }
    void Give(T item) {
        std::lock_guard<std::mutex> guard(lock_);
        if (spare_.size() < kept_) spare_.push_back(std::move(item));
    }

private:
    const size_t kept_;
    std::mutex lock_;
    std::vector<T> spare_;
};

}  // namespace tavrel
