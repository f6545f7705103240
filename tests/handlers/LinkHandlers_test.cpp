// The three link handlers behind a page's dispatcher (a recording connection):
// which devices a request may reach, the page's link cap, and the serial
// link's conversation against a socat pty pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/Limits.h"
#include "core/Log.h"
#include "handlers/HandlerTestSupport.h"
#include "handlers/detail/LinkHandler.h"
#include "support/FakeRadio.h"
#include "support/MainLoop.h"
#include "support/SocatPty.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// A loopback port whose connections complete in the kernel's backlog: each
// link connects, and nothing is ever read from it.
class Backlog {
public:
    Backlog() : fd_(test::ListenOnLoopbackPort(256, port_)) {}
    ~Backlog() { close(fd_); }
    int Port() const { return port_; }

private:
    int port_ = 0;
    int fd_;
};

class LinkHandlerTest : public test::HandlerFixture {
protected:
    void Allow(const std::string& lines) { test::WriteFile(home_.ConfigDir() + "allow_list", lines); }
    // The first text whose envelope has this id, waited for.
    std::string WaitForText(const std::string& id, std::chrono::milliseconds limit = 10s) {
        const std::string head = R"({ "id" : ")" + id + "\"";
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (const std::string& t : Texts()) {
                if (t.rfind(head, 0) == 0) return t;
            }
            std::this_thread::sleep_for(5ms);
        }
        return "(nothing)";
    }
    static std::string Opened(const char* result, const std::string& id) {
        return R"({ "id" : ")" + id + R"(", "type" : "message", "data" : { "result" : ")" + result + R"(" } })";
    }

    test::MainLoop loop_;
};

TEST_F(LinkHandlerTest, BluetoothRequestsNeedADeviceAddressAndAChannel) {
    test::FakeRadio radio;
    // Entries that a text which is no device address would match.
    Allow("acc.example\n127.0.0.1:7001\nAA:BB:CC:DD:EE:FF\n");
    const std::string invalid = "Bluetooth Comm required parameters were not specified or are invalid";
    struct Case {
        std::string address;
        int channel;
    } cases[] = {
        {"acc.example", 1},          {"127.0.0.1:7001", 1},      {"AA:BB:CC:DD:EE", 1},
        {"AA:BB:CC:DD:EE:FF:00", 1}, {"AA-BB-CC-DD-EE-FF", 1},   {"AA:BB:CC:DD:EE:FF", 0},
        {"AA:BB:CC:DD:EE:FF", 31},   {"AA:BB:CC:DD:EE:FF", 257}, {"AA:BB:CC:DD:EE:FF", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask("bt", {{"address", c.address}, {"channel", c.channel}}), Error(invalid))
            << c.address << " " << c.channel;
    EXPECT_EQ(radio.Connects(), 0);

    // An address in lower case is the same device; the last channel is dialled as it is.
    EXPECT_EQ(Ask("bt", {{"address", "aa:bb:cc:dd:ee:ff"}, {"channel", 30}}),
              std::vector<std::string>{Opened("Connected", "7")});
    EXPECT_EQ(radio.Connects(), 1);
    EXPECT_EQ(radio.Last().rc_channel, 30);
    EXPECT_EQ(Ask("bt", {{"close", true}}), std::vector<std::string>{Last()});
}

TEST_F(LinkHandlerTest, AnAllowListThatCannotBeReadIsNoRefusal) {
    std::filesystem::remove(home_.ConfigDir() + "allow_list");
    std::filesystem::create_directory(home_.ConfigDir() + "allow_list");
    for (const auto& [type, data] : {std::pair<std::string, Json>{"tcp", {{"address", "127.0.0.1"}, {"port", 9100}}},
                                     {"bt", {{"address", "11:22:33:44:55:66"}, {"channel", 1}}}}) {
        const std::vector<std::string> texts = Ask(type, data);
        ASSERT_EQ(texts.size(), 2u) << type;
        EXPECT_NE(texts[0].find(R"("data" : "Could not read the allow list: )"), std::string::npos) << texts[0];
        EXPECT_EQ(texts[1], Last());
    }
}

TEST_F(LinkHandlerTest, APageHoldsAtMostItsLinkCap) {
    Backlog peer;
    Allow("127.0.0.1:" + std::to_string(peer.Port()) + "\n");
    const Json open = {{"address", "127.0.0.1"}, {"port", peer.Port()}};
    for (size_t i = 0; i < limits::kMaxLinksPerPage; ++i) {
        const std::string id = "l" + std::to_string(i);
        ASSERT_EQ(Ask("tcp", open, id), std::vector<std::string>{Opened("Connected", id)}) << id;
    }
    EXPECT_EQ(TLinkHandler::OpenLinks(*manager_), limits::kMaxLinksPerPage);
    EXPECT_EQ(Ask("tcp", open, "over"), Error("This page has 64 device links open already; close one first.", "over"));
    // Closing one lets the next one open.
    EXPECT_EQ(Ask("tcp", {{"close", true}}, "l0"), std::vector<std::string>{Last("l0")});
    EXPECT_EQ(Ask("tcp", open, "next"), std::vector<std::string>{Opened("Connected", "next")});
    // Another page has links of its own.
    test::TFakeConnection other;
    TDispatcherContext context;
    context.table = ServiceHandlerTable();
    auto second = CreateSubscriberManager(other, context);
    second->ProcessTextMessage(Json{{"id", "x"}, {"type", "tcp"}, {"data", open.dump()}}.dump());
    ASSERT_EQ(other.Frames().size(), 1u);
    EXPECT_EQ(other.Frames()[0].data, Opened("Connected", "x"));
    second->OnClosed();
    EXPECT_EQ(TLinkHandler::OpenLinks(*second), 0u);
    manager_->OnClosed();
    EXPECT_EQ(TLinkHandler::OpenLinks(*manager_), 0u);
}

class SerialLinkTest : public LinkHandlerTest {
protected:
    void SetUp() override { pty_.Start(); }
    Json Port(int flowControl) const {
        return {{"port", pty_.A()}, {"baud_rate", 9600}, {"data_bits", 0}, {"flow_control", flowControl},
                {"parity", 0},      {"stop_bits", 0}};
    }
    // Waits until the bytes written to the device's end have reached the
    // port's reader (socat moved them, the port's queue is empty).
    void WaitUntilTaken(const test::PtyEnd& device) {
        const int probe = open(pty_.A().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        for (int i = 0; i < 2000; ++i) {
            int out = 0, in = 0;
            ioctl(device.Fd(), TIOCOUTQ, &out);
            ioctl(probe, FIONREAD, &in);
            if (out == 0 && in == 0) break;
            std::this_thread::sleep_for(1ms);
        }
        close(probe);
    }

    test::TempDir dir_{"tavrel-seriallink"};
    test::SocatPty pty_{dir_.path()};
};

TEST_F(SerialLinkTest, ReceivedTextGoesOutOnceALineEnds) {
    ASSERT_EQ(Ask("serial", Port(0), "s"), std::vector<std::string>{Opened("Open", "s")});
    test::PtyEnd device(pty_.B());
    device.Write("12");
    WaitUntilTaken(device);
    device.Write("34\r\n");
    EXPECT_EQ(WaitForText("s"), R"({ "id" : "s", "type" : "message", "data" : { "data" : "1234\r\n" } })");
}

TEST_F(SerialLinkTest, CloseWithDataWritesNothing) {
    test::PtyEnd device(pty_.B());
    ASSERT_EQ(Ask("serial", Port(0), "s1"), std::vector<std::string>{Opened("Open", "s1")});
    EXPECT_EQ(Ask("serial", {{"close", true}, {"data", "never written"}}, "s1"), std::vector<std::string>{Last("s1")});
    // A later link's bytes are the first the device gets.
    ASSERT_EQ(Ask("serial", Port(0), "s2"), std::vector<std::string>{Opened("Open", "s2")});
    EXPECT_TRUE(Ask("serial", {{"data", "marker"}}, "s2").empty());
    EXPECT_EQ(device.Read(6), "marker");
}

TEST_F(SerialLinkTest, ControlLinesOnlyWithoutFlowControl) {
    // A pty has no modem lines: an attempt shows as a logged failure, and no answer.
    const std::string logFile = dir_ / "link.log";
    TDispatcherContext context;
    context.logger = std::make_shared<TEventLog>(logFile);
    StartDispatcher({}, context);
    struct Case {
        int flowControl;
        bool tried;
    } cases[] = {{0, true}, {1, false}, {2, false}, {3, false}};
    for (const Case& c : cases) {
        const std::string id = "f" + std::to_string(c.flowControl);
        ASSERT_EQ(Ask("serial", Port(c.flowControl), id), std::vector<std::string>{Opened("Open", id)});
        const size_t before = test::ReadFile(logFile).size();
        EXPECT_TRUE(Ask("serial", {{"cts", true}}, id).empty());
        const std::string logged = test::ReadFile(logFile).substr(before);
        EXPECT_EQ(logged.find("serial control lines") != std::string::npos, c.tried) << c.flowControl << logged;
        EXPECT_EQ(Ask("serial", {{"close", true}}, id), std::vector<std::string>{Last(id)});
    }
}

}  // namespace
}  // namespace tavrel
