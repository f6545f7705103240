// Watches for a change of the system's default printer.  The printing
// service offers no such notice here, so the printer-list watcher makes one
// and never starts it; what stands is its lifetime: a watcher that was never
// started is released without waiting.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace tavrel {

class TDefaultPrinterWatcher {
public:
    using TChangeHook = std::function<void()>;

    TDefaultPrinterWatcher() = default;
    // StopThread.
    ~TDefaultPrinterWatcher();
    TDefaultPrinterWatcher(const TDefaultPrinterWatcher&) = delete;
    TDefaultPrinterWatcher& operator=(const TDefaultPrinterWatcher&) = delete;

    // Set by the owner before Start.
    void SetOnChange(TChangeHook hook);
    // Starts the thread (its body returns at once).  Once only.
    void Start();
    // Asks the thread to end and waits for it, unless that was asked before.
    void StopThread();

    bool Started() const;
    bool Terminated() const;

private:
    void Execute();

    mutable std::mutex lock_;  // every field below
    TChangeHook onChange_;
    bool terminated_ = false;
    std::thread thread_;
};

}  // namespace tavrel
