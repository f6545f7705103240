// The plumbing under the three links: received bytes as text, the reader's
// stop, and writes that deliver every byte or say why not.
#include "devices/DeviceLink.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>

#include "core/Limits.h"
#include "core/MainThread.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(ReceiveBuffer, BytesBecomeValidTextWithoutLoss) {
    struct Case {
        std::vector<std::string> chunks;  // appended one by one, each followed by a Take
        std::vector<std::string> taken;
    } cases[] = {
        // Valid UTF-8 unchanged, whatever the script.
        {{"plain \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
         {"plain \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"}},
        // Bytes that start no sequence read as Latin-1: 0xE9 is "é", 0xFF "ÿ", 0x80 U+0080.
        {{"caf\xE9 \xFF\x80"}, {"caf\xC3\xA9 \xC3\xBF\xC2\x80"}},
        // A character cut between two reads waits for its tail.
        {{"a\xE2\x82",
          "\xAC"
          "b"},
         {"a",
          "\xE2\x82\xAC"
          "b"}},
        {{"\xF0", "\x9F\x98", "\x80"}, {"", "", "\xF0\x9F\x98\x80"}},
        // A lead byte followed by something else is not held back for ever.
        {{"\xC3", "x"}, {"", "\xC3\x83x"}},
        // NUL and control bytes pass unchanged.
        {{std::string("\0\x01\r\n", 4)}, {std::string("\0\x01\r\n", 4)}},
    };
    for (const Case& c : cases) {
        TReceiveBuffer buffer;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            buffer.Append(c.chunks[i].data(), c.chunks[i].size());
            EXPECT_EQ(buffer.Take(), c.taken[i]) << "case starting " << c.chunks[0];
        }
    }

    // Once the reader has ended, a cut character comes out as what it is.
    TReceiveBuffer ended;
    ended.Append("ok\xE2\x82", 4);
    EXPECT_EQ(ended.Take(), "ok");
    ended.MarkEnded();
    EXPECT_EQ(ended.Take(), "\xC3\xA2\xC2\x82");
    EXPECT_TRUE(ended.Empty());
}

TEST(ReceiveBuffer, SizesAreClamped) {
    EXPECT_EQ(ClampReceiveSize(0), 1u);
    EXPECT_EQ(ClampReceiveSize(-5), 1u);
    EXPECT_EQ(ClampReceiveSize(8192), 8192u);
    EXPECT_EQ(ClampReceiveSize(1LL << 40), 1024u * 1024u);
}

// A socketpair: [0] the reader's side, [1] the peer.
struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

TEST(DeviceReader, StopOnTheMainThreadWhileTheReaderWaitsForIt) {
    test::MainLoop loop;
    Pair pair;
    TReceiveBuffer buffer;
    TDeviceReader reader;
    std::promise<void> readerWaiting;
    std::atomic<int> notified{0};
    reader.Start(pair.fd[0], 16, 0ms, buffer, [&] {
        ++notified;
        readerWaiting.set_value();
        // The main thread is busy stopping this reader: the call only runs
        // because the stop keeps serving the queue.
        mainthread::Call([] {});
    });
    // Occupy the main thread first, so the reader's call has to wait in the queue.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> stopped;
    mainthread::Post([&] {
        released.wait();
        reader.Stop();
        stopped.set_value();
    });
    ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
    EXPECT_EQ(readerWaiting.get_future().wait_for(10s), std::future_status::ready) << "the reader never heard the byte";
    release.set_value();
    // Ends without deadlock: the main thread serves the reader's call while stopping.
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reader.Running());
    EXPECT_EQ(notified, 1);
}

TEST(DeviceReader, EndOfPeerFlushesHeldBytesAndEndsTheThread) {
    Pair pair;
    TReceiveBuffer buffer;
    TDeviceReader reader;
    std::mutex lock;
    std::condition_variable cv;
    std::string got;
    reader.Start(pair.fd[0], 4, 0ms, buffer, [&] {
        std::lock_guard<std::mutex> g(lock);
        got += buffer.Take();
        cv.notify_all();
    });
    ASSERT_EQ(write(pair.fd[1], "abc\xE2\x82", 5), 5);
    close(pair.fd[1]);
    pair.fd[1] = -1;
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return got.size() >= 7; })) << got;
    EXPECT_EQ(got, "abc\xC3\xA2\xC2\x82");
    g.unlock();
    EXPECT_TRUE(test::WaitUntil([&] { return !reader.Running(); }, 10s)) << "the reader's thread goes on";
}

TEST(DeviceReader, ABatchEndsAtItsSizeLimit) {
    Pair pair;
    TReceiveBuffer buffer;
    TDeviceReader reader;
    std::mutex lock;
    std::condition_variable cv;
    std::vector<size_t> sizes;
    std::string got;
    // A window so long that only the size can end a batch while the sender keeps up.
    reader.Start(pair.fd[0], 1 << 20, 5s, buffer, [&] {
        std::lock_guard<std::mutex> g(lock);
        const std::string text = buffer.Take();
        sizes.push_back(text.size());
        got += text;
        cv.notify_all();
    });
    std::string data(4 * limits::kMaxLinkBatchBytes + 12345, ' ');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    auto sender = std::async(std::launch::async, [&] {
        size_t written = 0;
        return WriteAll(pair.fd[1], data, true, written, 20s);
    });
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return got.size() >= data.size(); }));
    EXPECT_EQ(sender.get(), 0);
    EXPECT_TRUE(got == data);
    EXPECT_GE(sizes.size(), 5u);
    for (size_t size : sizes) EXPECT_LE(size, limits::kMaxLinkBatchBytes);
}

TEST(DeviceReader, WaitsForRoomBeforeReadingAndStopsWhileWaiting) {
    Pair pair;
    TReceiveBuffer buffer;
    TDeviceReader reader;
    std::atomic<bool> full{true};
    std::atomic<int> waits{0}, waited{0}, notified{0};
    auto until = [](const std::function<bool()>& done) { return test::WaitUntil(done, 10s); };
    reader.Start(
        pair.fd[0], 4096, 0ms, buffer, [&] { ++notified; },
        [&](const std::function<bool()>& stopped) {
            ++waits;
            while (full && !stopped()) std::this_thread::sleep_for(1ms);
            ++waited;
        });
    ASSERT_EQ(write(pair.fd[1], "abc", 3), 3);
    ASSERT_TRUE(until([&] { return waits == 1; }));
    // No room: the bytes stay with the device.
    int unread = 0;
    ASSERT_EQ(ioctl(pair.fd[0], FIONREAD, &unread), 0);
    EXPECT_EQ(unread, 3);
    EXPECT_EQ(notified, 0);

    full = false;
    ASSERT_TRUE(until([&] { return waited == 2; }));
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(buffer.Take(), "abc");

    // Full again after the next batch; the reader is stopped while it waits for room.
    full = true;
    ASSERT_EQ(write(pair.fd[1], "d", 1), 1);
    ASSERT_TRUE(until([&] { return waits == 3; }));
    auto stopped = std::async(std::launch::async, [&] { reader.Stop(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(notified, 2);
}

TEST(WriteAll, DeliversEverythingOrReportsWhy) {
    // A large write through a small socket buffer: every byte arrives.
    {
        Pair pair;
        int small = 4096;
        setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const std::string data(1 << 20, 'z');
        auto drain = std::async(std::launch::async, [&] {
            std::string in;
            char buf[8192];
            while (in.size() < data.size()) {
                const ssize_t n = read(pair.fd[1], buf, sizeof buf);
                if (n > 0)
                    in.append(buf, static_cast<size_t>(n));
                else if (n == 0)
                    break;
                else
                    std::this_thread::yield();
            }
            return in;
        });
        size_t written = 0;
        EXPECT_EQ(WriteAll(pair.fd[0], data, true, written), 0);
        EXPECT_EQ(written, data.size());
        EXPECT_EQ(drain.get(), data);
    }
    // A vanished peer: an error number, and no SIGPIPE ends this process.
    {
        Pair pair;
        close(pair.fd[1]);
        pair.fd[1] = -1;
        size_t written = 1;
        EXPECT_EQ(WriteAll(pair.fd[0], "data", true, written), EPIPE);
        EXPECT_EQ(written, 0u);
    }
    // A peer that takes nothing: the stall limit, with the count that went out.
    {
        Pair pair;
        const std::string data(4 << 20, 'q');
        size_t written = 0;
        EXPECT_EQ(WriteAll(pair.fd[0], data, true, written, 200ms), ETIMEDOUT);
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, data.size());
    }
}

}  // namespace
}  // namespace tavrel
