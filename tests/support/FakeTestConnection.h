// A page connection that records the frames a dispatcher sends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Connection.h"

namespace tavrel::test {

struct TFrame {
    bool binary = false;
    std::string data;
    bool operator==(const TFrame&) const = default;
};

inline TFrame Text(std::string s) { return TFrame{false, std::move(s)}; }
inline TFrame Binary(std::string s) { return TFrame{true, std::move(s)}; }

class TFakeConnection : public IWsConnection {
public:
    void SendText(std::string text) override {
        // As a queue that cannot take a large reply would.
        if (text.find(R"("type" : "message", "data")") != std::string::npos && failNextMessage.exchange(false))
            throw std::bad_alloc();
        if (WritesAtOnce() && onWrite) onWrite();
        std::lock_guard<std::mutex> lk(lock_);
        frames_.push_back(TFrame{false, std::move(text)});
    }
    void SendBinary(std::string data) override {
        if (WritesAtOnce() && onWrite) onWrite();
        std::lock_guard<std::mutex> lk(lock_);
        frames_.push_back(TFrame{true, std::move(data)});
    }
    // The writer thread plays the connection's own thread inside a handler:
    // its sends are written at once, and run onWrite (a slow page) first.
    bool WritesAtOnce() const override { return std::this_thread::get_id() == writer.load(); }
    void Close(uint16_t code) override {
        closeCode = code;
        closed = true;
    }
    bool IsClosed() const override { return closed; }
    bool IsGone() override { return closed || gone; }
    std::string RequestPath() const override { return "/"; }
    std::string Origin() const override { return origin; }
    uint16_t RemotePort() const override { return 40000; }
    void SetMessageHandler(std::shared_ptr<IMessageHandler> h) override { handler = std::move(h); }

    std::vector<TFrame> Frames() const {
        std::lock_guard<std::mutex> lk(lock_);
        return frames_;
    }
    std::vector<TFrame> TakeFrames() {
        std::lock_guard<std::mutex> lk(lock_);
        return std::exchange(frames_, {});
    }

    std::string origin = "https://localhost";  // set before a dispatcher is made
    std::atomic<bool> closed{false};
    // The page hung up while the connection thread was busy (not yet closed).
    std::atomic<bool> gone{false};
    // The next message envelope fails to be queued.
    std::atomic<bool> failNextMessage{false};
    std::atomic<int> closeCode{0};
    std::shared_ptr<IMessageHandler> handler;
    std::atomic<std::thread::id> writer{};  // set before the sends it concerns
    std::function<void()> onWrite;

private:
    mutable std::mutex lock_;
    std::vector<TFrame> frames_;
};

}  // namespace tavrel::test
