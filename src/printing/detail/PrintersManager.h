// The place through which a refresh of the printer list is asked for.  It
// only hands the request to the handler its owner set; on this platform the
// owner's handler has nothing to do, since every printer object enumerates
// the printing service's destinations on its own first use.
#pragma once

#include <functional>
#include <mutex>

namespace tavrel {

class TPrintersManager {
public:
    using TRefreshHandler = std::function<void()>;

    TPrintersManager() = default;
    TPrintersManager(const TPrintersManager&) = delete;
    TPrintersManager& operator=(const TPrintersManager&) = delete;

    // Any thread.
    void SetOnRefresh(TRefreshHandler handler);
    // Any thread.  The handler runs outside the lock, so it may call back in.
    void Refresh();

private:
    std::mutex lock_;  // onRefresh_
    TRefreshHandler onRefresh_;
};

}  // namespace tavrel
