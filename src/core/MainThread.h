// One queue of calls into the main thread.  Other threads either wait for a
// call to finish (exceptions travel back to them) or post it and go on.  The
// main thread serves the queue from its event loop (Qt or headless) and also
// while it waits for something itself, so a thread that needs the main thread
// while the main thread waits for it can never deadlock.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "core/Exceptions.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EMainThreadCancelled, Exception);
// A user-interface call from a thread other than the main thread.
TAVREL_DECLARE_EXCEPTION(EWrongThread, Exception);

namespace mainthread {

// Marks the calling thread as the main thread (once, at start-up).
void SetMainThread();
bool IsMainThread();
// The user interface's guard: throws EWrongThread naming what was called when
// another thread calls it once a main thread is set.  Windows and boxes are
// reached from other threads only through Call or Post.
void CheckMainThread(const char* what);

// Runs fn on the main thread and waits.  On the main thread it runs at once.
// Throws EMainThreadCancelled when stopping has begun (the call may not run).
void Call(std::function<void()> fn);

template <class R>
R CallResult(std::function<R()> fn) {
    if constexpr (std::is_void_v<R>) {
        Call(std::move(fn));
    } else {
        std::optional<R> out;
        Call([&] { out.emplace(fn()); });
        return std::move(*out);
    }
}

// Queues fn for the main thread and returns at once.  Dropped after Cancel.
// Calls queued while the main thread sits in a modal box (a message box, the
// site prompt, the print dialog) run inside that box's own event loop: code
// posted or called from other threads must not assume that the code which
// opened the box has returned.
void Post(std::function<void()> fn);

// Receives exceptions that escape posted calls (nobody waits for those).
// Without a handler they are dropped.
void SetPostedErrorHandler(std::function<void(std::exception_ptr)> handler);
// Hands an exception caught at an event-loop boundary to that handler.
void ReportUnhandled(std::exception_ptr error);

// Runs every queued call (main thread only).  Returns how many ran.
int ProcessPending();

// An eventfd that becomes readable when calls are queued: event loops watch it.
int WakeFd();

// On the main thread: waits until done() holds or the timeout passes, serving
// the queue meanwhile.  Returns done().
bool WaitServing(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Stopping begins: pending and future synchronous calls fail with
// EMainThreadCancelled, posted calls are dropped.
void Cancel();
bool IsCancelled();
// Undoes Cancel (tests that run several service lifetimes in one process).
void Reset();

// The headless event loop: serves the queue until Quit(code); returns code.
int RunLoop();
void Quit(int code);
bool LoopRunning();

}  // namespace mainthread
}  // namespace tavrel
