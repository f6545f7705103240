/*
 * Keeps one refresh handler behind a mutex and runs a copy of it, so replacing it mid-refresh
 * leaves the running call intact.
 */
#include "printing/detail/PrintersManager.h"

#include <utility>

namespace tavrel {

void TPrintersManager::SetOnRefresh(TRefreshHandler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    onRefresh_ = std::move(handler);
}

void TPrintersManager::Refresh() {
    TRefreshHandler handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        handler = onRefresh_;
    }
    if (handler) handler();
}

}  // namespace tavrel
