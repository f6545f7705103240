// The serial, network and Bluetooth printer targets: a socat pty pair and a
// loopback TCP peer receive the exact bytes; the Bluetooth radio is a
// socketpair (this machine has none).
#include "jobs/DevicePrinterTargets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "jobs/detail/FileRaw.h"
#include "printing/OSPrinters.h"
#include "support/ErrorOf.h"
#include "support/FakeRadio.h"
#include "support/LoopbackPeer.h"
#include "support/ScopedConfigHome.h"
#include "support/SocatPty.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::ErrorOf;
using test::LoopbackPeer;

// A test writes its data with File, lists the target with Allow where the target needs it, and
// calls Print, which returns the error text or "(no error)". The receiving end then shows what was
// really sent.
class DeviceTargets : public ::testing::Test {
protected:
    // Folder and FileName together must name the file written here, since the target is given only
    // info and reads the data from there.
    std::unique_ptr<TJobFileRAW> File(const std::string& data, int32_t copies) {
        auto info = std::make_unique<TJobFileRAW>();
        info->Folder = dir_.path() + "/";
        info->FileName = "raw0123456789ABCDEF0123456789ABCDEF";
        info->Copies = copies;
        test::WriteFile(dir_ / info->FileName, data);
        return info;
    }
    // Prints as the print-job handler does: the target's copies from the file.
    std::string Print(const Json& printerJson, TJobFileInfo& info) {
        // Parsing stands outside ErrorOf: bad printer keys leave Print as an exception and are not
        // returned as text. The key test therefore calls ParsePrinter itself.
        auto target = ParsePrinter(printerJson);
        target->Copies = info.Copies;
        TCUPSPrinter printer;
        const std::string error = ErrorOf([&] { target->Print(info, printer); });
        // Copied out because the target is destroyed on return. It is set after a failed print
        // too.
        name_ = target->Name;
        return error;
    }
    // Counts from the next Print on, without any restart, as the Bluetooth test shows. An entry
    // may hold several lines.
    void Allow(const std::string& entry) { test::WriteFile(home_.ConfigDir() + "allow_list", entry + "\n"); }
    // i * 7 alone would repeat every 256 bytes; i / 251 shifts it, so byte 0 is 0 but byte 256 is
    // 1. A piece that is lost, doubled or out of place therefore shows. The data also holds zero
    // bytes, which would cut short a copy made as a C string.
    static std::string Pattern(size_t size) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        return data;
    }

    test::ScopedConfigHome home_{"tavrel-devtargets"};
    test::TempDir dir_{"tavrel-devtargets-files"};
    std::string name_;
};

TEST_F(DeviceTargets, KeysAreCheckedWhenTheJobIsParsed) {
    const std::string serial = "SerialPrinter required parameters were not specified or are invalid";
    const std::string network = "NetworkPrinter required parameters were not specified.";
    const std::string bluetooth = "BluetoothPrinter required parameters were not specified.";
    // A complete, valid serial printer. The cases made from it change one key each, so an error
    // can come only from that key.
    const Json port = {{"type", 3},         {"port", "/dev/ttyS0"}, {"baud_rate", 9600}, {"data_bits", 0},
                       {"flow_control", 0}, {"parity", 0},          {"stop_bits", 0}};
    auto with = [](Json j, const char* key, Json value) {
        j[key] = std::move(value);
        return j;
    };
    // The key "port" is a path for type 3 but a number for type 4. Channel 257 is worth a case
    // because its low byte is 1: cut to eight bits it would pass for a valid channel.
    struct Case {
        Json printer;
        std::string error;
    } cases[] = {
        {port, "(no error)"},
        {with(port, "flow_control", 3), "(no error)"},  // neither kind of flow control
        {with(port, "baud_rate", 0), serial},
        {with(port, "data_bits", 4), serial},
        {with(port, "data_bits", -2), serial},
        {with(port, "parity", 5), serial},
        {with(port, "stop_bits", 3), serial},
        {with(port, "stop_bits", "0"), serial},  // another JSON type is a missing key
        {{{"type", 3}, {"port", "/dev/ttyS0"}, {"baud_rate", 9600}}, serial},
        {{{"type", 4}, {"ip", "10.0.0.5"}, {"port", 9100}}, "(no error)"},
        {{{"type", 4}, {"dns", "printer.lan"}, {"port", 9100}}, "(no error)"},
        {{{"type", 4}, {"ip", "10.0.0.5"}, {"port", 0}}, network},
        {{{"type", 4}, {"port", 9100}}, network},
        // A host the allow list would read otherwise than the resolver.
        {{{"type", 4}, {"ip", "evil.example/x"}, {"port", 9100}}, network},
        {{{"type", 4}, {"dns", "user@printer.lan"}, {"port", 9100}}, network},
        {{{"type", 4}, {"dns", "printer.lan "}, {"port", 9100}}, network},
        {{{"type", 6}, {"address", "11:22:33:44:55:66"}, {"channel", 1}}, "(no error)"},
        {{{"type", 6}, {"address", "11:22:33:44:55:66"}}, bluetooth},
        {{{"type", 6}, {"channel", 1}}, bluetooth},
        // Allow-list entries that are no device address, and channels past 30.
        {{{"type", 6}, {"address", "acc.example"}, {"channel", 1}}, bluetooth},
        {{{"type", 6}, {"address", "127.0.0.1:7001"}, {"channel", 1}}, bluetooth},
        {{{"type", 6}, {"address", "11:22:33:44:55:66"}, {"channel", 257}}, bluetooth},
        {{{"type", 6}, {"address", "11:22:33:44:55:66"}, {"channel", 30}}, "(no error)"},
    };
    // Only ParsePrinter runs, so no file, device or allow list is needed. A failing case prints
    // its JSON and the loop goes on.
    for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { ParsePrinter(c.printer); }), c.error) << c.printer.dump();
}

TEST_F(DeviceTargets, SerialPrinterGetsEachCopyWhole) {
    // The target opens end A as its port, and the test reads what arrives at end B.
    test::SocatPty pty(dir_.path());
    pty.Start();
    test::PtyEnd device(pty.B());
    const std::string data = Pattern(2500);
    auto info = File(data, 2);
    const Json printer = {{"type", 3},         {"port", pty.A()}, {"baud_rate", 9600}, {"data_bits", 0},
                          {"flow_control", 0}, {"parity", 0},     {"stop_bits", 0}};
    // The reader runs while Print writes: a pty holds only a limited amount, and with nobody
    // reading the writer could block on the 5000 bytes.
    auto received = std::async(std::launch::async, [&] { return device.Read(2 * data.size()); });
    EXPECT_EQ(Print(printer, *info), "(no error)");
    // The pattern contains all 256 byte values, carriage return, newline and control characters
    // included, so equality also shows that the terminal settings change no byte.
    EXPECT_EQ(received.get(), data + data);
    EXPECT_EQ(name_, pty.A());

    // Not a tty: refused at once, not after the open limit.
    test::WriteFile(dir_ / "plain", "");
    const auto start = std::chrono::steady_clock::now();
    const std::string error = Print({{"type", 3},
                                     {"port", dir_ / "plain"},
                                     {"baud_rate", 9600},
                                     {"data_bits", 0},
                                     {"flow_control", 0},
                                     {"parity", 0},
                                     {"stop_bits", 0}},
                                    *info);
    EXPECT_EQ(error, "Could not open port " + dir_ / "plain" + ". " + dir_ / "plain" + " is not a serial device");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(DeviceTargets, SerialPrinterRefusesTerminalsAndEndsWithThePage) {
    auto info = File("^XA^XZ", 1);
    auto serial = [](const std::string& port) {
        return Json{{"type", 3},         {"port", port}, {"baud_rate", 9600}, {"data_bits", 0},
                    {"flow_control", 0}, {"parity", 0},  {"stop_bits", 0}};
    };
    // The system's terminals are no printer: refused at once.
    for (const char* path : {"/dev/tty", "/dev/ptmx"}) {
        // The path is part of the error twice: as the port asked for and in the reason.
        EXPECT_EQ(Print(serial(path), *info), std::string("Could not open port ") + path + ". " + path +
                                                  " is a terminal of the system, not a serial port");
    }
    // A port that does not come: tried until the page has gone, not for the whole open limit.
    int asked = 0;
    info->ShouldStop = [&] { return ++asked > 5; };
    const auto start = std::chrono::steady_clock::now();
    // ShouldStop says no five times and yes from the sixth call on, so this text comes back only
    // if the target keeps asking while it waits for the port.
    EXPECT_EQ(Print(serial(dir_ / "unplugged"), *info), kJobStoppedText);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    // Trying to open the port must not create a plain file in its place.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "unplugged"));
}

TEST_F(DeviceTargets, NetworkPrinterGetsLargeFilesTwiceOverOneConnection) {
    std::promise<std::string> got;
    std::atomic<int> connections{0};
    // ReadAll returns at the end of the stream, so the promise is fulfilled only once the target
    // has closed the connection. It can be set once, which fits the single connection expected
    // below.
    auto peer = std::make_unique<LoopbackPeer>([&](int fd) {
        ++connections;
        got.set_value(LoopbackPeer::ReadAll(fd));
    });
    Allow("127.0.0.1:" + std::to_string(peer->Port()));
    // Larger than one 10 MiB piece.
    const std::string data = Pattern(11 * 1024 * 1024 + 17);
    auto info = File(data, 2);
    // With both keys given, ip wins over dns: the name below is made from the address, and
    // "unused.invalid" could not be resolved.
    EXPECT_EQ(Print({{"type", 4}, {"ip", "127.0.0.1"}, {"dns", "unused.invalid"}, {"port", peer->Port()}}, *info),
              "(no error)");
    EXPECT_EQ(name_, "127.0.0.1:" + std::to_string(peer->Port()));
    auto future = got.get_future();
    // The wait has a limit because get() would block for good if nothing ever connected.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const std::string received = future.get();
    EXPECT_EQ(received.size(), 2 * data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print some 23 million bytes; the
    // size check before it gives the useful number.
    EXPECT_TRUE(received == data + data);
    EXPECT_EQ(connections, 1);
}

TEST_F(DeviceTargets, NetworkPrinterStopsWhenNobodyWantsTheJob) {
    // Atomic because the peer's handler adds to it while ShouldStop reads it for the printing
    // side.
    std::atomic<size_t> received{0};
    auto peer = std::make_unique<LoopbackPeer>([&](int fd) {
        char buffer[65536];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) received += static_cast<size_t>(n);
    });
    Allow("127.0.0.1:" + std::to_string(peer->Port()));
    // 9999 copies of 1 MiB; the page goes once three copies have arrived.
    auto info = File(Pattern(1 << 20), 9999);
    info->ShouldStop = [&] { return received >= 3u << 20; };
    EXPECT_EQ(Print({{"type", 4}, {"ip", "127.0.0.1"}, {"port", peer->Port()}}, *info), kJobStoppedText);
    peer.reset();
    // Some data may still be under way when the stop is noticed, so the bound is loose: 64 MiB,
    // against the 9999 MiB of the whole job.
    EXPECT_LT(received, 64u << 20);
}

TEST_F(DeviceTargets, NetworkPrinterFailuresSendNothingOrSayWhy) {
    // Not on the allow list: no connection at all.
    {
        std::atomic<bool> contacted{false};
        LoopbackPeer peer([&](int) { contacted = true; });
        // The same host with another port: an entry allows only the port it names.
        Allow("127.0.0.1:1");
        auto info = File("secret", 1);
        EXPECT_EQ(Print({{"type", 4}, {"ip", "127.0.0.1"}, {"port", peer.Port()}}, *info),
                  "Cannot connect to `127.0.0.1:" + std::to_string(peer.Port()) +
                      "` because it's not in the allow list.");
        EXPECT_FALSE(contacted);
    }
    // Nobody listening.
    {
        // The peer is opened only to learn a port number. It is gone when the block ends, so
        // nobody listens there any more.
        int closedPort;
        {
            LoopbackPeer gone([](int) {});
            closedPort = gone.Port();
        }
        Allow("127.0.0.1:*");
        auto info = File("data", 1);
        // 111 is ECONNREFUSED on Linux.
        EXPECT_EQ(Print({{"type", 4}, {"ip", "127.0.0.1"}, {"port", closedPort}}, *info),
                  "Could not connect to the network printer. Connection Error: 111");
    }
    // A printer that goes away midway: the file fails, it is never reported as printed.
    {
        LoopbackPeer peer([](int fd) {
            char buf[1024];
            [[maybe_unused]] ssize_t n = read(fd, buf, sizeof buf);
            // closing with unread data makes the kernel reset the connection
        });
        Allow("127.0.0.1:*");
        // 32 MiB is far more than the peer's single read of at most 1024 bytes, so the target is
        // still sending when the connection is reset.
        auto info = File(Pattern(32 * 1024 * 1024), 1);
        const std::string error = Print({{"type", 4}, {"ip", "127.0.0.1"}, {"port", peer.Port()}}, *info);
        // Which error comes depends on timing: a write that meets the reset gets 104, and one on a
        // connection already known to be broken gets 32.
        EXPECT_TRUE(error == "Error while printing to network printer. Details: 104 - Connection reset by peer" ||
                    error == "Error while printing to network printer. Details: 32 - Broken pipe")
            << error;
    }
    // An empty file connects and sends nothing.
    {
        std::promise<std::string> got;
        LoopbackPeer peer([&](int fd) { got.set_value(LoopbackPeer::ReadAll(fd)); });
        Allow("localhost:*");
        // Three copies of nothing are still nothing. The empty string the peer reads shows that a
        // connection was made and closed.
        auto info = File("", 3);
        EXPECT_EQ(Print({{"type", 4}, {"dns", "localhost"}, {"port", peer.Port()}}, *info), "(no error)");
        auto future = got.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(future.get(), "");
    }
}

TEST_F(DeviceTargets, BluetoothPrinterThroughTheRadio) {
    test::FakeRadio radio;
    const std::string data = Pattern(5000);
    auto info = File(data, 2);
    const Json printer = {{"type", 6}, {"address", "11:22:33:44:55:66"}, {"channel", 3}};

    // Not on the allow list: the radio is never used.
    Allow("AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(Print(printer, *info),
              "Cannot connect to Bluetooth device (11:22:33:44:55:66) because it's not in the allow list.");
    EXPECT_EQ(radio.Connects(), 0);

    Allow("11:22:33:44:55:66");
    EXPECT_EQ(Print(printer, *info), "(no error)");
    EXPECT_EQ(radio.Last().rc_channel, 3);
    // Read only after Print has returned: 10000 bytes fit in the buffer of a socketpair, so no
    // second thread is needed as in the serial test.
    EXPECT_EQ(radio.Read(2 * data.size()), data + data);

    // A device written in lower case: the allow list's entry counts.
    Allow("11:22:33:44:55:66\nAA:BB:CC:DD:EE:01");
    // The list has this address in upper case on its second line, so both the case-blind
    // comparison and the reading of later lines are checked.
    EXPECT_EQ(Print({{"type", 6}, {"address", "aa:bb:cc:dd:ee:01"}, {"channel", 3}}, *info), "(no error)");
    EXPECT_EQ(radio.Read(2 * data.size()), data + data);

    // Targets that are no device address on an RFCOMM channel are refused
    // when the job is parsed (KeysAreCheckedWhenTheJobIsParsed): never dialled.

    radio.Refuse(EHOSTDOWN);
    // The address is still on the list from the last Allow, so the job gets as far as the radio
    // and fails there.
    EXPECT_EQ(
        Print(printer, *info),
        "Error while printing to bluetooth printer. Details: Could not connect to `11:22:33:44:55:66` Channel `3` "
        "- Error at Socket: " +
            std::to_string(EHOSTDOWN));
}

}  // namespace
}  // namespace tavrel
