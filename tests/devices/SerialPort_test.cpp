// The serial component against socat's pseudo-terminal pairs: the settings
// as the tty holds them, bytes both ways, the open retry, and the refusals.
#include "devices/SerialPort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "devices/Deliveries.h"
#include "support/MainLoop.h"
#include "support/SocatPty.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

struct SettingsCase;

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override { pty_.Start(); }
    // Opens a port with the case's settings and compares what the tty holds.
    void CheckSettings(const SettingsCase& c);

    // The termios the tty holds, read through a second descriptor.
    termios ReadBack(const std::string& path) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        termios t{};
        tcgetattr(fd, &t);
        close(fd);
        return t;
    }
    int ReadBackRate(const std::string& path) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const int rate = GetBaudRate(fd);
        close(fd);
        return rate;
    }

    test::MainLoop loop_;
    test::TempDir dir_{"tavrel-serial"};
    test::SocatPty pty_{dir_.path()};
};

// One port configuration and what the tty must hold after the open.  The pty
// driver keeps CS8 and clears PARENB whatever is asked; rate, stop bits, the
// parity kind and flow control are kept.
struct SettingsCase {
    int rate;
    speed_t constant;  // B0: a rate without a termios constant
    TParity parity;
    TStopBits stop;
    int flow;
    tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
};

void SerialPortTest::CheckSettings(const SettingsCase& c) {
    SCOPED_TRACE(c.rate);
    TSerialPort port;
    port.Device = pty_.A();
    port.BaudRate = c.rate;
    port.Parity = c.parity;
    port.StopBits = c.stop;
    port.FlowControl = c.flow;
    port.DataBits = TDataBits::db7bits;
    ASSERT_NO_THROW(port.Open());
    EXPECT_TRUE(port.Active());
    const termios t = ReadBack(pty_.A());
    EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet);
    EXPECT_EQ(t.c_cflag & c.cflagClear, 0u);
    EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
    EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
    if (c.constant != B0)
        EXPECT_EQ(cfgetospeed(&t), c.constant);
    else
        EXPECT_EQ(ReadBackRate(pty_.A()), c.rate);
    EXPECT_EQ(port.FlowControl, c.flow);
    port.Close();
    EXPECT_FALSE(port.Active());
}

TEST_F(SerialPortTest, SettingsReachTheTty) {
    const SettingsCase cases[] = {
        {9600, B9600, TParity::pNone, TStopBits::sbOne, fcNone, 0, CSTOPB | CRTSCTS | PARODD | CMSPAR, 0, IXON | IXOFF},
        {115200, B115200, TParity::pOdd, TStopBits::sbTwo, fcHardware, CSTOPB | CRTSCTS | PARODD, CMSPAR, 0, IXON},
        // 1.5 stop bits are set as two: termios has nothing in between.
        {19200, B19200, TParity::pEven, TStopBits::sbOneAndHalf, fcXonXoff, CSTOPB, CRTSCTS | PARODD | CMSPAR,
         IXON | IXOFF, 0},
    };
    for (const SettingsCase& c : cases) CheckSettings(c);
}

// Mark and space parity: CMSPAR beside PARODD.
TEST_F(SerialPortTest, MarkAndSpaceParityKeepTheirKind) {
    if (test::UnderEmulation()) {
        const int fd = open(pty_.A().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios t{};
        tcgetattr(fd, &t);
        t.c_cflag |= CMSPAR;
        tcsetattr(fd, TCSANOW, &t);
        tcgetattr(fd, &t);
        close(fd);
        if ((t.c_cflag & CMSPAR) == 0)
            GTEST_SKIP() << "not under emulation (qemu-user): the emulator drops CMSPAR from the termios it "
                            "passes on";
    }
    const SettingsCase cases[] = {
        {19200, B19200, TParity::pMark, TStopBits::sbOneAndHalf, fcXonXoff, CSTOPB | CMSPAR | PARODD, CRTSCTS,
         IXON | IXOFF, 0},
        {4800, B4800, TParity::pSpace, TStopBits::sbOne, 3, CMSPAR, CSTOPB | CRTSCTS | PARODD, 0, IXON | IXOFF},
    };
    for (const SettingsCase& c : cases) CheckSettings(c);
}

TEST_F(SerialPortTest, RatesWithoutATermiosConstantGoThroughTermios2) {
    if (test::UnderEmulation()) {
        try {
            ReadBackRate(pty_.A());
        } catch (const ESerialConfig& e) {
            GTEST_SKIP() << "not under emulation (qemu-user): the emulator does not pass the termios2 "
                            "ioctls on ("
                         << e.what() << ")";
        }
    }
    const SettingsCase cases[] = {
        {12345, B0, TParity::pEven, TStopBits::sbOne, -7, 0, PARODD | CMSPAR | CRTSCTS, 0, IXON},
        {250000, B0, TParity::pNone, TStopBits::sbTwo, fcNone, CSTOPB, 0, 0, 0},
    };
    for (const SettingsCase& c : cases) CheckSettings(c);
}

TEST_F(SerialPortTest, BytesFlowBothWaysAndArriveOnTheMainThread) {
    test::Deliveries heard;
    TSerialPort port;
    port.Device = pty_.A();
    port.BaudRate = 57600;
    port.OnRxData = [&](TSerialPort& p) { heard.Add(p.ReadData()); };
    port.Open();
    test::PtyEnd device(pty_.B());

    // More than the tty buffers hold: the write waits for the device to take it.
    const std::string out = std::string("AT\r\n\x00\xff", 6) + std::string(100000, 'x');
    auto received = std::async(std::launch::async, [&] { return device.Read(out.size()); });
    port.WriteData(out);
    EXPECT_EQ(received.get(), out);

    device.Write("r\xC3\xA9sultat \xE9t\xE9\r\n");
    // UTF-8 unchanged, a stray Latin-1 byte turned into its character.
    const std::string expected = "r\xC3\xA9sultat \xC3\xA9t\xC3\xA9\r\n";
    ASSERT_TRUE(heard.WaitForBytes(expected.size()));
    EXPECT_EQ(heard.Joined(), expected);
    EXPECT_TRUE(heard.AllOnMainThread());

    // A pty has no modem lines: the line operations say so instead of guessing.
    EXPECT_THROW(port.SetRTS(true), ESerialError);
    EXPECT_THROW(port.SetDTR(false), ESerialError);
    EXPECT_THROW(port.GetCTS(), ESerialError);
    EXPECT_THROW(port.GetDSR(), ESerialError);

    // Closing stops the reader: later bytes reach nobody.
    port.Close();
    EXPECT_THROW(port.WriteData("x"), ESerialError);
}

TEST_F(SerialPortTest, DevicesThatCanNeverWorkFailAtOnce) {
    test::WriteFile(dir_ / "plain", "not a tty");
    struct Case {
        std::string device;
        int rate;
    } cases[] = {
        {dir_ / "plain", 9600},  // exists, not a character device: never created or written
        {"/dev/null", 9600},     // a character device that is no tty
        {pty_.A(), -9600},       // a rate no driver takes
        {pty_.A(), 0},
    };
    for (const Case& c : cases) {
        TSerialPort port;
        port.Device = c.device;
        port.BaudRate = c.rate;
        int failures = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(OpenWithRetry(port, 180s, 100ms, [&] { ++failures; }), ESerialConfig) << c.device;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(failures, 0);
        EXPECT_FALSE(port.Active());
    }
    EXPECT_EQ(test::ReadFile(dir_ / "plain"), "not a tty");
}

TEST_F(SerialPortTest, OpenRetriesUntilTheDeviceAppears) {
    test::SocatPty later(dir_.path(), "late");
    TSerialPort port;
    port.Device = later.A();
    port.BaudRate = 9600;
    int failures = 0;
    // The device is plugged in after the third failed attempt.
    const bool opened = OpenWithRetry(port, 60s, 100ms, [&] {
        if (++failures == 3) later.Start();
    });
    EXPECT_TRUE(opened);
    EXPECT_EQ(failures, 3);
    EXPECT_TRUE(port.Active());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "never"));

    // A device that never comes: false once the limit has passed, with pauses between attempts.
    TSerialPort missing;
    missing.Device = dir_ / "never";
    failures = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(OpenWithRetry(missing, 500ms, 100ms, [&] { ++failures; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_GE(failures, 4);
    EXPECT_LE(failures, 7);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "never"));
}

// A pseudo-terminal that a child process holds as its controlling terminal,
// as a shell in a terminal window holds its own.
class SessionTerminal {
public:
    SessionTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
        path_ = ptsname(master_);
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        const std::string path = path_;
        child_ = fork();
        if (child_ == 0) {
            // A session leader that opens a terminal makes it its controlling one.
            setsid();
            const int fd = open(path.c_str(), O_RDWR);
            const char ok = fd >= 0 ? '1' : '0';
            [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 0;
        const bool got = read(ready[0], &ok, 1) == 1;
        close(ready[0]);
        if (child_ < 0 || !got || ok != '1') throw std::runtime_error("the session did not start");
    }
    ~SessionTerminal() {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        close(master_);
    }
    const std::string& Path() const { return path_; }
    // What reached the terminal (the user's screen).
    std::string Screen() {
        std::string out;
        char buf[256];
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int master_ = -1;
    pid_t child_ = -1;
    std::string path_;
};

TEST_F(SerialPortTest, TerminalsOfTheUserAndTheSystemAreNoSerialPorts) {
    SessionTerminal session;
    const termios before = ReadBack(session.Path());
    std::vector<std::string> refused = {session.Path()};
    // The system's terminals, where this machine has them.
    for (const char* path : {"/dev/tty", "/dev/console", "/dev/ptmx", "/dev/tty0", "/dev/tty1"}) {
        struct stat st {};
        if (stat(path, &st) == 0 && S_ISCHR(st.st_mode)) refused.push_back(path);
    }
    for (const std::string& path : refused) {
        TSerialPort port;
        port.Device = path;
        port.BaudRate = 9600;
        int failures = 0;
        EXPECT_THROW(OpenWithRetry(port, 60s, 100ms, [&] { ++failures; }), ESerialRefused) << path;
        EXPECT_EQ(failures, 0) << path;
        EXPECT_FALSE(port.Active()) << path;
    }
    // The user's terminal kept its settings and saw nothing.
    const termios after = ReadBack(session.Path());
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(session.Screen(), "");

    // A pseudo-terminal nobody holds, as socat makes them, is a serial port.
    TSerialPort port;
    port.Device = pty_.A();
    port.BaudRate = 9600;
    EXPECT_NO_THROW(port.Open());
    EXPECT_TRUE(port.Active());
}

TEST_F(SerialPortTest, ClosingPutsBackTheSettingsTheDeviceHad) {
    // The device as another program left it: cooked, echoing, 1200 baud.
    {
        const int fd = open(pty_.A().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios t{};
        tcgetattr(fd, &t);
        t.c_lflag |= ICANON | ECHO | ISIG;
        t.c_oflag |= OPOST | ONLCR;
        cfsetispeed(&t, B1200);
        cfsetospeed(&t, B1200);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        close(fd);
    }
    const termios before = ReadBack(pty_.A());
    for (int rate : {57600, 31250}) {  // a termios constant, and one through termios2
        // The emulator passes no termios2 request on (see RatesWithoutATermiosConstant...).
        if (rate == 31250 && test::UnderEmulation()) continue;
        TSerialPort port;
        port.Device = pty_.A();
        port.BaudRate = rate;
        port.Open();
        EXPECT_EQ(ReadBack(pty_.A()).c_lflag & ICANON, 0u);
        port.Close();
        const termios after = ReadBack(pty_.A());
        EXPECT_EQ(after.c_lflag, before.c_lflag) << rate;
        EXPECT_EQ(after.c_oflag, before.c_oflag) << rate;
        EXPECT_EQ(after.c_iflag, before.c_iflag) << rate;
        EXPECT_EQ(cfgetospeed(&after), B1200) << rate;
    }
}

TEST_F(SerialPortTest, OpenRetryEndsWhenNobodyWaitsAnyMore) {
    TSerialPort port;
    port.Device = dir_ / "never";
    port.BaudRate = 9600;
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(OpenWithRetry(
        port, 180s, 10ms, [&] { ++failures; }, [&] { return failures >= 3; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(failures, 3);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

TEST(SerialRequest, ValuesOutsideTheirRangeAreRefused) {
    const TSerialRequest valid{"/dev/ttyS0", 9600, 0, 0, 0, 0};
    struct Case {
        const char* what;
        void (*change)(TSerialRequest&);
        bool ok;
    } cases[] = {
        {"all valid", [](TSerialRequest&) {}, true},
        {"no port", [](TSerialRequest& r) { r.port.clear(); }, false},
        {"baud 0", [](TSerialRequest& r) { r.baudRate = 0; }, false},
        {"data bits 4", [](TSerialRequest& r) { r.dataBits = 4; }, false},
        {"data bits -2", [](TSerialRequest& r) { r.dataBits = -2; }, false},
        {"parity 5", [](TSerialRequest& r) { r.parity = 5; }, false},
        {"parity -1", [](TSerialRequest& r) { r.parity = -1; }, false},
        {"stop bits 3", [](TSerialRequest& r) { r.stopBits = 3; }, false},
        {"flow -1", [](TSerialRequest& r) { r.flowControl = -1; }, false},
        {"flow 4", [](TSerialRequest& r) { r.flowControl = 4; }, false},
        // One past the last kind, and values below -1: neither kind of flow control.
        {"flow 3", [](TSerialRequest& r) { r.flowControl = 3; }, true},
        {"flow -5", [](TSerialRequest& r) { r.flowControl = -5; }, true},
        {"odd rate", [](TSerialRequest& r) { r.baudRate = 31250; }, true},
    };
    for (const Case& c : cases) {
        TSerialRequest r = valid;
        c.change(r);
        TSerialPort port;
        EXPECT_EQ(ApplySerialRequest(r, port), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(port.Device, r.port);
            EXPECT_EQ(port.BaudRate, r.baudRate);
            EXPECT_EQ(port.FlowControl, r.flowControl);
        }
    }
    TSerialPort port;
    ASSERT_TRUE(ApplySerialRequest({"/dev/x", 300, 3, 2, 3, 1}, port));
    EXPECT_EQ(port.DataBits, TDataBits::db5bits);
    EXPECT_EQ(port.Parity, TParity::pMark);
    EXPECT_EQ(port.StopBits, TStopBits::sbOneAndHalf);
    EXPECT_EQ(port.FlowControl, fcHardware);
}

}  // namespace
}  // namespace tavrel
