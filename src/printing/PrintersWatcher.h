// The service's place for watching the printer list.  The printing service
// here sends no notice of new, changed or deleted printers, so nothing is
// watched: the thread ends at once, the default-printer watcher is never
// started and nothing subscribes.  What it offers the handlers is the refresh
// call of "refresh_printers", through its printers manager.
//
// Made, started and freed on the main thread by the tray window; handlers
// call RefreshPrinters on their connection threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "printing/detail/DefaultPrinterWatcher.h"
#include "printing/detail/PrintersManager.h"

namespace tavrel {

// What a printer-change notice would carry.
class TExtendedInfoPrinter;
using TPrinterChangeCallback = std::function<void(uint32_t key, const TExtendedInfoPrinter& printer, bool removed)>;

class TPrintersWatcher {
public:
    // The logger is kept for the watcher's notices; nothing writes to it yet.
    explicit TPrintersWatcher(TEventLogPtr logger);
    // Stops the thread, drops every subscription, frees the default-printer
    // watcher (never started: not waited for) and the printers manager.
    ~TPrintersWatcher();
    TPrintersWatcher(const TPrintersWatcher&) = delete;
    TPrintersWatcher& operator=(const TPrintersWatcher&) = delete;

    // Main thread.  The thread body returns at once.
    void Start();
    // Main thread; waits for the thread (idempotent).
    void Stop();

    // Any thread: drops the callbacks of a key; an unknown key does nothing.
    void Unsubscribe(uint32_t key);
    size_t SubscriptionCount() const;

    // Any thread.  Asks the printers manager for a fresh printer list; throws
    // "Failed to refresh printers." without one.
    void RefreshPrinters();

    TDefaultPrinterWatcher* DefaultPrinterWatcher() const { return defaultPrinterWatcher_.get(); }
    TPrintersManager* PrintersManager() const { return printersManager_.get(); }
    const TEventLogPtr& Logger() const { return logger_; }

private:
    void Execute();
    void OnPrintersRefresh();
    void OnDefaultPrinterChanged();

    TEventLogPtr logger_;
    mutable std::mutex lock_;  // callbacks_
    std::map<uint32_t, std::vector<TPrinterChangeCallback>> callbacks_;
    std::unique_ptr<TDefaultPrinterWatcher> defaultPrinterWatcher_;
    std::unique_ptr<TPrintersManager> printersManager_;

    std::mutex threadLock_;  // thread_, stopped_
    std::thread thread_;
    bool stopped_ = false;
};

}  // namespace tavrel
