// The main thread's queue served on a thread of its own, as the event loop
// serves the server's synchronous calls in the program.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/MainThread.h"

namespace tavrel::test {

class MainLoop {
public:
    MainLoop() {
        mainthread::Reset();
        thread_ = std::thread([this] {
            mainthread::SetMainThread();
            started_.set_value();
            mainthread::RunLoop();
        });
        // The benchmarks use this too: with no test framework to fail, a
        // thread that never starts ends the program with a message.
        if (started_.get_future().wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            std::fputs("the main loop's thread never started\n", stderr);
            std::abort();
        }
    }
    ~MainLoop() {
        mainthread::Quit(0);
        thread_.join();
    }
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

private:
    std::thread thread_;
    std::promise<void> started_;
};

}  // namespace tavrel::test
