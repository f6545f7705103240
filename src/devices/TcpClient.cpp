/*
 * Opens a TCP connection within one time limit, then hands the socket to a reader that fills a
 * shared receive buffer. TryConnect resolves the name, tries the addresses in the resolver's order
 * and keeps the first socket that connects; Connect turns its code into an exception. Disconnect
 * undoes all of it and also runs at the start of each attempt.
 */
#include "devices/TcpClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "core/MainThread.h"

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;

// Connects fd (non-blocking) to one address within the time left; 0 or the
// error number.
int ConnectOne(int fd, const addrinfo& ai, Clock::time_point deadline) {
    if (connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        // Rounding up turns 0.4 ms left into a wait of 1 ms, not 0, so the wait does not end
        // early. A deadline already past gives 0, which polls once without waiting.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        // A signal only restarts the wait, and the time left is worked out anew, so interruptions
        // do not stretch the limit.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) return ETIMEDOUT;
        break;
    }
    // Being writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

}  // namespace

bool IsPlainHost(const std::string& host) {
    if (host.empty()) return false;
    for (const unsigned char c : host) {
        if (c == '/' || c == '@' || c == '#' || c == '?' || c <= ' ' || c == 0x7F) return false;
    }
    return true;
}

void TTcpClient::Connect() {
    const int code = TryConnect();
    if (code != 0)
        throw ETcpError("Could not connect to `" + Address + ":" + std::to_string(Port) +
                        "` - Error: " + std::to_string(code));
}

int TTcpClient::TryConnect() {
    // Leaves fd_ at -1, which the check after the address loop relies on to recognise failure.
    Disconnect();
    std::string host = Address;
    // The resolver takes the bare address: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(Timeout, 0));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), std::to_string(Port).c_str(), &hints, &found);
    if (resolved != 0) return resolved == EAI_SYSTEM ? errno : resolved;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);

    int error = EHOSTUNREACH;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        error = ConnectOne(fd, *ai, deadline);
        if (error == 0) {
            fd_ = fd;
            break;
        }
        close(fd);
        if (error == ETIMEDOUT) break;  // the time is used up
    }
    if (fd_ < 0) return error;

    // Each page message is one send: do not hold small ones back.
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
        reader_.Start(fd_, ClampReceiveSize(ReceiveBufferSize), kTcpBatch, received_,
                      NotifyOnMainThread(*this, OnReadData, received_), WaitForRoom);
    } catch (...) {
        Disconnect();
        throw;
    }
    return 0;
}

int TTcpClient::Send(std::string_view bytes) {
    if (fd_ < 0) return ENOTCONN;
    size_t written = 0;
    return WriteAll(fd_, bytes, true, written);
}

void TTcpClient::Disconnect() {
    // The reader must be stopped before the close, or it could read from a descriptor number that
    // has been given to something else.
    reader_.Stop();
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    received_.Clear();
}

}  // namespace tavrel
