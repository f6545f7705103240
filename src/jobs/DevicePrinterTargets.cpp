/*
 * Sends a job's file unchanged to a serial, network or Bluetooth printer. Each target's
 * constructor reads its settings from the job's JSON and throws EJobFile when they cannot be used,
 * so a bad job fails before anything is opened. Print then opens the file, connects the device and
 * lets TJobFileReader push the copies through a callback that writes to that device. Failures of
 * the file, and those the devices report while connecting or sending, are turned into EJobFile
 * with a text naming the step.
 */
#include "jobs/DevicePrinterTargets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/Limits.h"
#include "core/SiteAccess.h"
#include "devices/Bluetooth.h"
#include "devices/TcpClient.h"
#include "jobs/JobFileInfoFactory.h"

namespace tavrel {

namespace {

using limits::kNetworkChunk;
using limits::kNetworkConnectTimeoutMs;
using limits::kSerialChunk;

// The job's file, read in pieces from any offset.
class TJobFileReader {
public:
    explicit TJobFileReader(const std::string& path) : path_(path) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || fstat(fd_, &st) != 0) {
            // errno is saved first because close may overwrite it. The descriptor is closed by
            // hand because a constructor that throws never runs its destructor.
            const int error = errno;
            if (fd_ >= 0) close(fd_);
            throw EJobFile("Cannot open file \"" + path + "\": " + strerror(error));
        }
        // The size is fixed here: bytes appended to the file later are not sent.
        size_ = static_cast<uint64_t>(st.st_size);
    }
    ~TJobFileReader() { close(fd_); }
    TJobFileReader(const TJobFileReader&) = delete;
    TJobFileReader& operator=(const TJobFileReader&) = delete;

    uint64_t Size() const { return size_; }
    // Hands the whole file to send, the info's copies times, in pieces of at
    // most chunk bytes; stops when nobody wants the job any more.
    template <class Send>
    void SendCopies(const TJobFileInfo& info, int copies, size_t chunk, Send&& send) {
        // The buffer is never larger than the file. With a chunk of 4096, a file of 10000 bytes
        // goes out as 4096, 4096 and 1808 bytes per copy; an empty file sends nothing, however
        // many copies are asked for.
        std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(chunk, size_)));
        for (int copy = 0; copy < copies; ++copy) {
            for (uint64_t offset = 0; offset < size_;) {
                // Asked before each piece, so a stop takes effect between pieces and the pieces
                // already sent stay with the printer.
                if (info.StopWanted()) throw EJobFile(kJobStoppedText);
                const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - offset));
                const ssize_t n = pread(fd_, buffer.data(), want, static_cast<off_t>(offset));
                if (n < 0 && errno == EINTR) continue;
                // A read of 0 bytes means the file has become shorter than it was when opened.
                // errno is not set in that case, so EIO stands in for it; without this check the
                // loop would never end.
                if (n <= 0) throw EJobFile("Cannot read file \"" + path_ + "\": " + strerror(n < 0 ? errno : EIO));
                send(std::string_view(buffer.data(), static_cast<size_t>(n)));
                // Moves on by what was read, not by what was wanted, so a short read loses
                // nothing.
                offset += static_cast<uint64_t>(n);
            }
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace

// A type other than 3 or 4 gives a Bluetooth target, whose constructor then throws unless the JSON
// holds a usable address and channel.
std::unique_ptr<TQuilletPrinterParser> CreateDevicePrinterTarget(int type, const Json& printerJson) {
    switch (type) {
        case 3:
            return std::make_unique<TSerialPrinter>(printerJson);
        case 4:
            return std::make_unique<TNetworkPrinter>(printerJson);
        default:
            return std::make_unique<TBluetoothPrinter>(printerJson);
    }
}

// ------------------------------------------------------------------ serial

TSerialRequest ReadSerialRequest(const Json& json) {
    // The default of -1 keeps a missing key distinct from a given 0. Nothing is judged here:
    // ApplySerialRequest decides whether the values can be used.
    TSerialRequest r;
    r.port = ReadTextKey(json, "port");
    r.baudRate = ReadIntKey(json, "baud_rate", 0);
    r.dataBits = ReadIntKey(json, "data_bits", -1);
    r.flowControl = ReadIntKey(json, "flow_control", -1);
    r.parity = ReadIntKey(json, "parity", -1);
    r.stopBits = ReadIntKey(json, "stop_bits", -1);
    return r;
}

TSerialPrinter::TSerialPrinter(const Json& json) : Settings(ReadSerialRequest(json)) {
    // The probe is never opened; it only shows whether the settings can be applied.
    TSerialPort probe;
    if (!ApplySerialRequest(Settings, probe))
        throw EJobFile("SerialPrinter required parameters were not specified or are invalid");
}

void TSerialPrinter::Print(TJobFileInfo& info, TPrinter&) {
    Name = Settings.port;
    // Opened before the port, so an unreadable file fails at once instead of after the wait for
    // the device.
    TJobFileReader file(JobFilePath(info));
    TSerialPort port;
    // The result is not needed, since the constructor has already thrown for settings that cannot
    // be applied.
    ApplySerialRequest(Settings, port);
    try {
        // The retry ends with the page or the service, as a network target's copy does.
        const auto stop = [&info] { return info.StopWanted(); };
        if (!OpenWithRetry(port, kSerialPrinterOpenLimit, std::chrono::milliseconds(100), {}, stop)) {
            // A false result means either a stop or the time limit, so stop is asked again to
            // choose the right message.
            if (stop()) throw EJobFile(kJobStoppedText);
            throw EJobFile("Could not open port " + Settings.port + ". Timeout");
        }
    } catch (const ESerialConfig& e) {
        throw EJobFile("Could not open port " + Settings.port + ". " + e.what());
    }
    file.SendCopies(info, Copies, kSerialChunk, [&](std::string_view piece) { port.WriteData(piece); });
}

// ----------------------------------------------------------------- network

TNetworkPrinter::TNetworkPrinter(const Json& json) {
    IPAddr = ReadTextKey(json, "ip");
    DNSName = ReadTextKey(json, "dns");
    Port = ReadIntKey(json, "port", 0);
    // "ip" wins when both keys are given; "dns" is used only when "ip" is empty.
    const std::string& host = IPAddr.empty() ? DNSName : IPAddr;
    // A host the allow list would read differently from the resolver is no host.
    if (host.empty() || Port == 0 || !IsPlainHost(host))
        throw EJobFile("NetworkPrinter required parameters were not specified.");
}

void TNetworkPrinter::Print(TJobFileInfo& info, TPrinter&) {
    const std::string host = IPAddr.empty() ? DNSName : IPAddr;
    Name = host + ":" + std::to_string(Port);
    // The allow list is asked for host and port together: "dns" of "printer1" with port 9100 is
    // looked up as "printer1:9100". This comes before the file is opened or a connection is tried.
    RequireAllowedPeer(Name, TPeerKind::Address);
    TJobFileReader file(JobFilePath(info));
    TTcpClient client;
    client.Address = host;
    client.Port = Port;
    client.Timeout = kNetworkConnectTimeoutMs;
    const int connected = client.TryConnect();
    if (connected != 0)
        throw EJobFile("Could not connect to the network printer. Connection Error: " + std::to_string(connected));
    file.SendCopies(info, Copies, kNetworkChunk, [&](std::string_view piece) {
        // Throwing from the callback leaves SendCopies at once, so the remaining pieces and copies
        // are not sent.
        const int error = client.Send(piece);
        if (error != 0)
            throw EJobFile("Error while printing to network printer. Details: " + std::to_string(error) + " - " +
                           strerror(error));
    });
}

// --------------------------------------------------------------- Bluetooth

TBluetoothPrinter::TBluetoothPrinter(const Json& json) {
    Address = ReadTextKey(json, "address");
    Channel = ReadIntKey(json, "channel", 0);
    // Only a device address on a valid channel: the allow list also holds
    // sites, which must never be dialled as a radio address.
    if (!IsBluetoothTarget(Address, Channel))
        throw EJobFile("BluetoothPrinter required parameters were not specified.");
}

void TBluetoothPrinter::Print(TJobFileInfo& info, TPrinter&) {
    // Outside the try block, as is opening the file, so neither failure is reported as a Bluetooth
    // printing error.
    RequireAllowedPeer(Address, TPeerKind::Bluetooth);
    TJobFileReader file(JobFilePath(info));
    TBTDevice device;
    device.Address = Address;
    device.Channel = Channel;
    try {
        // With the file's size as the chunk, the whole file is held in memory and a stop is
        // noticed only before a copy begins, not during one.
        device.Connect();
        // The link takes the file whole: one read, one send per copy.
        file.SendCopies(info, Copies, static_cast<size_t>(file.Size()),
                        [&](std::string_view all) { device.SendBytes(all); });
    } catch (const EBluetoothError& e) {
        throw EJobFile(std::string("Error while printing to bluetooth printer. Details: ") + e.what());
    }
}

}  // namespace tavrel
