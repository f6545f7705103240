// TSerialPort: one serial port on termios, with its own reader thread that
// reports received data on the main thread in arrival order.  Rates without
// a B-constant go through termios2 (BOTHER).
//
// Threads: Open, Close, WriteData and the line operations run on the
// owner's thread (a page's connection thread); OnRxData runs on the main
// thread, where the owner calls ReadData.  Close (and the destructor) stops
// and joins the reader first, so no OnRxData call runs once it returns.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/Exceptions.h"
#include "devices/DeviceLink.h"

namespace tavrel {

// The port cannot be opened now (missing, busy): worth trying again.
TAVREL_DECLARE_EXCEPTION(ESerialOpen, Exception);
// The settings or the device can never work (not a tty, a rate the driver
// refuses): trying again is pointless.
TAVREL_DECLARE_EXCEPTION(ESerialConfig, Exception);
// The device is no serial port a page may have: a terminal in use by a
// session, the console, or the pseudo-terminal multiplexer.  Never retried.
TAVREL_DECLARE_EXCEPTION(ESerialRefused, ESerialConfig);
// Writing or a control line failed on an open port.
TAVREL_DECLARE_EXCEPTION(ESerialError, Exception);

enum class TDataBits { db8bits, db7bits, db6bits, db5bits };
enum class TParity { pNone, pOdd, pEven, pMark, pSpace };
// termios knows one or two stop bits only: one and a half is set as two.
enum class TStopBits { sbOne, sbOneAndHalf, sbTwo };
// Flow control values; any other value switches neither kind on and is kept
// as given.
enum : int { fcNone = 0, fcXonXoff = 1, fcHardware = 2 };

class TSerialPort {
public:
    TSerialPort() = default;
    ~TSerialPort() { Close(); }
    TSerialPort(const TSerialPort&) = delete;
    TSerialPort& operator=(const TSerialPort&) = delete;

    // Settings, applied by Open.
    std::string Device;
    int BaudRate = 9600;
    TDataBits DataBits = TDataBits::db8bits;
    TParity Parity = TParity::pNone;
    TStopBits StopBits = TStopBits::sbOne;
    int FlowControl = fcNone;
    // Main thread, after bytes have arrived; the handler then calls ReadData.
    std::function<void(TSerialPort&)> OnRxData;
    // The reader waits here before it reads on (see TRoomWait); may be empty.
    TRoomWait WaitForRoom;

    // Device must name an existing tty character device that no session
    // uses (CheckSerialDevice); it is opened read-write, never as
    // controlling terminal, never created.  Throws ESerialOpen,
    // ESerialConfig or ESerialRefused.
    void Open();
    // Puts back the terminal settings the device had before Open.
    void Close();
    bool Active() const { return fd_ >= 0; }

    // Writes every byte; throws ESerialError.
    void WriteData(std::string_view data);
    // Everything received since the last call, as valid UTF-8.
    std::string ReadData() { return received_.Take(); }

    // Modem lines; throw ESerialError where the driver has none (a pty).
    void SetRTS(bool on);
    void SetDTR(bool on);
    bool GetCTS();
    bool GetDSR();

private:
    void Configure();
    void SetLine(int bit, bool on, const char* name);
    bool GetLine(int bit, const char* name);

    int fd_ = -1;
    // The device's own settings from before Open (SaveSettings).
    std::string saved_;
    TReceiveBuffer received_;
    TDeviceReader reader_;
};

// Throws ESerialRefused when the character device rdev is a terminal a
// page must not reach: /dev/tty, /dev/console, /dev/ptmx and their kin, a
// virtual console, or the controlling terminal of any process (a user's
// shell, say).  path names it in the message.  A pseudo-terminal nobody
// has as controlling terminal (socat's virtual serial ports), ttyS, ttyUSB,
// ttyACM and rfcomm devices pass.
void CheckSerialDevice(const std::string& path, dev_t rdev);

// The settings a page asks for, as the integers of its request ("port",
// "baud_rate", "data_bits" 0-3, "flow_control", "parity" 0-4, "stop_bits"
// 0-2; the defaults are the values a missing key gives).
struct TSerialRequest {
    std::string port;
    int baudRate = 0;
    int dataBits = -1;
    int flowControl = -1;
    int parity = -1;
    int stopBits = -1;
};
// False when a value is missing or out of range ("flow_control" -1 or above
// 3); else sets the port's settings and true.
bool ApplySerialRequest(const TSerialRequest& request, TSerialPort& port);

// Calls port.Open until it succeeds (true) or limit has passed since the
// first attempt (false), pausing between attempts.  At least one attempt is
// made; a configuration error (ESerialConfig) leaves at once, and so does
// a stop wanted (stop() true: the page is gone, the service stops), with
// false.  afterFailure runs after every failed attempt (tests watch the
// retry with it).
bool OpenWithRetry(TSerialPort& port, std::chrono::milliseconds limit, std::chrono::milliseconds pause,
                   const std::function<void()>& afterFailure = {}, const std::function<bool()>& stop = {});

// All settings of an open tty (termios2, speeds of any kind included) as
// bytes, empty where the system offers no termios2 (an emulator); and
// putting them back, which throws ESerialConfig.
std::string GetTerminalSettings(int fd);
void SetTerminalSettings(int fd, const std::string& settings);

// Sets rate on an open tty through termios2 (any rate the driver accepts).
// Throws ESerialConfig.
void SetCustomBaudRate(int fd, int rate);
// The rate both directions of the tty run at, as termios2 reports it.
int GetBaudRate(int fd);

}  // namespace tavrel
