// Bluetooth: the RFCOMM link through a socketpair standing in for the radio
// (no Bluetooth stack here), the machine's real refusal of Bluetooth
// sockets, and the device list from python3-dbusmock's bluez5 template on a
// private bus.
#include "devices/Bluetooth.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "devices/Deliveries.h"
#include "support/ChildProcess.h"
#include "support/FakeRadio.h"
#include "support/MainLoop.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(BTDevice, AddressAndChannelAsTheSocketGetsThem) {
    struct Case {
        std::string address;
        int channel;
        uint8_t bytes[6];
        uint8_t rcChannel;
    } cases[] = {
        // The pairs in reverse order; letter case does not matter.
        {"11:22:33:44:55:66", 1, {0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 1},
        {"aa:bb:cc:dd:ee:ff", 0, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}, 0},
        // Only the channel's low 8 bits count.
        {"00:1A:7D:DA:71:13", 257, {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00}, 1},
        // 18 characters or text that is no address: the all-zero address.
        {"11:22:33:44:55:66:", 3, {0, 0, 0, 0, 0, 0}, 3},
        {"printer", 3, {0, 0, 0, 0, 0, 0}, 3},
    };
    for (const Case& c : cases) {
        const sockaddr_rc a = MakeRfcommAddress(c.address, c.channel);
        EXPECT_EQ(a.rc_family, AF_BLUETOOTH);
        EXPECT_EQ(std::memcmp(&a.rc_bdaddr, c.bytes, 6), 0) << c.address;
        EXPECT_EQ(a.rc_channel, c.rcChannel) << c.address;
    }
}

TEST(BTDevice, WithoutBluetoothSocketsConnectFailsWithTheSystemsError) {
    // This machine has no Bluetooth stack: the real socket call is refused.
    TBTDevice device;
    device.Address = "00:11:22:33:44:55";
    device.Channel = 4;
    try {
        device.Connect();
        GTEST_SKIP() << "this machine has Bluetooth sockets";
    } catch (const EBluetoothError& e) {
        const int expected = EAFNOSUPPORT;
        EXPECT_EQ(std::string(e.what()), "Could not connect to `00:11:22:33:44:55` Channel `4` - Error at Socket: " +
                                             std::to_string(expected));
    }
    EXPECT_EQ(device.Socket(), -1);
    EXPECT_THROW(
        {
            try {
                device.SendText("x");
            } catch (const EBluetoothError& e) {
                EXPECT_STREQ(e.what(), "Bluetooth comm is not open.");
                throw;
            }
        },
        EBluetoothError);
}

TEST(BTDevice, LinkCarriesBytesBothWaysAndEndsCleanly) {
    test::MainLoop loop;
    test::FakeRadio radio;
    test::Deliveries heard;
    {
        TBTDevice device;
        EXPECT_EQ(device.Socket(), -1);  // created without connecting: nothing to close
        device.Address = "11:22:33:44:55:66";
        device.Channel = 2;
        device.ReceiveBufferSize = 0;  // below 1: read byte by byte, never spin
        device.OnReadData = [&](TBTDevice& d) { heard.Add(d.ReadData()); };
        device.Connect();
        EXPECT_GE(device.Socket(), 0);
        EXPECT_EQ(radio.Last().rc_channel, 2);

        const std::string text =
            "Stra\xC3\x9F"
            "e ZPL ^XA^XZ";
        EXPECT_EQ(device.SendText(text), 0);
        EXPECT_EQ(radio.Read(text.size()), text);

        ASSERT_EQ(write(radio.Device(), "OK \xB0\r\n", 6), 6);
        ASSERT_TRUE(heard.WaitForBytes(7));
        EXPECT_EQ(heard.Joined(), "OK \xC2\xB0\r\n");
        EXPECT_TRUE(heard.AllOnMainThread());

        // The device drops the link: the owner learns at the next send, without SIGPIPE.
        radio.CloseDevice();
        std::string error;
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                try {
                    device.SendText("again");
                } catch (const EBluetoothError& e) {
                    error = e.what();
                }
                return !error.empty();
            },
            10s))
            << "sends kept succeeding";
        EXPECT_EQ(error, "Error at Send: " + std::to_string(EPIPE));
        device.Disconnect();
        EXPECT_EQ(device.Socket(), -1);
        EXPECT_THROW(device.SendText("x"), EBluetoothError);
    }
}

TEST(BTDevice, ARefusedConnectNamesAddressChannelAndError) {
    test::FakeRadio radio;
    radio.Refuse(EHOSTDOWN);
    struct Case {
        std::string address;
        int channel;
        int error;
    } cases[] = {
        {"AA:BB:CC:DD:EE:FF", 5, EHOSTDOWN},
        // What is no device address or RFCOMM channel is never dialled.
        {"AA:BB:CC:DD:EE:FF", 0, EINVAL},
        {"AA:BB:CC:DD:EE:FF", 31, EINVAL},
        {"AA:BB:CC:DD:EE:FF", 257, EINVAL},
        {"printer.example", 1, EINVAL},
        {"AA:BB:CC:DD:EE:FF:", 1, EINVAL},
    };
    for (const Case& c : cases) {
        TBTDevice device;
        device.Address = c.address;
        device.Channel = c.channel;
        try {
            device.Connect();
            ADD_FAILURE() << "connected";
        } catch (const EBluetoothError& e) {
            EXPECT_EQ(std::string(e.what()), "Could not connect to `" + c.address + "` Channel `" +
                                                 std::to_string(c.channel) +
                                                 "` - Error at Socket: " + std::to_string(c.error));
        }
        EXPECT_EQ(device.Socket(), -1);
    }
    EXPECT_EQ(radio.Connects(), 1);
}

// --- The device list ------------------------------------------------------

class BTDeviceListTest : public ::testing::Test {
protected:
    void StartBus() {
        bus_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session",
                                                                             "--nofork", "--print-address=1"});
        // The address line on stdout (stderr may carry warnings first).
        EXPECT_TRUE(test::WaitUntil([&] { return bus_->Stdout().find('\n') != std::string::npos; }, 10s))
            << "dbus-daemon printed no address";
        std::string address = bus_->Stdout();
        ASSERT_NE(address.find('\n'), std::string::npos) << bus_->Stderr();
        address = address.substr(0, address.find('\n'));
        env_ = std::make_unique<test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    }
    void StartBluez() {
        bluez_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock",
                                                                               "--system", "--template", "bluez5"});
        const auto setup = test::RunToEnd({"/usr/bin/python3",
                                           TAVREL_SOURCE_DIR "/tests/devices/clients/bluez_setup.py"});
        ASSERT_EQ(setup.exitCode, 0) << setup.err << bluez_->Stderr();
        ASSERT_EQ(setup.out, "READY\n");
    }
    std::unique_ptr<test::ChildProcess> bus_;
    std::unique_ptr<test::ScopedEnv> env_;
    std::unique_ptr<test::ChildProcess> bluez_;
};

TEST_F(BTDeviceListTest, DevicesOfTheAdapterWithWhatBluezKnows) {
    StartBus();
    StartBluez();
    const Json devices = TBTDeviceManager().GetDevicesJSON();
    // In the order the adapter lists its nodes; members in order; what cannot be
    // read (an empty name, a missing class) is null.
    EXPECT_EQ(JsonText(devices),
              "[{ \"name\" : null, \"address\" : \"01:02:03:04:05:06\", \"class\" : null, "
              "\"connected\" : null, \"remembered\" : null, \"authenticated\" : null }, "
              "{ \"name\" : \"Label printer\", \"address\" : \"11:22:33:44:55:66\", \"class\" : 1664, "
              "\"connected\" : true, \"remembered\" : null, \"authenticated\" : null }, "
              "{ \"name\" : null, \"address\" : \"AA:BB:CC:DD:EE:FF\", \"class\" : 0, "
              "\"connected\" : false, \"remembered\" : null, \"authenticated\" : null }]");
}

TEST_F(BTDeviceListTest, WithoutBluezTheListIsEmptyAndWithoutABusItFails) {
    StartBus();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TBTDeviceManager().GetDevicesJSON(), Json::array());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    test::TempDir dir("tavrel-nobus");
    const std::string address = "unix:path=" + dir.path() + "/none";
    test::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    EXPECT_THROW(TBTDeviceManager().GetDevicesJSON(), EDBusError);
}

}  // namespace
}  // namespace tavrel
