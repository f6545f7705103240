/*
 * Exercises the queue through which other threads run code on the main thread, with the test's own
 * thread playing that role. Workers hand in closures by Call, CallResult or Post, and the test
 * thread runs them from WaitServing, ProcessPending or RunLoop. A synchronous caller blocks until
 * its closure has run, so the test thread serves or cancels the queue before it joins such a
 * worker; joining first would deadlock. The queue's state is shared by the whole process, which is
 * why the fixture resets it around each test.
 */
#include "core/MainThread.h"

#include "core/UserInterface.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

using namespace tavrel;
using namespace std::chrono_literals;

namespace {

class MainThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what an earlier test left behind, such as a cancelled queue, then names the
        // thread running the test as the main one.
        mainthread::Reset();
        mainthread::SetMainThread();
    }
    void TearDown() override { mainthread::Reset(); }
};

}  // namespace

TEST_F(MainThreadTest, SynchronousCallRunsOnMainThreadAndReturnsItsValue) {
    std::atomic<bool> done{false};
    // value and ranOnMain need no atomics: they are checked only after join, which orders the
    // worker's writes before the reads.
    int value = 0;
    bool ranOnMain = false;
    std::thread worker([&] {
        value = mainthread::CallResult<int>([&] {
            ranOnMain = mainthread::IsMainThread();
            return 42;
        });
        done = true;
    });
    EXPECT_TRUE(mainthread::WaitServing([&] { return done.load(); }, 5s));
    worker.join();
    EXPECT_EQ(42, value);
    EXPECT_TRUE(ranOnMain);
}

TEST_F(MainThreadTest, ExceptionTravelsBackToTheCaller) {
    std::atomic<bool> done{false};
    std::string caught;
    std::thread worker([&] {
        try {
            mainthread::Call([] { throw Exception("refused by the main thread"); });
        } catch (const Exception& e) {
            caught = e.what();
        }
        done = true;
    });
    mainthread::WaitServing([&] { return done.load(); }, 5s);
    worker.join();
    EXPECT_EQ("refused by the main thread", caught);
}

TEST_F(MainThreadTest, PostedCallsRunInOrderAndTheirErrorsReachTheHandler) {
    std::vector<int> order;
    std::exception_ptr reported;
    mainthread::SetPostedErrorHandler([&](std::exception_ptr e) { reported = e; });
    std::thread([&] {
        mainthread::Post([&] { order.push_back(1); });
        mainthread::Post([] { throw Exception("posted failure"); });
        mainthread::Post([&] { order.push_back(3); });
    }).join();
    // The join above means all three closures are queued by now. The count of 3 includes the one
    // that throws: its exception goes to the handler and the third closure still runs, giving {1,
    // 3}.
    EXPECT_EQ(3, mainthread::ProcessPending());
    // The handler holds a reference to a local variable, so it is removed before that variable
    // goes out of scope.
    mainthread::SetPostedErrorHandler(nullptr);
    EXPECT_EQ((std::vector<int>{1, 3}), order);
    ASSERT_TRUE(reported);
    EXPECT_THROW(std::rethrow_exception(reported), Exception);
}

TEST_F(MainThreadTest, CancelReleasesWaitingCallersAndRefusesNewOnes) {
    std::atomic<int> cancelled{0};
    // Each queued call wakes the queue once; an earlier test's wake-ups go first.
    uint64_t queued = 0;
    auto countQueued = [&] {
        // Each successful read takes the count gathered so far, so reads of 1 and then 3 bring
        // queued to 4. The loop ends at the first read that does not yield eight bytes, which
        // relies on the descriptor not blocking when it is empty.
        for (uint64_t n; read(mainthread::WakeFd(), &n, sizeof n) == sizeof n;) queued += n;
        return queued;
    };
    countQueued();
    queued = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            try {
                mainthread::Call([] {});
            } catch (const EMainThreadCancelled&) {
                ++cancelled;
            }
        });
    // Nobody serves the queue: the callers stay blocked until stopping begins.
    EXPECT_TRUE(test::WaitUntil([&] { return countQueued() >= 4; }, 10s)) << "only " << queued << " callers queued";
    // Four wake-ups have been counted by now, so this releases callers that are already queued;
    // the thread further down covers a call made after cancelling.
    mainthread::Cancel();
    for (auto& w : workers) w.join();
    EXPECT_EQ(4, cancelled.load());
    bool refused = false;
    std::thread([&] {
        try {
            mainthread::Call([] {});
        } catch (const EMainThreadCancelled&) {
            refused = true;
        }
    }).join();
    EXPECT_TRUE(refused);
}

TEST_F(MainThreadTest, AWaitOnTheMainThreadServesAThreadThatNeedsIt) {
    // The shape of a stop: the main thread waits for a worker, which first
    // needs one synchronous call into the main thread.
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        mainthread::Call([] {});
        finished = true;
    });
    EXPECT_TRUE(mainthread::WaitServing([&] { return finished.load(); }, 2s));
    worker.join();
}

TEST_F(MainThreadTest, HeadlessLoopServesUntilQuit) {
    std::thread worker([] {
        mainthread::Call([] {});
        mainthread::Post([] { mainthread::Quit(7); });
    });
    EXPECT_EQ(7, mainthread::RunLoop());
    worker.join();
}

// Boxes and prompts of both user interfaces refuse other threads: a handler
// that forgets the queue fails its own call instead of touching windows.
TEST_F(MainThreadTest, TheUserInterfaceRefusesCallsFromOtherThreads) {
    THeadlessUI ui;
    EXPECT_EQ(ui.MessageBox("T", "on the main thread", MsgKind::Information, MsgButtons::Ok), MsgResult::Ok);
    std::string failure;
    std::thread([&] {
        try {
            bool remember = false;
            ui.AskSiteAccess("https://a.example", remember);
        } catch (const EWrongThread& e) {
            failure = e.what();
        }
    }).join();
    EXPECT_EQ(failure, "AskSiteAccess called outside the main thread");
    // Through the queue it is answered.
    std::atomic<int> answer{-1};
    // answer doubles as the completion flag: -1 means not answered yet, while the converted bool
    // gives 0 or 1, so a refusal ends the wait with 0.
    std::thread asker([&] {
        bool remember = true;
        answer = mainthread::CallResult<bool>([&] { return ui.AskSiteAccess("https://a.example", remember); });
    });
    EXPECT_TRUE(mainthread::WaitServing([&] { return answer >= 0; }, 10s));
    asker.join();
    EXPECT_EQ(answer, 0);
}
