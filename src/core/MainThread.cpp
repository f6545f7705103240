/*
 * Hands functions from other threads to the main thread through one locked queue, with an eventfd
 * to wake whoever polls it. Call queues an item and sleeps on doneCv until ProcessPending has run
 * it or Cancel has dropped it; Post queues and leaves. ProcessPending is driven by RunLoop, by
 * WaitServing, or by an outside loop watching WakeFd. The queue's lock guards the items, the
 * cancelled flags, done and the error handler, and is released while a queued function runs.
 */
#include "core/MainThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrel::mainthread {

namespace {

// Shared by the waiting caller and the queue item. error is written before done is set under the
// lock, so a caller that sees done can read it.
struct SyncCall {
    std::function<void()> fn;
    std::exception_ptr error;
    bool done = false;
    bool cancelled = false;
};

struct Item {
    std::function<void()> posted;
    std::shared_ptr<SyncCall> sync;
};

struct Queue {
    std::mutex lock;
    std::condition_variable doneCv;
    std::deque<Item> items;
    bool cancelled = false;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The first thread to reach Q() counts as main until SetMainThread replaces it.
    std::thread::id mainId = std::this_thread::get_id();
    std::atomic<bool> quit{false};
    std::atomic<int> quitCode{0};
    std::atomic<bool> loopRunning{false};
    std::function<void(std::exception_ptr)> postedErrorHandler;
};

Queue& Q() {
    static Queue* q = new Queue();  // never destroyed: threads may outlive statics
    return *q;
}

void Wake() {
    uint64_t one = 1;
    // The result is ignored: a write refused because the counter is full leaves the descriptor
    // readable anyway.
    [[maybe_unused]] ssize_t n = write(Q().fd, &one, sizeof one);
}

void DrainFd() {
    uint64_t v;
    while (read(Q().fd, &v, sizeof v) > 0) {
    }
}

}  // namespace

void SetMainThread() { Q().mainId = std::this_thread::get_id(); }

bool IsMainThread() { return std::this_thread::get_id() == Q().mainId; }

void CheckMainThread(const char* what) {
    if (Q().mainId != std::thread::id() && !IsMainThread())
        throw EWrongThread(std::string(what) + " called outside the main thread");
}

void Call(std::function<void()> fn) {
    // Queuing here would make the main thread wait for itself.
    if (IsMainThread()) {
        fn();
        return;
    }
    auto call = std::make_shared<SyncCall>();
    call->fn = std::move(fn);
    Queue& q = Q();
    std::unique_lock<std::mutex> lk(q.lock);
    if (q.cancelled) throw EMainThreadCancelled("The service is stopping");
    q.items.push_back(Item{nullptr, call});
    Wake();
    q.doneCv.wait(lk, [&] { return call->done || call->cancelled; });
    // A call already taken from the queue when Cancel runs is not marked, so its caller still
    // waits for the real outcome.
    if (call->cancelled && !call->done) throw EMainThreadCancelled("The service is stopping");
    if (call->error) std::rethrow_exception(call->error);
}

void Post(std::function<void()> fn) {
    Queue& q = Q();
    std::lock_guard<std::mutex> lk(q.lock);
    if (q.cancelled) return;
    q.items.push_back(Item{std::move(fn), nullptr});
    Wake();
}

int ProcessPending() {
    Queue& q = Q();
    // Drained before the queue is read: a call queued later writes the descriptor again, so the
    // next poll returns. Draining afterwards could swallow that wake-up.
    DrainFd();
    int ran = 0;
    for (;;) {
        Item item;
        {
            // The lock covers only the removal, so the function run below can itself use Post or
            // WaitServing.
            std::lock_guard<std::mutex> lk(q.lock);
            if (q.items.empty()) break;
            item = std::move(q.items.front());
            q.items.pop_front();
        }
        ++ran;
        if (item.sync) {
            try {
                item.sync->fn();
            } catch (...) {
                item.sync->error = std::current_exception();
            }
            std::lock_guard<std::mutex> lk(q.lock);
            item.sync->done = true;
            q.doneCv.notify_all();
        } else if (item.posted) {
            // A posted call has nobody to hand its failure to; it must not
            // take the loop down either.
            try {
                item.posted();
            } catch (...) {
                ReportUnhandled(std::current_exception());
            }
        }
    }
    return ran;
}

int WakeFd() { return Q().fd; }

void ReportUnhandled(std::exception_ptr error) {
    std::function<void(std::exception_ptr)> handler;
    {
        std::lock_guard<std::mutex> lk(Q().lock);
        // Copied out so that the handler runs without the lock and may post calls itself.
        handler = Q().postedErrorHandler;
    }
    if (handler) handler(error);
}

void SetPostedErrorHandler(std::function<void(std::exception_ptr)> handler) {
    std::lock_guard<std::mutex> lk(Q().lock);
    Q().postedErrorHandler = std::move(handler);
}

bool WaitServing(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (IsMainThread()) ProcessPending();
        if (done()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Short slices: done() has no way to wake us, the queue does.
        int slice = static_cast<int>(std::min<long long>(left.count(), 10));
        // Only the main thread serves the queue, so a new call cuts its wait short; other threads
        // sleep out the slice.
        if (IsMainThread()) {
            struct pollfd p = {Q().fd, POLLIN, 0};
            poll(&p, 1, slice);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
    }
}

void Cancel() {
    Queue& q = Q();
    std::lock_guard<std::mutex> lk(q.lock);
    q.cancelled = true;
    // Marked before clear() drops the queue's references; each waiting Call holds its own and
    // wakes to throw.
    for (auto& item : q.items)
        if (item.sync) item.sync->cancelled = true;
    q.items.clear();
    q.doneCv.notify_all();
}

bool IsCancelled() {
    std::lock_guard<std::mutex> lk(Q().lock);
    return Q().cancelled;
}

void Reset() {
    std::lock_guard<std::mutex> lk(Q().lock);
    Q().cancelled = false;
    Q().quit = false;
}

int RunLoop() {
    Queue& q = Q();
    q.loopRunning = true;
    while (!q.quit) {
        // Every post and Quit write the descriptor: nothing else can need
        // the loop, so an idle service sleeps here.
        struct pollfd p = {q.fd, POLLIN, 0};
        poll(&p, 1, -1);
        ProcessPending();
    }
    q.loopRunning = false;
    return q.quitCode;
}

void Quit(int code) {
    // Stored before quit, so a loop that sees the flag returns this code.
    Q().quitCode = code;
    Q().quit = true;
    Wake();
}

bool LoopRunning() { return Q().loopRunning; }

}  // namespace tavrel::mainthread
