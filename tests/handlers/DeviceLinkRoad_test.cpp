// A page's device links end to end: a WebSocket client over wss, the real
// connection server, dispatcher and link handlers, and real peers on the
// other side (a loopback TCP echo, a socat pty pair, the socketpair that
// stands in for the Bluetooth radio).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "../bench/BenchWsClient.h"
#include "core/Process.h"
#include "core/UserInterface.h"
#include "handlers/HandlerTable.h"
#include "handlers/detail/SerialHandler.h"
#include "support/FakeRadio.h"
#include "support/LoopbackPeer.h"
#include "support/MainLoop.h"
#include "support/ScopedConfigHome.h"
#include "support/SocatPty.h"
#include "support/TestPageServer.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::LoopbackPeer;

// The host and port must match the first line that Allow writes, since that entry is what lists
// this page's site.
const char* const kOrigin = "https://shop.example:8443";

// Echoes what arrives on fd until the other end closes; then reports it.
void EchoUntilClosed(int fd, std::promise<void>& closed) {
    LoopbackPeer::Echo(fd);
    // Reached only once Echo has returned, so a ready future means the service closed its end. A
    // promise can be set once, so each one serves a single connection.
    closed.set_value();
}

// Each test writes the allow list, describes the page's side as a JSON array of steps, and lets
// Page run it in a separate client process against the server held here. The peers run on threads
// of the test process, so a test can check both what the page heard and what the device saw.
class DeviceLinkRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetUI(nullptr);
        Allow({});
        TDispatcherContext context;
        context.table = ServiceHandlerTable();
        server_ = std::make_unique<test::PageServer>(context);
    }

    // The page's site plus the given device entries.
    void Allow(const std::vector<std::string>& entries) {
        // The file is rewritten whole, so each call replaces the earlier entries. Tests call this
        // with the server already running and expect the new list to apply to the next request.
        std::string text = "shop.example:8443\n";
        for (const auto& e : entries) text += e + "\n";
        test::WriteFile(home_.ConfigDir() + "allow_list", text);
    }

    // Runs the script as one page; the messages it heard (after the greeting).
    std::vector<Json> Page(const Json& script, bool* ok = nullptr) {
        const std::string path = work_ / ("script" + std::to_string(++scripts_));
        test::WriteFile(path, script.dump());
        // Blocks until the client exits. Its output must be one JSON object holding ok and
        // received; on a failure the raw output is shown by the check below.
        ProcessResult r = RunProcess({"/usr/bin/python3", TAVREL_SOURCE_DIR "/tests/handlers/clients/link_client.py",
                                      std::to_string(server_->Port()), kOrigin, path});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        const Json result = Json::parse(r.output);
        if (ok) *ok = result["ok"];
        std::vector<Json> out;
        // Each received item is a string that itself holds JSON, hence the second parse.
        for (const auto& text : result["received"]) out.push_back(Json::parse(text.get<std::string>()));
        return out;
    }

    // Builds one script step. Send("t1", "tcp", {{"close", true}}) becomes {"send": {"id": "t1",
    // "type": "tcp", "data": {"close": true}}}.
    static Json Send(const std::string& id, const std::string& type, const Json& data) {
        return {{"send", {{"id", id}, {"type", type}, {"data", data}}}};
    }
    static Json Until(const std::string& id, const std::string& key) { return {{"until", {{"id", id}, {"key", key}}}}; }
    // The length counts characters, not UTF-8 bytes. "PRINT étiquette 42" with its line break is
    // 21 bytes but 20 characters, so the TCP test waits for 20.
    static Json UntilData(const std::string& id, size_t length) {
        return {{"until", {{"id", id}, {"data_length", length}}}};
    }
    // The "data" texts of one conversation, joined.
    static std::string DataOf(const std::vector<Json>& heard, const std::string& id) {
        // A device's bytes may arrive split over several messages, so they are joined before
        // comparing. Error replies carry a plain string as data and are passed over by the
        // is_object check.
        std::string out;
        for (const auto& m : heard)
            // Not every message carries an id (a const lookup of a missing key is undefined).
            if (m.value("id", "") == id && m.contains("data") && m["data"].is_object() && m["data"].contains("data"))
                out += m["data"]["data"].get<std::string>();
        return out;
    }

    // Members are destroyed in reverse order: the server goes first, while the main loop, the work
    // directory and the configuration it reads still exist.
    test::ScopedConfigHome home_{"tavrel-linkroad"};
    test::TempDir work_{"tavrel-linkroad-work"};
    test::MainLoop loop_;
    std::unique_ptr<test::PageServer> server_;
    int scripts_ = 0;
};

TEST_F(DeviceLinkRoadTest, TcpLinkRelaysBothWaysAndClosesOnRequest) {
    // Declared before the peer, so it outlives the peer whose callback refers to it.
    std::promise<void> closed;
    LoopbackPeer peer([&](int fd) { EchoUntilClosed(fd, closed); });
    Allow({"127.0.0.1:" + std::to_string(peer.Port())});
    const std::string text = "PRINT \xC3\xA9tiquette 42\r\n";
    bool ok = false;
    // Each Until holds the script back: data is sent only after the connection result, and the
    // close only after the whole echo is back, so the close cannot cut the echo short.
    const std::vector<Json> heard =
        Page(Json::array({Send("t1", "tcp", {{"address", "127.0.0.1"}, {"port", peer.Port()}}), Until("t1", "result"),
                          Send("t1", "tcp", {{"data", text}}), UntilData("t1", 20),
                          Send("t1", "tcp", {{"close", true}}), Until("t1", "last")}),
             &ok);
    // Must stop the test on failure, as front and back below need a non-empty list.
    ASSERT_TRUE(ok) << JsonText(Json(heard));
    EXPECT_EQ(heard.front()["data"], Json({{"result", "Connected"}}));
    EXPECT_EQ(DataOf(heard, "t1"), text);
    EXPECT_EQ(heard.back()["last"], true);
    // The close request closed the link.
    EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(DeviceLinkRoadTest, TcpRequestsTheAllowListOrTheKeysRefuse) {
    LoopbackPeer peer([](int) {});
    // Only port 1 is allowed. Request a names the peer's real port, so the list alone refuses it
    // although something is listening. Request b uses the allowed port with a user part in the
    // address, and c has no port; both fail as parameters.
    Allow({"127.0.0.1:1"});
    const std::vector<Json> heard = Page(Json::array({
        Send("a", "tcp", {{"address", "127.0.0.1"}, {"port", peer.Port()}}),
        Until("a", "last"),
        Send("b", "tcp", {{"address", "user@127.0.0.1"}, {"port", 1}}),
        Until("b", "last"),
        Send("c", "tcp", {{"address", "127.0.0.1"}}),
        Until("c", "last"),
    }));
    // Three conversations of two messages each: the error text at even positions, the last mark at
    // odd ones.
    ASSERT_EQ(heard.size(), 6u) << JsonText(Json(heard));
    EXPECT_EQ(heard[0]["data"],
              "Cannot connect to `127.0.0.1:" + std::to_string(peer.Port()) + "` because it's not in the allow list.");
    EXPECT_EQ(heard[2]["data"], "TCP Comm required parameters were not specified or are invalid");
    EXPECT_EQ(heard[4]["data"], "TCP Comm required parameters were not specified or are invalid");
    for (size_t i : {1u, 3u, 5u}) EXPECT_EQ(heard[i]["last"], true);
}

// The byte at position i of the fast device's stream.
char StreamByte(size_t i) { return static_cast<char>('a' + (i + i / 4093) % 26); }

TEST_F(DeviceLinkRoadTest, AFastDeviceWaitsForItsPageAndLosesNothing) {
    // 96 MiB, a whole number of 64 KiB blocks (1536), so the sender ends exactly on the total.
    const size_t total = size_t{96} << 20;
    std::atomic<size_t> sent{0};
    LoopbackPeer peer([&](int fd) {
        std::string block(1 << 16, ' ');
        for (size_t at = 0; at < total; at += block.size()) {
            // The pattern slips by one letter every 4093 bytes: position 4092 gives k and position
            // 4093 gives m, skipping l. In a plain 26-letter cycle, a loss of 26 bytes would go
            // unseen; here it shows at the next slip.
            for (size_t i = 0; i < block.size(); ++i) block[i] = StreamByte(at + i);
            // send may take only part of the block, and it blocks when the service stops reading,
            // which is how the device is held back. MSG_NOSIGNAL turns a closed link into an error
            // return instead of a signal that would end the test process.
            for (size_t done = 0; done < block.size();) {
                const ssize_t w = send(fd, block.data() + done, block.size() - done, MSG_NOSIGNAL);
                if (w <= 0) return;
                done += static_cast<size_t>(w);
            }
            sent += block.size();
        }
        LoopbackPeer::ReadAll(fd);
    });
    Allow({"127.0.0.1:" + std::to_string(peer.Port())});
    const size_t residentBefore = test::ResidentBytes();
    bench::WsClient page(server_->Port(), kOrigin);
    // Here data travels as JSON text inside the JSON message, so it is serialized twice.
    auto message = [](const Json& data) { return JsonText({{"id", "f"}, {"type", "tcp"}, {"data", JsonText(data)}}); };
    page.Send(message({{"address", "127.0.0.1"}, {"port", peer.Port()}}), true);

    // The page reads nothing: the device is held back once the page's
    // replies reach the queue's high-water mark, and the service keeps
    // only about that much.
    size_t last = 0;
    // The time of the last progress. The loop ends when everything was sent, when sent has not
    // moved for over a second, or after 60 seconds. Only the first outcome means the device was
    // never held back, and the check after the loop rejects it.
    auto still = std::chrono::steady_clock::now();
    for (auto end = still + 60s; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        if (sent == total) break;
        if (sent != last) {
            last = sent;
            still = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - still > 1s) {
            break;
        }
    }
    EXPECT_LT(sent, total);
    if (test::kMemoryFiguresHold) {
        EXPECT_LT(test::ResidentBytes(), residentBefore + (size_t{128} << 20));
    }

    // Then it reads: every byte arrives, in order, and the page stays connected.
    std::string got;
    // Reserved only now, so the test's own buffer does not count in the memory figure above.
    got.reserve(total);
    bool connected = false;
    while (got.size() < total) {
        const Json m = Json::parse(page.Receive());
        // Ends the test on any other message type, because the lines below rely on data being an
        // object.
        ASSERT_EQ(m.value("type", ""), "message") << JsonText(m).substr(0, 200);
        const Json& data = m["data"];
        if (data.contains("result")) {
            connected = data["result"] == "Connected";
            continue;
        }
        got += data["data"].get<std::string>();
    }
    EXPECT_TRUE(connected);
    EXPECT_EQ(got.size(), total);
    // Holds the position plus one, so that 0 can mean no mismatch: a wrong first byte gives 1 and
    // is reported as position 0.
    size_t wrong = 0;
    for (size_t i = 0; i < got.size() && wrong == 0; ++i)
        if (got[i] != StreamByte(i)) wrong = i + 1;
    EXPECT_EQ(wrong, 0u) << "first wrong byte at " << wrong - 1;
    page.Send(message({{"close", true}}), true);
    // The whole stream has been read by now, so the next message must be the answer to the close.
    EXPECT_EQ(Json::parse(page.Receive())["last"], true);
}

TEST_F(DeviceLinkRoadTest, ClosingThePageClosesItsLinks) {
    std::promise<void> closed;
    LoopbackPeer peer([&](int fd) { EchoUntilClosed(fd, closed); });
    // The star allows any port on this host, so the peer's port need not be named.
    Allow({"127.0.0.1:*"});
    bool ok = false;
    // The final step closes the page itself and sends no close for t1. Waiting for the result
    // first makes sure there is an open link to clean up.
    Page(Json::array({Send("t1", "tcp", {{"address", "127.0.0.1"}, {"port", peer.Port()}}), Until("t1", "result"),
                      Json{{"close", true}}}),
         &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(DeviceLinkRoadTest, SerialLinkOpensWritesAndHearsWholeLines) {
    test::SocatPty pty(work_.path());
    pty.Start();
    // The device answers every byte it gets.
    std::atomic<bool> stop{false};
    // Stands for the device on the other end of the pty pair. The 50 ms read limit lets the loop
    // notice stop even when nothing arrives.
    std::thread device([&] {
        test::PtyEnd end(pty.B());
        while (!stop) {
            const std::string in = end.Read(1, 50ms);
            if (!in.empty()) end.Write(in);
        }
    });
    // All six settings are given, since a request with just the port and baud rate is refused, as
    // the next test shows.
    const Json open = {{"port", pty.A()},   {"baud_rate", 38400}, {"data_bits", 0},
                       {"flow_control", 0}, {"parity", 0},        {"stop_bits", 0}};
    bool ok = false;
    const std::vector<Json> heard =
        Page(Json::array({
                 Send("s1", "serial", open),
                 Until("s1", "result"),
                 // A pty has no modem lines: the request goes unanswered and the link stays.
                 Send("s1", "serial", {{"rts", true}}),
                 Send("s1", "serial", {{"data", "STATUS\r\n"}}),
                 UntilData("s1", 8),
                 Send("s1", "serial", {{"close", true}, {"data", "never written"}}),
                 Until("s1", "last"),
             }),
             &ok);
    // The thread is stopped and joined before the ASSERT, whose early return would otherwise
    // destroy it while joinable.
    stop = true;
    device.join();
    ASSERT_TRUE(ok) << JsonText(Json(heard));
    EXPECT_EQ(heard.front()["data"], Json({{"result", "Open"}}));
    // Exactly one echo: the text sent along with the close must not appear in it.
    EXPECT_EQ(DataOf(heard, "s1"), "STATUS\r\n");
    EXPECT_EQ(heard.back()["last"], true);
}

TEST_F(DeviceLinkRoadTest, SerialRequestsThatCannotOpenAPort) {
    test::WriteFile(work_ / "plain", "");
    // The limit is shared by the whole process, server included. It is shortened so that the
    // missing device fails after 300 ms, and the old value is kept to be put back.
    const auto limit = std::exchange(TSerialHandler::OpenLimit, std::chrono::milliseconds(300));
    const Json keys = {{"baud_rate", 9600}, {"data_bits", 0}, {"flow_control", 0}, {"parity", 0}, {"stop_bits", 0}};
    auto with = [&](const std::string& port) {
        Json j = keys;
        j["port"] = port;
        return j;
    };
    const std::vector<Json> heard = Page(Json::array({
        Send("p1", "serial", {{"port", "/dev/ttyS0"}, {"baud_rate", 9600}}),
        Until("p1", "last"),
        Send("p2", "serial", with(work_ / "plain")),
        Until("p2", "last"),
        Send("p3", "serial", with(work_ / "missing")),
        Until("p3", "last"),
    }));
    // Put back before the ASSERT, so that a failure does not leave the short limit to later tests.
    TSerialHandler::OpenLimit = limit;
    ASSERT_EQ(heard.size(), 6u) << JsonText(Json(heard));
    EXPECT_EQ(heard[0]["data"], "Serial Port required parameters were not specified or are invalid");
    // Settings that can never work fail at once; a missing device after the open limit.
    EXPECT_EQ(heard[2]["data"],
              "Could not open the port " + work_ / "plain" + ". " + work_ / "plain" + " is not a serial device");
    EXPECT_EQ(heard[4]["data"], "Could not open the port " + work_ / "missing" + ". Timeout");
    // The attempts to open the port must not have created a file under that name.
    EXPECT_FALSE(std::filesystem::exists(work_ / "missing"));
}

TEST_F(DeviceLinkRoadTest, BluetoothLinkThroughTheRadioAndWithoutIt) {
    // Without the radio stand-in: this machine's real refusal, and the service goes on.
    Allow({"11:22:33:44:55:66"});
    // b0 leaves out the channel, and its error names channel 1, the default. b1 is refused by the
    // allow list. b2 has an allowed address but a negative channel, so it fails as a parameter
    // error.
    std::vector<Json> heard = Page(Json::array({
        Send("b0", "bt", {{"address", "11:22:33:44:55:66"}}),
        Until("b0", "last"),
        Send("b1", "bt", {{"address", "AA:BB:CC:DD:EE:FF"}}),
        Until("b1", "last"),
        Send("b2", "bt", {{"address", "11:22:33:44:55:66"}, {"channel", -1}}),
        Until("b2", "last"),
    }));
    ASSERT_EQ(heard.size(), 6u) << JsonText(Json(heard));
    // Only the start is compared, because the rest is this machine's own socket error.
    EXPECT_EQ(heard[0]["data"].get<std::string>().rfind(
                  "Could not connect to `11:22:33:44:55:66` Channel `1` - Error at Socket: ", 0),
              0u);
    EXPECT_EQ(heard[2]["data"],
              "Cannot connect to Bluetooth device (AA:BB:CC:DD:EE:FF) because it's not in the allow list.");
    EXPECT_EQ(heard[4]["data"], "Bluetooth Comm required parameters were not specified or are invalid");

    test::FakeRadio radio;
    std::promise<void> closed;
    std::thread device;
    // The echo gets its own thread so that the callback can return at once. fd is captured by
    // value because the parameter is gone by the time the thread uses it.
    radio.OnConnect = [&](int fd) { device = std::thread([&, fd] { EchoUntilClosed(fd, closed); }); };
    bool ok = false;
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the e would become part of \x9F.
    const std::string text =
        "Stra\xC3\x9F"
        "e ^XA^XZ";
    // One less than the byte size because ß takes two bytes: 14 bytes make 13 characters.
    heard = Page(Json::array({Send("b3", "bt", {{"address", "11:22:33:44:55:66"}, {"channel", 2}}),
                              Until("b3", "result"), Send("b3", "bt", {{"data", text}}),
                              UntilData("b3", text.size() - 1), Send("b3", "bt", {{"close", true}}),
                              Until("b3", "last")}),
                 &ok);
    ASSERT_TRUE(ok) << JsonText(Json(heard));
    EXPECT_EQ(heard.front()["data"], Json({{"result", "Connected"}}));
    EXPECT_EQ(DataOf(heard, "b3"), text);
    EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
    // The echo has already ended when closed is ready, so this join does not wait long.
    device.join();
}

}  // namespace
}  // namespace tavrel
