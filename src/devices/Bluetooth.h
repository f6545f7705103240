// Bluetooth for the service: one RFCOMM link to a device (TBTDevice, used by
// the page's Bluetooth links and the Bluetooth printer target) and the list
// of devices the system's Bluetooth service knows (TBTDeviceManager, asked
// over the D-Bus system bus for "bt_devices_list").
//
// Threads: Connect, SendBytes/SendText and Disconnect run on the owner's
// thread; OnReadData runs on the main thread, where the owner calls
// ReadData.  Disconnect (and the destructor) stops and joins the reader
// first, so no OnReadData call runs once it returns.
#pragma once

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/Exceptions.h"
#include "core/JsonText.h"
#include "core/Nullable.h"
#include "devices/DeviceLink.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EBluetoothError, Exception);
// The system bus cannot be reached.
TAVREL_DECLARE_EXCEPTION(EDBusError, Exception);

class TBTDevice {
public:
    TBTDevice() = default;
    ~TBTDevice() { Disconnect(); }
    TBTDevice(const TBTDevice&) = delete;
    TBTDevice& operator=(const TBTDevice&) = delete;

    // Six hexadecimal pairs joined by ":"; a text of 18 or more characters,
    // or one that is not an address, becomes the all-zero address.
    std::string Address;
    // RFCOMM channel; its low 8 bits are used.
    int Channel = 1;
    // Kept for the page; the system's own connect time applies.
    int Timeout = 1000;
    // Bytes asked for per receive; clamped to 1 byte .. 1 MiB.
    long long ReceiveBufferSize = 1024;
    // Main thread, after bytes have arrived.  Unset: received bytes are dropped.
    std::function<void(TBTDevice&)> OnReadData;
    // The reader waits here before it reads on (see TRoomWait); may be empty.
    TRoomWait WaitForRoom;

    // Throws EBluetoothError "Could not connect to `A` Channel `C` - Error
    // at Socket: N" with the error number (97 where the machine has no
    // Bluetooth sockets).  An Address or Channel that IsBluetoothTarget
    // refuses is never dialled: the same message with EINVAL.
    void Connect();
    // The text's UTF-8 bytes; see SendBytes.
    int SendText(const std::string& text) { return SendBytes(text); }
    // Sends every byte and returns 0; throws EBluetoothError "Bluetooth comm
    // is not open.", "Error at Send: N" or, after some bytes went out,
    // "Error at Send. Not all data was sent. Error: N".
    int SendBytes(std::string_view bytes);
    // Everything received since the last call, as valid UTF-8.
    std::string ReadData() { return received_.Take(); }
    void Disconnect();
    // The socket; -1 before Connect and after Disconnect.
    int Socket() const { return fd_; }

private:
    int fd_ = -1;
    TReceiveBuffer received_;
    TDeviceReader reader_;
};

// RFCOMM channels a link or printer may name.
constexpr int kMinRfcommChannel = 1;
constexpr int kMaxRfcommChannel = 30;
// address is a device address (six hexadecimal pairs joined by ':') and
// channel one of the RFCOMM channels: anything else would be dialled as
// some other device or channel.
bool IsBluetoothTarget(const std::string& address, int channel);

// The RFCOMM address Connect builds: family, the address as str2ba gives it
// (bytes in reverse order of the text's pairs), the channel's low 8 bits.
sockaddr_rc MakeRfcommAddress(const std::string& address, int channel);

// How a device reaches the radio: a connected stream socket, or -1 with
// errno set.  The real one opens an RFCOMM socket and connects it.
using TBTConnector = std::function<int(const sockaddr_rc& address)>;
// Puts another connector in place (tests: one end of a socketpair) and
// returns the one it replaces.  Before any device connects; not thread-safe.
TBTConnector ReplaceBTConnectorForTesting(TBTConnector connector);

// One device the Bluetooth service knows.  "remembered" and "authenticated"
// are never known.
struct TBTDeviceInfo {
    TNullableString Name;
    TNullableString Address;
    TNullableLongWord Class;
    TNullableBoolean Connected;
    TNullableBoolean Remembered;
    TNullableBoolean Authenticated;

    // {"name", "address", "class", "connected", "remembered",
    // "authenticated"}, each the value or null.
    Json ToJSON() const;
};

class TBTDeviceManager {
public:
    // The devices of the first adapter (hci0) as a JSON array of
    // TBTDeviceInfo::ToJSON objects, in BlueZ's order.  Without BlueZ or
    // the adapter: an empty array; a property that cannot be read: null.
    // Every D-Bus call waits at most 1000 ms.  Throws EDBusError when the
    // system bus cannot be reached.  Blocks the calling thread.
    Json GetDevicesJSON();
};

}  // namespace tavrel
