// The TCP client against real peers on loopback.
#include "devices/TcpClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <memory>
#include <vector>

#include "devices/Deliveries.h"
#include "support/LoopbackPeer.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::LoopbackPeer;

class TcpClientTest : public ::testing::Test {
protected:
    void Connect(int port, long long receiveSize = 8192) {
        client_.Address = "127.0.0.1";
        client_.Port = port;
        client_.ReceiveBufferSize = receiveSize;
        client_.OnReadData = [this](TTcpClient& c) { heard_.Add(c.ReadData()); };
        client_.Connect();
    }
    test::MainLoop loop_;
    test::Deliveries heard_;
    TTcpClient client_;
};

TEST_F(TcpClientTest, EchoComesBackWhole) {
    LoopbackPeer peer(&LoopbackPeer::Echo);
    // A receive size of one byte still works; it only reads in small steps.
    Connect(peer.Port(), 1);
    std::string data;
    for (int i = 0; i < 3000; ++i) data += "line " + std::to_string(i) + " \xC3\xA9\n";
    EXPECT_EQ(client_.Send(data), 0);
    ASSERT_TRUE(heard_.WaitForBytes(data.size()));
    EXPECT_EQ(heard_.Joined(), data);
    EXPECT_TRUE(heard_.AllOnMainThread());
}

TEST_F(TcpClientTest, PacketsWithinTheBatchArriveAsOneDelivery) {
    std::promise<void> go;
    auto started = go.get_future().share();
    LoopbackPeer peer([&](int fd) {
        ASSERT_EQ(started.wait_for(20s), std::future_status::ready) << "the client never connected";
        for (const char* part : {"12", "34", "56"}) {
            LoopbackPeer::SendAll(fd, part);
            std::this_thread::sleep_for(10ms);  // separate packets, well inside one batch
        }
        LoopbackPeer::ReadAll(fd);
    });
    Connect(peer.Port());
    go.set_value();
    ASSERT_TRUE(heard_.WaitForBytes(6));
    EXPECT_EQ(heard_.Texts(), std::vector<std::string>{"123456"});
}

TEST_F(TcpClientTest, AContinuousSenderIsDeliveredAtLeastEveryBatch) {
    // The peer never pauses for 100 ms: waiting for quiet would deliver nothing until it stops.
    std::atomic<bool> stop{false};
    LoopbackPeer peer([&](int fd) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!stop && std::chrono::steady_clock::now() < end) {
            LoopbackPeer::SendAll(fd, "tick\n");
            std::this_thread::sleep_for(5ms);
        }
    });
    Connect(peer.Port());
    // Five deliveries while the peer is still sending.
    heard_.WaitForCount(5, 4s);
    const bool stillSending = !stop;
    stop = true;
    EXPECT_TRUE(stillSending);
    const auto times = heard_.Times();
    ASSERT_GE(times.size(), 5u);
    // 100 ms batches, with room for a loaded machine; waiting for quiet
    // would deliver nothing for the peer's 10 s.
    for (size_t i = 1; i < 5; ++i) EXPECT_LT(times[i] - times[i - 1], 500ms);
}

TEST_F(TcpClientTest, APeerThatClosesHasItsLastDataDeliveredAndTheReaderEnds) {
    LoopbackPeer peer([](int fd) { LoopbackPeer::SendAll(fd, "bye\xE2\x82"); });
    Connect(peer.Port());
    ASSERT_TRUE(heard_.WaitForBytes(7));
    // A character cut by the peer's end is not held back for ever.
    EXPECT_EQ(heard_.Joined(), "bye\xC3\xA2\xC2\x82");
    EXPECT_TRUE(test::WaitUntil([&] { return !client_.Receiving(); }, 10s)) << "the reader goes on";
    // The page learns of it at its next send: an error number, never a SIGPIPE.
    int result = 0;
    EXPECT_TRUE(test::WaitUntil([&] { return (result = client_.Send("more")) != 0; }, 10s)) << "sends kept succeeding";
    EXPECT_TRUE(result == EPIPE || result == ECONNRESET) << result;
}

TEST_F(TcpClientTest, ConnectFailuresNameThePeerAndTheCode) {
    int closedPort;
    {
        LoopbackPeer gone([](int) {});
        closedPort = gone.Port();
    }
    struct Case {
        std::string address;
        int port;
        std::string message;
    } cases[] = {
        {"127.0.0.1", closedPort, "Could not connect to `127.0.0.1:" + std::to_string(closedPort) + "` - Error: 111"},
        {"no-such-host.invalid", 9100, "Could not connect to `no-such-host.invalid:9100` - Error: -"},
    };
    for (const Case& c : cases) {
        TTcpClient client;
        client.Address = c.address;
        client.Port = c.port;
        try {
            client.Connect();
            ADD_FAILURE() << c.address << " connected";
        } catch (const ETcpError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
        EXPECT_EQ(client.Socket(), -1);
        EXPECT_EQ(client.Send("x"), ENOTCONN);
    }
}

TEST_F(TcpClientTest, ConnectGivesUpAfterItsTimeout) {
    // A listener whose backlog is full drops further handshakes: the connect
    // can only end by its time limit.
    int port = 0;
    const int listener = test::ListenOnLoopbackPort(0, port);
    std::vector<std::unique_ptr<TTcpClient>> filling;
    std::string message;
    for (int i = 0; i < 8 && message.empty(); ++i) {
        auto client = std::make_unique<TTcpClient>();
        client->Address = "127.0.0.1";
        client->Port = port;
        client->Timeout = 300;
        const auto start = std::chrono::steady_clock::now();
        try {
            client->Connect();
            filling.push_back(std::move(client));
        } catch (const ETcpError& e) {
            message = e.what();
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_GE(took, 250ms);
            EXPECT_LT(took, 3s);
        }
    }
    EXPECT_EQ(message, "Could not connect to `127.0.0.1:" + std::to_string(port) + "` - Error: 110");
    filling.clear();
    close(listener);
}

TEST_F(TcpClientTest, DisconnectWhileThePeerFloodsStopsAtOnce) {
    LoopbackPeer peer([](int fd) {
        const std::string block(65536, 'f');
        for (int i = 0; i < 2000; ++i) LoopbackPeer::SendAll(fd, block);
    });
    Connect(peer.Port());
    ASSERT_TRUE(heard_.WaitForBytes(1));
    const auto start = std::chrono::steady_clock::now();
    client_.Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(client_.Socket(), -1);
    // Nothing is delivered after Disconnect has returned.
    const size_t before = heard_.Joined().size();
    mainthread::Call([] {});
    EXPECT_EQ(heard_.Joined().size(), before);
}

// Each reader once zero-filled a buffer of its receive size up front: a page
// with many links asking for 1 MiB each held that much per link, idle or not.
TEST(TcpClientMemory, ALinkHoldsWhatItReceivedNotItsReceiveSize) {
    test::MainLoop loop;
    int port = 0;
    const int listener = test::ListenOnLoopbackPort(128, port);

    constexpr int kLinks = 48;
    test::Deliveries heard;
    std::vector<std::unique_ptr<TTcpClient>> clients;
    std::vector<int> peers;
    const size_t before = test::ResidentBytes();
    for (int i = 0; i < kLinks; ++i) {
        auto c = std::make_unique<TTcpClient>();
        c->Address = "127.0.0.1";
        c->Port = port;
        c->ReceiveBufferSize = 1 << 20;
        c->OnReadData = [&heard](TTcpClient& client) { heard.Add(client.ReadData()); };
        c->Connect();
        clients.push_back(std::move(c));
        peers.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        // One byte each: every reader has read, with whatever it reads into.
        ASSERT_EQ(write(peers.back(), "x", 1), 1);
    }
    ASSERT_TRUE(heard.WaitForBytes(kLinks));
    const size_t grown = test::ResidentBytes() - before;
    if (test::kMemoryFiguresHold) {
        EXPECT_LT(grown, size_t{16} << 20) << grown / 1024 << " KiB for " << kLinks << " idle links";
    }
    clients.clear();
    for (int fd : peers) close(fd);
    close(listener);
}

}  // namespace
}  // namespace tavrel
