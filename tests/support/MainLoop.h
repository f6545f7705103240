// The main thread's queue served on a thread of its own, as the event loop
// serves the server's synchronous calls in the program.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "core/MainThread.h"

namespace tavrel::test {

class MainLoop {
public:
    MainLoop() {
        mainthread::Reset();
        thread_ = std::thread([this] {
            mainthread::SetMainThread();
            ready_ = true;
            mainthread::RunLoop();
        });
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~MainLoop() {
        mainthread::Quit(0);
        thread_.join();
    }
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

private:
    std::thread thread_;
    std::atomic<bool> ready_{false};
};

}  // namespace tavrel::test
