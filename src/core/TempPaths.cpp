#include "core/TempPaths.h"

#include <filesystem>
#include <mutex>
#include <set>

namespace tavrel {

namespace {

struct Registry {
    std::mutex lock;
    std::multiset<std::string> paths;  // a path may be registered by two owners
    bool closed = false;
};

// Never destroyed: connection threads may still register while the process
// runs its exit handlers.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

void Remove(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace

void TrackTemporary(const std::string& path) {
    if (path.empty()) return;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.closed) {
        Remove(path);
        return;
    }
    r.paths.insert(path);
}

void UntrackTemporary(const std::string& path) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    if (auto it = r.paths.find(path); it != r.paths.end()) r.paths.erase(it);
}

void RemoveTrackedTemporaries() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    r.closed = true;
    for (const std::string& path : r.paths) Remove(path);
    r.paths.clear();
}

}  // namespace tavrel
