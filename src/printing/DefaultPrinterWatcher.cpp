#include "printing/detail/DefaultPrinterWatcher.h"

#include <stdexcept>
#include <utility>

namespace tavrel {

TDefaultPrinterWatcher::~TDefaultPrinterWatcher() { StopThread(); }

void TDefaultPrinterWatcher::SetOnChange(TChangeHook hook) {
    std::lock_guard<std::mutex> guard(lock_);
    onChange_ = std::move(hook);
}

void TDefaultPrinterWatcher::Start() {
    std::lock_guard<std::mutex> guard(lock_);
    if (thread_.joinable() || terminated_) throw std::logic_error("The default-printer watcher was started already");
    thread_ = std::thread([this] { Execute(); });
}

void TDefaultPrinterWatcher::Execute() {
    // The printing service here sends no notice of a new default printer.
}

void TDefaultPrinterWatcher::StopThread() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (terminated_) return;
        terminated_ = true;
        thread = std::move(thread_);
    }
    // Joined outside the lock: the thread body may take it.
    if (thread.joinable()) thread.join();
}

bool TDefaultPrinterWatcher::Started() const {
    std::lock_guard<std::mutex> guard(lock_);
    return thread_.joinable();
}

bool TDefaultPrinterWatcher::Terminated() const {
    std::lock_guard<std::mutex> guard(lock_);
    return terminated_;
}

}  // namespace tavrel
