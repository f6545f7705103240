/*
 * Gives the server its loopback sockets, its length-prefixed messages and its way to learn which
 * user owns the other end of a connection. Transfers never block inside send or recv: they try,
 * wait in poll and try again, so they work on blocking and non-blocking sockets alike. Ownership
 * comes from the kernel's TCP tables, where the peer's own socket is looked up by its two
 * endpoints. For that comparison, socket addresses and table text are both brought into one
 * 16-byte form with the port in host order.
 */
#include "server/SocketUtils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "core/Exceptions.h"

namespace tavrel {

namespace {

// The steady clock keeps time limits right when the system time is changed.
uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Waits until the socket is ready for the given events, or timeoutMs passes.
// Waiting in poll rather than sleeping lets data through the moment it comes.
void WaitReady(int fd, short events, int timeoutMs) {
    // The result is dropped on purpose: callers retry their send or recv and learn there of
    // readiness, an error or a close. A signal restarts the wait with the full timeout.
    pollfd p{fd, events, 0};
    while (poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
    }
}

// EINTR counts too, since a call broken off by a signal is simply repeated.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

// True means the kernel took all the bytes, not that the peer has read them. There is no overall
// time limit: the call ends when everything is handed over or send reports a real error.
bool SendAllBytes(int fd, const void* buffer, size_t count) {
    if (fd < 0) return false;
    const auto* p = static_cast<const uint8_t*>(buffer);
    int delay = 5;
    while (count > 0) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE here instead of a SIGPIPE that could end
        // the process.
        ssize_t n = send(fd, p, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            count -= static_cast<size_t>(n);
            delay = 5;
            continue;
        }
        if (n < 0 && !WouldBlock(errno)) return false;
        WaitReady(fd, POLLOUT, delay);
        // Without progress the waits grow 5, 10, 20, 40, 80 ms and stay at 80; any bytes sent set
        // them back to 5. Room in the socket buffer ends a wait early.
        if (delay < 50) delay *= 2;
    }
    return true;
}

// The limit covers the whole count, not each recv, so a peer that trickles bytes cannot stretch
// it. After false, some bytes may already be taken from the stream, which then no longer stands at
// the start of a message.
bool ReceiveAllBytes(int fd, void* buffer, size_t count, int limitMs) {
    if (fd < 0) return false;
    auto* p = static_cast<uint8_t*>(buffer);
    const uint64_t start = NowMs();
    while (count > 0) {
        const uint64_t passed = NowMs() - start;
        if (passed > static_cast<uint64_t>(limitMs < 0 ? 0 : limitMs)) return false;
        ssize_t n = recv(fd, p, count, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return false;  // the peer closed before everything came
        if (!WouldBlock(errno)) return false;
        // Sleep at most until the limit has passed, so the final check runs.
        WaitReady(fd, POLLIN, static_cast<int>(static_cast<uint64_t>(limitMs) - passed) + 1);
    }
    return true;
}

// A frame is the start byte, the text's size in bytes as four big-endian bytes, then the text: 300
// bytes give 00 00 01 2C. Empty and oversized texts are refused here because ReceiveMessage would
// refuse them as well.
bool TSocketJSONHelper::SendMessage(int fd, const std::string& text) {
    if (fd < 0 || text.empty() || text.size() > kRegistryMaxText) return false;
    const auto len = static_cast<uint32_t>(text.size());
    const uint8_t header[5] = {kRegistryFrameStart, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    if (!SendAllBytes(fd, header, sizeof header)) return false;
    return SendAllBytes(fd, text.data(), text.size());
}

// The mode tells whether the start byte is still in the stream or the caller has taken it. The
// header and the body each get the full limitMs, so a call can last about twice that. On failure
// text is left empty.
bool TSocketJSONHelper::ReceiveMessage(int fd, std::string& text, int headerMode, int limitMs) {
    text.clear();
    if (fd < 0) return false;
    uint8_t header[5];
    const uint8_t* lengthBytes = nullptr;
    if (headerMode == kHeaderWithStart) {
        if (!ReceiveAllBytes(fd, header, 5, limitMs) || header[0] != kRegistryFrameStart) return false;
        lengthBytes = header + 1;
    } else if (headerMode == kHeaderLengthOnly) {
        if (!ReceiveAllBytes(fd, header, 4, limitMs)) return false;
        lengthBytes = header;
    } else {
        return false;
    }
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    const uint32_t len = (uint32_t{lengthBytes[0]} << 24) | (uint32_t{lengthBytes[1]} << 16) |
                         (uint32_t{lengthBytes[2]} << 8) | uint32_t{lengthBytes[3]};
    // Unsigned compare also refuses what a signed reading would call negative.
    if (len < 1 || len > kRegistryMaxText) return false;
    // The buffer is made only after the range check, so a peer's claimed length cannot ask for
    // more than kRegistryMaxText.
    std::string body(len, '\0');
    if (!ReceiveAllBytes(fd, body.data(), len, limitMs)) return false;
    text = std::move(body);
    return true;
}

void ClearUserInfo(TUserInfo& info) { info = TUserInfo{}; }

// UserId is the real uid in decimal, the same form GetPortOwnerUidText returns, so that PeerIsUser
// can compare them as text. Domain is not filled in, and on false the whole record stays cleared.
bool GetCurrentUserInfo(TUserInfo& info) {
    ClearUserInfo(info);
    const uid_t uid = getuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 for no fixed size; 16384 is then only a start, since the buffer
    // doubles while the entry does not fit.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    if (!found) return false;
    info.UserId = std::to_string(uid);
    info.UserName = found->pw_name;
    return true;
}

namespace {

TTcpEndpoint EndpointFromSockaddr(const sockaddr_storage& ss) {
    TTcpEndpoint e;
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        e.Address[10] = 0xFF;
        e.Address[11] = 0xFF;
        std::memcpy(e.Address.data() + 12, &in.sin_addr, 4);
        e.Port = ntohs(in.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        std::memcpy(e.Address.data(), &in6.sin6_addr, 16);
        e.Port = ntohs(in6.sin6_port);
    }
    return e;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads up to eight characters without a length of its own, so the caller checks the field's size
// first. On false, v holds a partial value.
bool ParseHex32(const char* s, uint32_t& v) {
    v = 0;
    for (int i = 0; i < 8; ++i) {
        const int d = HexDigit(s[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

// "0100007F:1F90" or the 32-digit IPv6 form.  The kernel prints each 32-bit
// word of the address as a number in host byte order, so copying the parsed
// number back into memory restores the network byte order.
bool ParseTableEndpoint(const std::string& field, TTcpEndpoint& e) {
    const size_t colon = field.find(':');
    if (colon == std::string::npos || field.size() - colon - 1 != 4) return false;
    const std::string addr = field.substr(0, colon);
    e = TTcpEndpoint{};
    uint32_t word;
    if (addr.size() == 8) {
        if (!ParseHex32(addr.c_str(), word)) return false;
        e.Address[10] = 0xFF;
        e.Address[11] = 0xFF;
        // On a little-endian machine "0100007F" parses to 0x0100007F, which lies in memory as 7F
        // 00 00 01, that is 127.0.0.1.
        std::memcpy(e.Address.data() + 12, &word, 4);
    } else if (addr.size() == 32) {
        for (int i = 0; i < 4; ++i) {
            if (!ParseHex32(addr.c_str() + i * 8, word)) return false;
            std::memcpy(e.Address.data() + i * 4, &word, 4);
        }
    } else {
        return false;
    }
    int port = 0;
    for (size_t i = colon + 1; i < field.size(); ++i) {
        const int d = HexDigit(field[i]);
        if (d < 0) return false;
        // "1F90" runs through 1, 31 and 505 to 8080. Exactly four digits were required above, so
        // the result fits 16 bits.
        port = port * 16 + d;
    }
    e.Port = static_cast<uint16_t>(port);
    return true;
}

// Ten digits at most keep x far from overflow; the later check refuses what an int cannot hold,
// such as 2147483648. On false v is unchanged.
bool ParseDecimal(const std::string& s, int& v) {
    if (s.empty() || s.size() > 10) return false;
    long long x = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + (c - '0');
    }
    if (x > 0x7FFFFFFF) return false;
    v = static_cast<int>(x);
    return true;
}

// Read errors surface: an unreadable table must not look like one that lacks
// the connection.
std::string ReadWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Exception("Cannot open " + path + ": " + std::strerror(errno));
    std::string data;
    char buf[65536];
    for (;;) {
        // Files under /proc report a size of 0, so the end is found by reading until nothing more
        // comes.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            close(fd);
            throw Exception("Cannot read " + path + ": " + std::strerror(err));
        }
    }
    close(fd);
    return data;
}

}  // namespace

// Fails for a socket that is not connected or not IP; out is written only on success.
bool GetSocketConnection(int fd, TTcpConnection& out) {
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return false;
    if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) ||
        (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
        return false;
    out.Local = EndpointFromSockaddr(local);
    out.Peer = EndpointFromSockaddr(peer);
    return true;
}

TTcpEndpoint MakeTcpEndpoint(const std::string& ipText, uint16_t port) {
    sockaddr_storage ss{};
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    if (inet_pton(AF_INET, ipText.c_str(), &in.sin_addr) == 1) {
        ss.ss_family = AF_INET;
        in.sin_port = htons(port);
    } else if (inet_pton(AF_INET6, ipText.c_str(), &in6.sin6_addr) == 1) {
        ss.ss_family = AF_INET6;
        in6.sin6_port = htons(port);
    } else {
        throw Exception("Not an IP address: " + ipText);
    }
    return EndpointFromSockaddr(ss);
}

bool IsLoopback(const TTcpEndpoint& e) {
    static const std::array<uint8_t, 16> v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (e.Address == v6Loopback) return true;
    for (int i = 0; i < 10; ++i)
        if (e.Address[i] != 0) return false;
    return e.Address[10] == 0xFF && e.Address[11] == 0xFF && e.Address[12] == 127;
}

const std::vector<std::string>& DefaultTcpTables() {
    static const std::vector<std::string> tables{"/proc/net/tcp", "/proc/net/tcp6"};
    return tables;
}

std::vector<TTcpTableLine> ReadTcpTables(const std::vector<std::string>& tables) {
    std::vector<TTcpTableLine> lines;
    for (const auto& path : tables) {
        struct stat st {};
        // A table that is not there is skipped, as tcp6 is on a system without IPv6; one that
        // exists but cannot be read throws.
        if (stat(path.c_str(), &st) != 0) continue;
        std::istringstream in(ReadWholeFile(path));
        std::string line;
        bool first = true;
        while (std::getline(in, line)) {
            if (first) {  // column titles
                first = false;
                continue;
            }
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(std::move(w));
            // Columns used, counted from 0: 1 local end, 2 remote end, 3 state in hex, 7 uid.
            // Lines too short or with an unreadable endpoint are left out.
            if (f.size() < 10) continue;
            TTcpTableLine entry;
            if (!ParseTableEndpoint(f[1], entry.Local) || !ParseTableEndpoint(f[2], entry.Remote)) continue;
            // The state is two hex digits: "0A" gives 10.
            entry.State = f[3].size() == 2 ? HexDigit(f[3][0]) * 16 + HexDigit(f[3][1]) : -1;
            // -1 marks an unknown owner, which FindPortOwnerUid reports as not found.
            if (!ParseDecimal(f[7], entry.Uid)) entry.Uid = -1;
            lines.push_back(entry);
        }
    }
    return lines;
}

// A connection within this machine has two lines in the tables, one for each end. Only the peer's
// line tells who is calling; ours would name our own user.
bool FindPortOwnerUid(const TTcpConnection& connection, int& uid, const std::vector<std::string>& tables) {
    uid = -1;
    for (const auto& line : ReadTcpTables(tables)) {
        // The peer's own socket: its local end is our peer, its remote end is us.
        if (line.Local != connection.Peer || line.Remote != connection.Local) continue;
        // The kernel lists a TIME_WAIT socket under uid 0, so accepting it would name root as the
        // owner.
        if (line.State == kTcpStateTimeWait) continue;
        uid = line.Uid;
        return uid != -1;
    }
    return false;
}

// Empty text means the owner is unknown, so callers must rule it out before they compare.
std::string GetPortOwnerUidText(const TTcpConnection& connection, const std::vector<std::string>& tables) {
    int uid;
    if (!FindPortOwnerUid(connection, uid, tables)) return {};
    return std::to_string(uid);
}

// Returns a listening descriptor the caller must close, or -1 with the reason in err, which is not
// touched on success. TryBecomeMaster relies on err to tell a taken port from a missing IPv6.
int ListenLoopback(int family, uint16_t port, bool reuseAddress, int& err) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    const int one = 1;
    // Has to be set before bind to have an effect.
    if (reuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int r;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        // Keeps this socket to IPv6, as the same port on IPv4 has a socket of its own.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0 || listen(fd, SOMAXCONN) != 0) {
        err = errno;
        close(fd);
        return -1;
    }
    return fd;
}

// Tries IPv4 only. The socket returned stays non-blocking, which suits SendAllBytes and
// ReceiveAllBytes because they wait in poll.
int ConnectLoopback(uint16_t port, int limitMs) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int r;
        while ((r = poll(&p, 1, limitMs)) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Ready for writing is not yet connected: a refused connection wakes poll too, and
        // SO_ERROR tells them apart.
        if (r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
    }
    close(fd);
    return -1;
}

// Closing a TCP socket with unread data makes Linux send a reset, which can cost the peer data it
// has not read yet. So what has arrived is dropped first, for kOrderlyDrainLimit at most. The
// descriptor is closed on return and the caller must forget it, as DisconnectLocked does.
void CloseSocketOrderly(int fd) {
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    const uint64_t start = NowMs();
    char drop[65536];
    while (NowMs() - start < static_cast<uint64_t>(limits::kOrderlyDrainLimit.count())) {
        const ssize_t n = recv(fd, drop, sizeof drop, MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            WaitReady(fd, POLLIN, 200);
        }
    }
    close(fd);
}

}  // namespace tavrel
