#include "printing/PrintersWatcher.h"

#include <utility>

#include "core/Exceptions.h"

namespace tavrel {

TPrintersWatcher::TPrintersWatcher(TEventLogPtr logger)
    : logger_(std::move(logger)),
      defaultPrinterWatcher_(std::make_unique<TDefaultPrinterWatcher>()),
      printersManager_(std::make_unique<TPrintersManager>()) {
    defaultPrinterWatcher_->SetOnChange([this] { OnDefaultPrinterChanged(); });
    printersManager_->SetOnRefresh([this] { OnPrintersRefresh(); });
}

TPrintersWatcher::~TPrintersWatcher() {
    Stop();
    std::vector<uint32_t> keys;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& entry : callbacks_) keys.push_back(entry.first);
    }
    for (uint32_t key : keys) Unsubscribe(key);
    // The hooks point back at this object: they go before it does.
    defaultPrinterWatcher_.reset();
    printersManager_.reset();
}

void TPrintersWatcher::Start() {
    std::lock_guard<std::mutex> guard(threadLock_);
    if (thread_.joinable() || stopped_) return;
    thread_ = std::thread([this] { Execute(); });
}

void TPrintersWatcher::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        stopped_ = true;
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

void TPrintersWatcher::Execute() {
    // Nothing to watch: the printing service here sends no printer notices.
}

void TPrintersWatcher::Unsubscribe(uint32_t key) {
    std::vector<TPrinterChangeCallback> dropped;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = callbacks_.find(key);
        if (it == callbacks_.end()) return;
        dropped = std::move(it->second);
        callbacks_.erase(it);
    }
    // The callbacks are destroyed outside the lock: what they hold may call in.
}

size_t TPrintersWatcher::SubscriptionCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return callbacks_.size();
}

void TPrintersWatcher::RefreshPrinters() {
    if (!printersManager_) throw Exception("Failed to refresh printers.");
    printersManager_->Refresh();
}

void TPrintersWatcher::OnPrintersRefresh() {
    // Every printer object enumerates the destinations on its first use, so
    // the next list a page asks for is fresh without anything done here.
}

void TPrintersWatcher::OnDefaultPrinterChanged() {}

}  // namespace tavrel
