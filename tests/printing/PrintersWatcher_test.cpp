// The printer-list watcher: its lifetime, its locks and the refresh call.
#include "printing/PrintersWatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavrel {
namespace {

TEST(PrintersWatcher, StartedThreadEndsAndTheWatcherGoesWithoutWaiting) {
    auto watcher = std::make_unique<TPrintersWatcher>(nullptr);
    ASSERT_NE(watcher->DefaultPrinterWatcher(), nullptr);
    ASSERT_NE(watcher->PrintersManager(), nullptr);
    watcher->Start();
    watcher->Start();  // a second start changes nothing
    watcher->Stop();
    watcher->Stop();
    // The default-printer watcher was never started: it is not waited for.
    EXPECT_FALSE(watcher->DefaultPrinterWatcher()->Started());
    watcher.reset();

    // Freed without ever being started, too.
    TPrintersWatcher never(nullptr);
    EXPECT_EQ(never.SubscriptionCount(), 0u);
}

TEST(PrintersWatcher, RefreshFromManyThreadsSucceedsAndChangesNothing) {
    TPrintersWatcher watcher(nullptr);
    watcher.Start();
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) watcher.RefreshPrinters();
            ++done;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 8);
    watcher.Unsubscribe(42);  // an unknown key does nothing
    EXPECT_EQ(watcher.SubscriptionCount(), 0u);
}

TEST(PrintersManager, HandlerRunsOutsideTheLock) {
    TPrintersManager manager;
    manager.Refresh();  // no handler: nothing happens
    int calls = 0;
    // A handler that sets a new handler would deadlock if it ran under the lock.
    manager.SetOnRefresh([&] {
        ++calls;
        manager.SetOnRefresh([&] { calls += 10; });
    });
    manager.Refresh();
    manager.Refresh();
    EXPECT_EQ(calls, 11);
}

TEST(DefaultPrinterWatcher, StopWaitsForAStartedThreadOnceAndNeverStartsAgain) {
    TDefaultPrinterWatcher watcher;
    watcher.Start();
    EXPECT_THROW(watcher.Start(), std::logic_error);
    watcher.StopThread();
    EXPECT_TRUE(watcher.Terminated());
    watcher.StopThread();
    EXPECT_THROW(watcher.Start(), std::logic_error);
}

}  // namespace
}  // namespace tavrel
