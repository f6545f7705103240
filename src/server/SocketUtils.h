// What the instance registry needs below its messages: the frame one registry
// message travels in over a local TCP connection, Base64 for the texts inside
// the messages, the identity of this process's user and the user who owns the
// other end of a local TCP connection.
//
// Sockets are plain descriptors; every routine here works on a blocking or a
// non-blocking one alike (sends and receives never wait inside the kernel).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Limits.h"

namespace tavrel {

// One frame: 0x02, the text's length as 32-bit big-endian, the text.
constexpr uint8_t kRegistryFrameStart = 0x02;
using limits::kRegistryMaxText;
// ReceiveMessage header modes: the frame's 0x02 still to be read, or already
// consumed by the caller.
constexpr int kHeaderWithStart = 0;
constexpr int kHeaderLengthOnly = 2;

// Sends all count bytes; waits with a back-off (5 ms doubling to 80 ms) while
// the socket cannot take more.  False on an error or when the peer is gone.
bool SendAllBytes(int fd, const void* buffer, size_t count);
// Receives exactly count bytes within limitMs.  False on an error, when the
// peer closes first or when the limit passes; bytes read so far are consumed.
bool ReceiveAllBytes(int fd, void* buffer, size_t count, int limitMs);

class TSocketJSONHelper {
public:
    // False (nothing sent) for an empty text or one above kRegistryMaxText.
    static bool SendMessage(int fd, const std::string& text);
    // One whole frame; text is empty unless the answer is true.  Each of the
    // two reads (header, text) has limitMs of its own.
    static bool ReceiveMessage(int fd, std::string& text, int headerMode, int limitMs);
};

struct TUserInfo {
    std::string UserId;    // real user id, decimal
    std::string UserName;  // login name from the user database
    std::string Domain;    // always empty here, carried all the same
};

void ClearUserInfo(TUserInfo& info);
bool GetCurrentUserInfo(TUserInfo& info);

// A TCP end point with its address in IPv6 form (IPv4 as ::ffff:a.b.c.d), so
// that the two kernel tables and both socket families compare alike.
struct TTcpEndpoint {
    std::array<uint8_t, 16> Address{};
    uint16_t Port = 0;
    bool operator==(const TTcpEndpoint&) const = default;
};

// One connection as this process sees it: our end and the peer's end.
struct TTcpConnection {
    TTcpEndpoint Local;
    TTcpEndpoint Peer;
};

// Both ends of a connected socket; false when the descriptor has none.
bool GetSocketConnection(int fd, TTcpConnection& out);
TTcpEndpoint MakeTcpEndpoint(const std::string& ipText, uint16_t port);
bool IsLoopback(const TTcpEndpoint& endpoint);

// The kernel's connection tables, read in this order.
const std::vector<std::string>& DefaultTcpTables();

// One line of the kernel's connection tables.
struct TTcpTableLine {
    TTcpEndpoint Local;
    TTcpEndpoint Remote;
    int State = 0;  // 0x06 is TIME_WAIT, listed with user 0 whoever owned it
    int Uid = -1;   // -1 when the field is not a number
};
constexpr int kTcpStateTimeWait = 0x06;

// Every well-formed line of the tables, in file order.  A table that exists
// but cannot be read throws.
std::vector<TTcpTableLine> ReadTcpTables(const std::vector<std::string>& tables = DefaultTcpTables());

// The user who owns the peer's end of a local connection: the table line whose
// local end is our peer and whose remote end is us.  A line that only shares a
// port number, or one in TIME_WAIT (listed with user 0), proves nothing.
bool FindPortOwnerUid(const TTcpConnection& connection, int& uid,
                      const std::vector<std::string>& tables = DefaultTcpTables());
// The owner's user id in decimal, empty when none was found.
std::string GetPortOwnerUidText(const TTcpConnection& connection,
                                const std::vector<std::string>& tables = DefaultTcpTables());

// A listening socket on the loopback address of one family (127.0.0.1 or ::1,
// the latter IPv6 only); port 0 lets the system choose.  -1 and err set when
// the port cannot be had.
int ListenLoopback(int family, uint16_t port, bool reuseAddress, int& err);

// Connects to 127.0.0.1:port within limitMs; -1 on failure.  The socket is
// left non-blocking.
int ConnectLoopback(uint16_t port, int limitMs);
// Shuts the connection down both ways, drops what the peer still sends until
// it closes (at most 60 s), then closes the descriptor.  Errors are ignored.
void CloseSocketOrderly(int fd);

}  // namespace tavrel
