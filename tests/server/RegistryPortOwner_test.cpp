// Which local user owns the other end of a connection: the kernel's tables
// read from fixture files, and live with a second user.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "server/RegistryTestSupport.h"
#include "server/SocketUtils.h"

using namespace tavrel;
using namespace tavrel::test;

namespace {

const char* kTitles =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row in the layout of the kernel's /proc/net/tcp; the fields that tell connections apart are
// parameters, the rest is filler.
std::string Line(const std::string& local, const std::string& remote, const std::string& state,
                 const std::string& uid) {
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " + uid +
           "        0 4242 1 0000000000000000 20 4 30 10 -1\n";
}

// Our end 127.0.0.1:50000 (C350), the peer 127.0.0.1:8080 (1F90).
const TTcpConnection kConn{MakeTcpEndpoint("127.0.0.1", 50000), MakeTcpEndpoint("127.0.0.1", 8080)};
const std::string kPeer4 = "0100007F:1F90", kUs4 = "0100007F:C350";
const std::string kPeerMapped = "0000000000000000FFFF00000100007F:1F90";
const std::string kUsMapped = "0000000000000000FFFF00000100007F:C350";

}  // namespace

TEST(RegistryPortOwner, FixtureTablesFollowTheExactConnection) {
    struct Case {
        const char* name;
        std::string tcp, tcp6;
        std::string owner;  // empty: none proven
    };
    // A row counts only if its local end is our peer, its remote end is us and its state is 01,
    // established. The peer's row is the mirror image of our own, which is why the fourth case
    // finds nothing. A matching row ends the search even when its user field is unreadable: the
    // last case does not go on to user 7 in the second table.
    const Case cases[] = {
        {"the peer's socket", Line(kPeer4, kUs4, "01", "1000"), "", "1000"},
        {"same port on another local address", Line("0200007F:1F90", kUs4, "01", "1000"), "", ""},
        {"same port talking to someone else", Line(kPeer4, "0100007F:0016", "01", "1000"), "", ""},
        {"our own socket, seen from our side", Line(kUs4, kPeer4, "01", "0"), "", ""},
        {"a listener on the port", Line("00000000:1F90", "00000000:0000", "0A", "0"), "", ""},
        {"TIME_WAIT lists user 0", Line(kPeer4, kUs4, "06", "0"), "", ""},
        {"impostors first, then the peer",
         Line("0200007F:1F90", kUs4, "01", "0") + Line(kPeer4, kUs4, "06", "0") + Line(kPeer4, kUs4, "01", "1000"), "",
         "1000"},
        {"IPv4 peer on an IPv6 socket", "", Line(kPeerMapped, kUsMapped, "01", "1000"), "1000"},
        {"the first table wins", Line(kPeer4, kUs4, "01", "0"), Line(kPeerMapped, kUsMapped, "01", "1000"), "0"},
        {"malformed lines skipped",
         "   0: 0100007F:1F90 0100007F:C350 01\n" + Line("0100007G:1F90", kUs4, "01", "5") +
             Line("0100007F", kUs4, "01", "5") + "\n   \t\n" + Line(kPeer4, kUs4, "01", "1000"),
         "", "1000"},
        {"user field not a number", Line(kPeer4, kUs4, "01", "x12"), Line(kPeerMapped, kUsMapped, "01", "7"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "tcp", kTitles + c.tcp);
        WriteFile(dir / "tcp6", kTitles + c.tcp6);
        int uid = 12345;
        EXPECT_EQ(FindPortOwnerUid(kConn, uid, {dir / "tcp", dir / "tcp6"}), !c.owner.empty());
        EXPECT_EQ(GetPortOwnerUidText(kConn, {dir / "tcp", dir / "tcp6"}), c.owner);
        if (c.owner.empty()) {
            EXPECT_EQ(uid, -1);
        }
    }
}

TEST(RegistryPortOwner, IPv6ConnectionsAndMissingOrUnreadableTables) {
    // dir.path() is passed as a table further down: a directory can be opened but not read as a
    // file, even by root.
    TempDir dir;
    const TTcpConnection v6{MakeTcpEndpoint("::1", 50000), MakeTcpEndpoint("::1", 8080)};
    WriteFile(dir / "tcp6", kTitles + Line("00000000000000000000000001000000:1F90",
                                           "00000000000000000000000001000000:C350", "01", "1001"));
    EXPECT_EQ(GetPortOwnerUidText(v6, {dir / "missing", dir / "tcp6"}), "1001");
    EXPECT_EQ(GetPortOwnerUidText(kConn, {dir / "missing", dir / "tcp6"}), "");
    EXPECT_EQ(GetPortOwnerUidText(v6, {dir / "missing"}), "");
    // A table that exists but cannot be read must not pass for "no owner".
    EXPECT_THROW(GetPortOwnerUidText(v6, {dir.path(), dir / "tcp6"}), Exception);
}

TEST(RegistryPortOwner, LoopbackAddresses) {
    for (const char* a : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(IsLoopback(MakeTcpEndpoint(a, 1))) << a;
    for (const char* a : {"10.0.0.1", "::ffff:10.0.0.1", "::", "0.0.0.0", "::127.0.0.1", "fe80::1"})
        EXPECT_FALSE(IsLoopback(MakeTcpEndpoint(a, 1))) << a;
}

// Needs to run as root: the owner of its own client is expected to be user 0.
TEST(RegistryPortOwner, LiveConnectionsOfTwoUsers) {
    LoopbackListener listener;

    // Ours: the owner of the client end is root.
    const int rootClient = ConnectBlocking(listener.port);
    const int rootServer = listener.Accept();
    ASSERT_GE(rootServer, 0);
    TTcpConnection rootConn;
    // Read from the accepted socket, so Peer is the client end, whose owner is looked up. No table
    // list is given: this reads the live tables.
    ASSERT_TRUE(GetSocketConnection(rootServer, rootConn));
    EXPECT_EQ(GetPortOwnerUidText(rootConn), "0");

    // The other user connects from another loopback address but with the
    // very port number of our client: sharing the port proves nothing.
    const std::string code =
        "import socket,sys,time\n"
        "s=socket.socket(); s.bind(('127.0.0.2', int(sys.argv[1]))); s.connect(('127.0.0.1', int(sys.argv[2])))\n"
        "time.sleep(4)\n";
    ProcessOptions background;
    background.captureOutput = false;
    // The child must still run during the lookups: it sleeps 4 seconds with its socket open, and
    // waiting for its end would leave only a closed connection to look up.
    background.wait = false;
    const auto child = RunProcess(AsNobody({"/usr/bin/python3", "-c", code, std::to_string(rootConn.Peer.Port),
                                            std::to_string(listener.port)}),
                                  background);
    ASSERT_TRUE(child.started);
    const int nobodyServer = listener.Accept(5000);
    ASSERT_GE(nobodyServer, 0);
    TTcpConnection nobodyConn;
    ASSERT_TRUE(GetSocketConnection(nobodyServer, nobodyConn));
    // Without this the next two checks would prove little: both clients must share a port number
    // so that only the address can tell them apart.
    EXPECT_EQ(nobodyConn.Peer.Port, rootConn.Peer.Port);
    EXPECT_EQ(GetPortOwnerUidText(nobodyConn), kNobodyUid);
    EXPECT_EQ(GetPortOwnerUidText(rootConn), "0");
    close(nobodyServer);
    close(rootServer);
    close(rootClient);
}

TEST(RegistryUserInfo, CurrentUserFromTheUserDatabase) {
    // Filled in advance so that a field left untouched shows up, above all Domain, which has to
    // come back empty.
    TUserInfo info{"x", "y", "z"};
    ASSERT_TRUE(GetCurrentUserInfo(info));
    EXPECT_EQ(info.UserId, std::to_string(getuid()));
    EXPECT_EQ(info.UserName, getuid() == 0 ? "root" : info.UserName);
    EXPECT_EQ(info.Domain, "");
    ClearUserInfo(info);
    EXPECT_TRUE(info.UserId.empty() && info.UserName.empty() && info.Domain.empty());
}
