#include "core/BackgroundRelease.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrel {

namespace {

class TReleaser {
public:
    // False when there is no release thread: the caller ends the object.
    bool Take(std::unique_ptr<TReleasable>& object) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!started_) {
            started_ = true;
            try {
                std::thread([this] { Run(); }).detach();
                running_ = true;
            } catch (const std::system_error&) {
                return false;
            }
        }
        if (!running_) return false;
        queue_.push_back(std::move(object));
        wake_.notify_one();
        return true;
    }

private:
    void Run() {
        std::vector<std::unique_ptr<TReleasable>> batch;
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return !queue_.empty(); });
            batch.swap(queue_);
            guard.unlock();
            // In the order they came.
            for (auto& object : batch) object.reset();
            batch.clear();
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<TReleasable>> queue_;
    bool started_ = false;
    bool running_ = false;
};

}  // namespace

void detail::ReleaseInBackground(std::unique_ptr<TReleasable> object) {
    // Never destroyed: connection threads are detached, and may hand
    // objects over until the process ends.
    static TReleaser* const releaser = new TReleaser;
    if (!releaser->Take(object)) object.reset();
}

}  // namespace tavrel
