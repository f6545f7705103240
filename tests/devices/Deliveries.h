// What a link's owner was told on the main thread, for tests to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/MainThread.h"

namespace tavrel::test {

// Gathers delivered texts with their arrival times under one mutex, so that a test can block until
// enough has come in and then inspect it. Add appends an item and wakes the waiters; both waits
// re-check their condition on each wake and return false if the limit passes first. The getters
// return copies made under the lock, so a test can keep them while more deliveries arrive.
class Deliveries {
public:
    // One delivery (called by the owner's OnReadData).
    void Add(std::string text) {
        std::lock_guard<std::mutex> guard(lock_);
        // And-ing with the old value makes one delivery off the main thread stick; with no
        // deliveries the answer stays true.
        onMainThread_ = onMainThread_ && mainthread::IsMainThread();
        items_.push_back({std::move(text), std::chrono::steady_clock::now()});
        changed_.notify_all();
    }
    // Waits until the joined text has at least count bytes.
    bool WaitForBytes(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return JoinedLocked().size() >= count; });
    }
    bool WaitForCount(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return items_.size() >= count; });
    }
    std::string Joined() {
        std::lock_guard<std::mutex> guard(lock_);
        return JoinedLocked();
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> out;
        for (const auto& i : items_) out.push_back(i.text);
        return out;
    }
    std::vector<std::chrono::steady_clock::time_point> Times() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const auto& i : items_) out.push_back(i.at);
        return out;
    }
    bool AllOnMainThread() {
        std::lock_guard<std::mutex> guard(lock_);
        return onMainThread_;
    }

private:
    // The caller must hold lock_. The mutex is not recursive, so the predicate in WaitForBytes
    // uses this and not Joined.
    std::string JoinedLocked() const {
        std::string out;
        for (const auto& i : items_) out += i.text;
        return out;
    }
    struct Item {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Item> items_;
    bool onMainThread_ = true;
};

}  // namespace tavrel::test
