// TTcpClient: one TCP connection to a device on the network, with a reader
// thread that gathers what the peer sends and tells the owner on the main
// thread.  A client connects once.
//
// Threads: Connect, Send and Disconnect run on the owner's thread (a page's
// connection thread, or a print job's); OnReadData runs on the main thread,
// where the owner calls ReadData.  Disconnect (and the destructor) stops and
// joins the reader first, so no OnReadData call runs once it returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/Exceptions.h"
#include "devices/DeviceLink.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(ETcpError, Exception);

// One notification per this much time after the first byte of a batch,
// also while the peer sends without a pause.
constexpr std::chrono::milliseconds kTcpBatch{100};

// A host text the allow list and the connection read alike: not empty, and
// without '/', '@', '#', '?' or white space (which a URL reader would split
// differently from the resolver).
bool IsPlainHost(const std::string& host);

class TTcpClient {
public:
    TTcpClient() = default;
    ~TTcpClient() { Disconnect(); }
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    // Host name or IP address ("[...]" around an IPv6 address is allowed).
    std::string Address;
    int Port = 0;
    // Connect time limit in milliseconds; below 0 counts as 0.
    int Timeout = 1000;
    // Bytes asked for per receive; clamped to 1 byte .. 1 MiB.
    long long ReceiveBufferSize = 8192;
    // Main thread, after data has arrived.  Unset: received data is dropped.
    std::function<void(TTcpClient&)> OnReadData;
    // The reader waits here before it reads on (see TRoomWait); may be empty.
    TRoomWait WaitForRoom;

    // Throws ETcpError "Could not connect to `host:port` - Error: N" where N
    // is the error number (a negative resolver code when the name does not
    // resolve).
    void Connect();
    // Connect without the exception: 0, or the code Connect would name.
    int TryConnect();
    // Sends every byte; 0, or the error number of the failure.
    int Send(std::string_view bytes);
    // Everything received since the last call, as valid UTF-8.
    std::string ReadData() { return received_.Take(); }
    void Disconnect();
    int Socket() const { return fd_; }
    // The reader is still running (the peer has not closed).
    bool Receiving() const { return reader_.Running(); }

private:
    int fd_ = -1;
    TReceiveBuffer received_;
    TDeviceReader reader_;
};

}  // namespace tavrel
