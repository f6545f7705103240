/*
 * Opens a serial device with the settings in its fields and passes bytes both ways. Open checks
 * the device, opens it, saves its settings, applies its own in Configure and starts the reader,
 * whose thread fills received_ and has OnRxData called on the main thread. Close stops the reader,
 * restores the settings and closes the device, also after an Open that failed half way. Line
 * settings changed on an open port wait for the next Open. OpenWithRetry repeats Open, using the
 * exception type to tell a passing failure from a lasting one.
 */
#include "devices/SerialPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "core/MainThread.h"

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;

// The rates termios names; others go through termios2.
speed_t StandardSpeed(int rate) {
    static constexpr std::pair<int, speed_t> kSpeeds[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& [r, s] : kSpeeds)
        if (r == rate) return s;
    // B0 means the rate is not in the table. termios reads B0 as hang up, so Configure must not
    // set it.
    return B0;
}

// Per-receive size of the port's reader.
constexpr size_t kSerialChunk = 4096;

// Whether any process has rdev as its controlling terminal (the tty_nr field
// of /proc/<pid>/stat, in the kernel's encoding of device numbers).
bool IsControllingTerminal(dev_t rdev) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    char text[1024];
    while (!found) {
        const dirent* entry = readdir(proc);
        if (!entry) break;
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) continue;
        text[n] = '\0';
        // The command name may hold anything, ')' included: fields start after the last one.
        const char* p = std::strrchr(text, ')');
        if (!p) continue;
        // state, ppid, pgrp, session, tty_nr
        char state = 0;
        long ppid = 0, pgrp = 0, session = 0;
        unsigned long long tty = 0;
        // tty_nr is 0 for a process without a controlling terminal.
        if (std::sscanf(p + 1, " %c %ld %ld %ld %llu", &state, &ppid, &pgrp, &session, &tty) != 5 || tty == 0) continue;
        // The major number sits in bits 8 to 19, the minor in bits 0 to 7 and 20 to 31. For device
        // 136:300 tty is 0x10882c: the major is 0x88, and the minor joins 0x2c and 0x100 to 0x12c.
        const unsigned major = static_cast<unsigned>((tty >> 8) & 0xfff);
        const unsigned minor = static_cast<unsigned>((tty & 0xff) | ((tty >> 12) & 0xfff00));
        found = makedev(major, minor) == rdev;
    }
    closedir(proc);
    return found;
}

// The device's own settings: termios2 where the system has it (a rate of
// any kind comes back), else termios; the first byte says which.
std::string SaveSettings(int fd) {
    const std::string settings = GetTerminalSettings(fd);
    if (!settings.empty()) return "2" + settings;
    termios t{};
    if (tcgetattr(fd, &t) != 0) throw ESerialConfig("Could not read the port settings: " + ErrnoText(errno));
    return "1" + std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

void RestoreSettings(int fd, const std::string& saved) {
    if (saved.empty()) return;
    if (saved[0] == '2') {
        SetTerminalSettings(fd, saved.substr(1));
        return;
    }
    termios t{};
    if (saved.size() != 1 + sizeof t) return;
    std::memcpy(&t, saved.data() + 1, sizeof t);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        throw ESerialConfig("Could not put back the port settings: " + ErrnoText(errno));
}

}  // namespace

void CheckSerialDevice(const std::string& path, dev_t rdev) {
    const unsigned maj = major(rdev), min = minor(rdev);
    // 5:0-63 are /dev/tty, /dev/console, /dev/ptmx (each open makes a new
    // pseudo-terminal) and /dev/ttyprintk; 4:0-63 the virtual consoles.
    if ((maj == 5 || maj == 4) && min < 64)
        throw ESerialRefused(path + " is a terminal of the system, not a serial port");
    if (IsControllingTerminal(rdev))
        throw ESerialRefused(path + " is a terminal in use by a session, not a serial port");
}

void TSerialPort::Open() {
    Close();
    struct stat st {};
    if (stat(Device.c_str(), &st) != 0) {
        // A device that is not there (yet) may be plugged in: worth another try.
        throw ESerialOpen("Could not open device " + Device + ": " + ErrnoText(errno));
    }
    if (!S_ISCHR(st.st_mode)) throw ESerialConfig(Device + " is not a serial device");
    if (BaudRate <= 0) throw ESerialConfig("Invalid baud rate " + std::to_string(BaudRate));
    // Before the open: opening /dev/ptmx alone makes a pseudo-terminal.
    CheckSerialDevice(Device, st.st_rdev);

    // Non-blocking: the open must not wait for a carrier, and writes wait
    // in poll with a limit (DeviceLink).
    const int fd = open(Device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ESerialOpen("Could not open device " + Device + ": " + ErrnoText(errno));
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !isatty(fd)) {
        close(fd);
        throw ESerialConfig(Device + " is not a serial device");
    }
    // fd_ is not set yet, so Close would not see this descriptor; a failure must close it here.
    try {
        // The path may lead elsewhere now than when it was checked.
        if (opened.st_rdev != st.st_rdev) CheckSerialDevice(Device, opened.st_rdev);
        saved_ = SaveSettings(fd);
    } catch (...) {
        close(fd);
        throw;
    }
    // From here Close owns the descriptor, and a failure in Configure or in starting the reader
    // also puts the saved settings back.
    fd_ = fd;
    try {
        Configure();
        reader_.Start(
            fd_, kSerialChunk, std::chrono::milliseconds(0), received_,
            [this] {
                mainthread::Call([this] {
                    if (OnRxData) OnRxData(*this);
                });
            },
            WaitForRoom);
    } catch (...) {
        Close();
        throw;
    }
}

void TSerialPort::Configure() {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) throw ESerialConfig("Could not read the port settings: " + ErrnoText(errno));
    // Raw mode switches off echo, line editing, signal characters and newline translation, so
    // bytes pass unchanged. It also sets 8 data bits without parity, so the port's own choices
    // must come after it.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // The data-bit values share the CSIZE field, so it must be cleared before one of them is set.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    switch (DataBits) {
        case TDataBits::db8bits:
            t.c_cflag |= CS8;
            break;
        case TDataBits::db7bits:
            t.c_cflag |= CS7;
            break;
        case TDataBits::db6bits:
            t.c_cflag |= CS6;
            break;
        case TDataBits::db5bits:
            t.c_cflag |= CS5;
            break;
    }
    switch (Parity) {
        case TParity::pNone:
            break;
        case TParity::pOdd:
            t.c_cflag |= PARENB | PARODD;
            break;
        case TParity::pEven:
            t.c_cflag |= PARENB;
            break;
        case TParity::pMark:
            // CMSPAR fixes the parity bit instead of computing it: with PARODD it is 1 (mark),
            // without it 0 (space).
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case TParity::pSpace:
            t.c_cflag |= PARENB | CMSPAR;
            break;
    }
    if (StopBits != TStopBits::sbOne) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (FlowControl == fcXonXoff) t.c_iflag |= IXON | IXOFF;
    if (FlowControl == fcHardware) t.c_cflag |= CRTSCTS;
    // A read is satisfied by one byte and no timer runs. On this non-blocking descriptor VMIN 0
    // could make an idle read return 0, which looks like end of file.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    const speed_t speed = StandardSpeed(BaudRate);
    if (speed != B0) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    if (tcsetattr(fd_, TCSANOW, &t) != 0) {
        const int error = errno;
        // Waiting does not make invalid settings valid, so OpenWithRetry must not repeat them;
        // other errors may pass.
        if (error == EINVAL) throw ESerialConfig("The port refused its settings: " + ErrnoText(error));
        throw ESerialOpen("Could not set up " + Device + ": " + ErrnoText(error));
    }
    // Comes after tcsetattr: SetCustomBaudRate reads the settings just applied and changes only
    // the rate. For example 250000 is not in the table, gives B0 and is set here.
    if (speed == B0) SetCustomBaudRate(fd_, BaudRate);
    // Drops bytes that arrived or were queued under the old settings.
    tcflush(fd_, TCIOFLUSH);
}

void TSerialPort::Close() {
    // The reader must be gone before the descriptor closes, or it could read from another file
    // that got the same number.
    reader_.Stop();
    if (fd_ >= 0) {
        // The device is left as it was found: another program may rely on
        // its settings.
        try {
            // A failure is swallowed because the destructor calls Close, and the descriptor must
            // still be closed.
            RestoreSettings(fd_, saved_);
        } catch (const ESerialConfig&) {
        }
        close(fd_);
        fd_ = -1;
    }
    saved_.clear();
    received_.Clear();
}

void TSerialPort::WriteData(std::string_view data) {
    if (fd_ < 0) throw ESerialError("Serial port is not open");
    size_t written = 0;
    const int error = WriteAll(fd_, data, false, written);
    if (error != 0)
        throw ESerialError("Could not write to " + Device + " (" + std::to_string(written) + " of " +
                           std::to_string(data.size()) + " bytes written): " + ErrnoText(error));
}

void TSerialPort::SetLine(int bit, bool on, const char* name) {
    if (fd_ < 0) throw ESerialError("Serial port is not open");
    // These requests change only the lines named in bit; the others keep their state.
    if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0)
        throw ESerialError(std::string("Could not set the ") + name + " line: " + ErrnoText(errno));
}

bool TSerialPort::GetLine(int bit, const char* name) {
    if (fd_ < 0) throw ESerialError("Serial port is not open");
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0)
        throw ESerialError(std::string("Could not read the ") + name + " line: " + ErrnoText(errno));
    return (lines & bit) != 0;
}

void TSerialPort::SetRTS(bool on) { SetLine(TIOCM_RTS, on, "RTS"); }
void TSerialPort::SetDTR(bool on) { SetLine(TIOCM_DTR, on, "DTR"); }
bool TSerialPort::GetCTS() { return GetLine(TIOCM_CTS, "CTS"); }
bool TSerialPort::GetDSR() { return GetLine(TIOCM_DSR, "DSR"); }

bool ApplySerialRequest(const TSerialRequest& r, TSerialPort& port) {
    // Nothing in port is changed until every check has passed. Flow control 3 is accepted but
    // switches neither kind on, and a negative rate passes here and is refused by Open.
    if (r.port.empty() || r.baudRate == 0 || r.flowControl == -1 || r.flowControl > 3) return false;
    if (r.dataBits < 0 || r.dataBits > 3 || r.parity < 0 || r.parity > 4 || r.stopBits < 0 || r.stopBits > 2)
        return false;
    port.Device = r.port;
    // The casts rely on the order of the enumerators: parity 2 is pEven, and data bits 0 is
    // db8bits while 3 is db5bits.
    port.Parity = static_cast<TParity>(r.parity);
    port.BaudRate = r.baudRate;
    port.DataBits = static_cast<TDataBits>(r.dataBits);
    port.StopBits = static_cast<TStopBits>(r.stopBits);
    port.FlowControl = r.flowControl;
    return true;
}

bool OpenWithRetry(TSerialPort& port, std::chrono::milliseconds limit, std::chrono::milliseconds pause,
                   const std::function<void()>& afterFailure, const std::function<bool()>& stop) {
    const auto start = Clock::now();
    for (;;) {
        try {
            port.Open();
            return true;
        } catch (const ESerialConfig&) {
            throw;
        } catch (const ESerialOpen&) {
        }
        if (afterFailure) afterFailure();
        // The limit is tested only after a failed attempt, so the last one can start after it.
        // With a limit of 1000 ms, a pause of 300 ms and attempts that fail at once, they run at
        // 0, 300, 600, 900 and 1200 ms. A limit of 0 gives one attempt.
        if (Clock::now() - start >= limit) return false;
        // Nobody waits for the port any more: no further attempt.
        if (stop && stop()) return false;
        std::this_thread::sleep_for(pause);
        // Asked again because the wish to stop may come during the pause, and the port should not
        // be opened for nobody.
        if (stop && stop()) return false;
    }
}

}  // namespace tavrel
