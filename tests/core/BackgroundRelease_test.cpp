#include "core/BackgroundRelease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace tavrel;
using namespace std::chrono_literals;

namespace {

// What the ends of the objects below saw, under one lock.
struct TEnds {
    std::mutex lock;
    std::condition_variable changed;
    bool firstMayEnd = false;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
};

// Its end (the first one's) waits until the test lets it go, then says so.
class TSlowToEnd {
public:
    TSlowToEnd(TEnds& ends, int number) : ends_(&ends), number_(number) {}
    TSlowToEnd(TSlowToEnd&& other) noexcept : ends_(std::exchange(other.ends_, nullptr)), number_(other.number_) {}
    TSlowToEnd& operator=(TSlowToEnd&&) = delete;
    ~TSlowToEnd() {
        if (!ends_) return;
        std::unique_lock<std::mutex> guard(ends_->lock);
        // Ended on the caller's thread, it would wait in vain: it gives up.
        if (number_ == 1) ends_->changed.wait_for(guard, 10s, [this] { return ends_->firstMayEnd; });
        ends_->order.push_back(number_);
        ends_->threads.push_back(std::this_thread::get_id());
        ends_->changed.notify_all();
    }

private:
    TEnds* ends_;
    int number_;
};

}  // namespace

// The caller goes on while an object ends; the objects end on another
// thread, in the order they were handed over, and none is left.
TEST(BackgroundRelease, ObjectsEndElsewhereInTheirOrderWhileTheCallerGoesOn) {
    TEnds ends;
    for (int number = 1; number <= 3; ++number) ReleaseInBackground(TSlowToEnd(ends, number));
    // Had the first end run here, the loop would still wait for it.
    std::unique_lock<std::mutex> guard(ends.lock);
    EXPECT_TRUE(ends.order.empty());
    ends.firstMayEnd = true;
    ends.changed.notify_all();
    ASSERT_TRUE(ends.changed.wait_for(guard, 20s, [&] { return ends.order.size() == 3; }));
    EXPECT_EQ(ends.order, (std::vector<int>{1, 2, 3}));
    for (const std::thread::id& id : ends.threads) EXPECT_NE(id, std::this_thread::get_id());
}
