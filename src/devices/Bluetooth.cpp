/*
 * Connects to a Bluetooth device over an RFCOMM socket, exchanges bytes with it and turns device
 * details into JSON. Connect checks the target, gets a descriptor from a replaceable connector and
 * starts a reader on it; SendBytes writes to the same descriptor. Disconnect undoes all of this
 * and also serves as the cleanup when starting the reader fails.
 */
#include "devices/Bluetooth.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/MainThread.h"

namespace tavrel {

namespace {

// The radio through the system's RFCOMM sockets.  The connect waits as long
// as the system does.
int ConnectRfcomm(const sockaddr_rc& address) {
    const int fd = socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (fd < 0) return -1;
    int r;
    do {
        r = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // close may change errno, and Connect puts the value into its error message.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Returns a reference to the static, so that ReplaceBTConnectorForTesting can swap the function
// Connect calls.
TBTConnector& Connector() {
    static TBTConnector connector = &ConnectRfcomm;
    return connector;
}

}  // namespace

sockaddr_rc MakeRfcommAddress(const std::string& address, int channel) {
    sockaddr_rc a;
    std::memset(&a, 0, sizeof a);
    a.rc_family = AF_BLUETOOTH;
    // str2ba zeroes the address for a text that is not one.
    if (address.size() <= 17) str2ba(address.c_str(), &a.rc_bdaddr);
    // Keeps only the low byte, so 257 would become channel 1; Connect checks the range beforehand.
    a.rc_channel = static_cast<uint8_t>(channel & 0xFF);
    return a;
}

bool IsBluetoothTarget(const std::string& address, int channel) {
    if (address.size() != 17 || channel < kMinRfcommChannel || channel > kMaxRfcommChannel) return false;
    for (size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        // Six hex pairs and five colons make 17 characters, with the colons at indexes 2, 5, 8, 11
        // and 14. The cast is needed because isxdigit is undefined for negative char values.
        const bool ok = i % 3 == 2 ? c == ':' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return false;
    }
    return true;
}

// Returns the previous connector so that a test can put it back.
TBTConnector ReplaceBTConnectorForTesting(TBTConnector connector) {
    return std::exchange(Connector(), std::move(connector));
}

void TBTDevice::Connect() {
    Disconnect();
    auto failed = [this](int error) {
        return EBluetoothError("Could not connect to `" + Address + "` Channel `" + std::to_string(Channel) +
                               "` - Error at Socket: " + std::to_string(error));
    };
    if (!IsBluetoothTarget(Address, Channel)) throw failed(EINVAL);
    const sockaddr_rc address = MakeRfcommAddress(Address, Channel);
    const int fd = Connector()(address);
    if (fd < 0) throw failed(errno);
    // Reads wait in poll, writes in poll with a limit (DeviceLink).
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Stored before the reader starts, so that Disconnect in the handler below closes it if Start
    // throws.
    fd_ = fd;
    try {
        reader_.Start(fd_, ClampReceiveSize(ReceiveBufferSize), std::chrono::milliseconds(0), received_,
                      NotifyOnMainThread(*this, OnReadData, received_), WaitForRoom);
    } catch (...) {
        Disconnect();
        throw;
    }
}

int TBTDevice::SendBytes(std::string_view bytes) {
    if (fd_ < 0) throw EBluetoothError("Bluetooth comm is not open.");
    size_t written = 0;
    const int error = WriteAll(fd_, bytes, true, written);
    // The count written tells a send that failed outright from one that stopped partway.
    if (error != 0 && written == 0) throw EBluetoothError("Error at Send: " + std::to_string(error));
    if (error != 0) throw EBluetoothError("Error at Send. Not all data was sent. Error: " + std::to_string(error));
    return 0;
}

// Stops the reader before closing, since the system may reuse the descriptor's number at once.
// Setting fd_ to -1 lets a repeated call skip the socket and makes SendBytes throw.
void TBTDevice::Disconnect() {
    reader_.Stop();
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        fd_ = -1;
    }
    received_.Clear();
}

Json TBTDeviceInfo::ToJSON() const {
    Json out = Json::object();
    AddNullableString(out, "name", Name);
    AddNullableString(out, "address", Address);
    AddNullableLongWord(out, "class", Class);
    AddNullableBoolean(out, "connected", Connected);
    AddNullableBoolean(out, "remembered", Remembered);
    AddNullableBoolean(out, "authenticated", Authenticated);
    return out;
}

}  // namespace tavrel
