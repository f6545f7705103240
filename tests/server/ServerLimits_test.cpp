// What the connection server does against clients that do not play along:
// silent or slow set-ups, oversized headers, pages that stop reading, refused
// pages that keep sending, a process out of descriptors, silent clients on the
// master port, and TLS settings that offer nothing.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "server/RegistryTestSupport.h"
#include "server/ServerTestSupport.h"
#include "server/UpgradeRequest.h"

using namespace tavrel;
using namespace tavrel::test;
using namespace std::chrono_literals;

namespace {

const std::string kRequest =
    "GET /x HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

bool SendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Everything the server sends until it closes (or limit passes).
std::string ReadToEnd(int fd, std::chrono::milliseconds limit) {
    std::string all;
    char buf[65536];
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

// Reads the upgrade answer; what came after it stays in rest.
std::string ReadHead(int fd, std::string& rest) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return got;
    rest = got.substr(end + 4);
    return got.substr(0, end);
}

// A page with a small receive buffer, upgraded on a plain connection, that
// reads nothing more until its test says so; what came after the upgrade
// answer is left in rest.  -1 when the upgrade failed.
int ConnectSlowPage(int port, std::string& rest) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !SendAll(fd, kRequest + "Origin: https://page.example\r\n\r\n") ||
        ReadHead(fd, rest).substr(0, 12) != "HTTP/1.1 101") {
        close(fd);
        return -1;
    }
    return fd;
}

// The close code of the first close frame among server frames; -1 when none.
int CloseCode(const std::string& frames) {
    size_t i = 0;
    while (i + 2 <= frames.size()) {
        const int op = frames[i] & 0x0f;
        uint64_t n = static_cast<uint8_t>(frames[i + 1]) & 0x7f;
        size_t j = i + 2;
        if (n == 126) {
            if (j + 2 > frames.size()) return -1;
            n = (uint64_t(uint8_t(frames[j])) << 8) | uint8_t(frames[j + 1]);
            j += 2;
        } else if (n == 127) {
            if (j + 8 > frames.size()) return -1;
            n = 0;
            for (int k = 0; k < 8; ++k) n = (n << 8) | uint8_t(frames[j + k]);
            j += 8;
        }
        if (op == 8) return j + 2 <= frames.size() ? (uint8_t(frames[j]) << 8) | uint8_t(frames[j + 1]) : -1;
        i = j + n;
    }
    return -1;
}

}  // namespace

// ------------------------------------------------------------ upgrade request

TEST(UpgradeRequest, OutcomesOfRequestBytes) {
    using O = server::TUpgradeRequest::Outcome;
    const std::string origin = "Origin:  https://page.example \r\n";
    const std::string cookie = "Cookie: " + std::string(20000, 'c') + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        O outcome;
        std::string answerStart;
    } cases[] = {
        {"upgrade", kRequest + origin + "\r\n", O::Upgrade, "HTTP/1.1 101 Switching Protocols\r\n"},
        {"half a request", kRequest, O::NeedMore, ""},
        // Browsers send every localhost cookie: 20 KiB of them are fine.
        {"large cookies", kRequest + cookie + origin + "\r\n", O::Upgrade, "HTTP/1.1 101"},
        {"headers past the limit", kRequest + "Cookie: " + std::string(70000, 'c') + "\r\n" + origin + "\r\n",
         O::TooLarge, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"incomplete headers past the limit", kRequest + "Cookie: " + std::string(70000, 'c'), O::TooLarge,
         "HTTP/1.1 431"},
        {"no origin", kRequest + "\r\n", O::NoOrigin, ""},
        {"empty origin", kRequest + "origin:   \r\n\r\n", O::NoOrigin, ""},
        {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n" + origin + "\r\n", O::NotUpgrade, "HTTP/1.1 400 Bad Request"},
        {"version 8",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n"
         "Sec-WebSocket-Version: 8\r\n" +
             origin + "\r\n",
         O::WrongVersion, "HTTP/1.1 426 Upgrade Required"},
        {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", O::Malformed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const server::TUpgradeRequest r = server::ParseUpgradeRequest(c.bytes);
        EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(c.outcome));
        EXPECT_EQ(server::UpgradeAnswer(r).rfind(c.answerStart, 0), 0u) << server::UpgradeAnswer(r);
    }
    // Frames sent together with the request are not part of it.
    const std::string request = kRequest + origin + "\r\n";
    const server::TUpgradeRequest r = server::ParseUpgradeRequest(request + "\x81\x80" + "abcd");
    EXPECT_EQ(r.consumed, request.size());
    EXPECT_EQ(r.origin, "https://page.example");
    EXPECT_EQ(r.path, "/x");
}

TEST(ServerLimits, OversizedRequestHeadersGet431AndOneLogLine) {
    TestServerOptions o;
    o.useSSL = false;
    TestServer srv(o);
    const uint16_t port = static_cast<uint16_t>(srv.Port());
    for (size_t cookie : {20000u, 70000u}) {
        SCOPED_TRACE(cookie);
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, kRequest + "Cookie: " + std::string(cookie, 'c') +
                                    "\r\nOrigin: https://page.example\r\n\r\n"));
        std::string rest;
        const std::string head = ReadHead(fd, rest);
        EXPECT_EQ(head.substr(0, 12), cookie < 65536 ? "HTTP/1.1 101" : "HTTP/1.1 431") << head.substr(0, 80);
        close(fd);
    }
    ASSERT_TRUE(srv.WaitFor([&] { return !srv.Logs().empty(); }, 5s));
    const auto logs = srv.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("431"), std::string::npos) << logs[0];
}

// ------------------------------------------------------------ time limits

TEST(ServerLimits, SetUpThatDoesNotFinishInTimeIsClosed) {
    struct Case {
        const char* name;
        bool tls;
        std::string sent;  // and then silence
    } cases[] = {
        {"TLS handshake begun, never finished", true, std::string("\x16\x03\x01", 3)},
        {"upgrade request begun, never finished", false, "GET / HTTP/1.1\r\nHost: x\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServerOptions o;
        o.useSSL = c.tls;
        o.setUpLimit = 700ms;
        TestServer srv(o);
        const int fd = Connect(static_cast<uint16_t>(srv.Port()));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, c.sent));
        const int ms = MsUntilClosed(fd, 5000);
        EXPECT_GE(ms, 600);
        EXPECT_LT(ms, 2500) << "closed at the limit, without a minute of draining";
        close(fd);
        EXPECT_TRUE(srv.WaitFor([&] { return srv.server->ClientCount() == 0; }, 2s));
    }
}

TEST(ServerLimits, SilentRegistryChannelIsClosed) {
    TestServerOptions o;
    o.registrySilence = 700ms;
    TestServer srv(o);
    const int fd = Connect(static_cast<uint16_t>(srv.Port()));
    ASSERT_GE(fd, 0);
    // One message the master answers with nothing, then silence.
    ASSERT_TRUE(SendAll(fd, Frame("{\"action\":\"none\"}")));
    const int ms = MsUntilClosed(fd, 5000);
    EXPECT_GE(ms, 600);
    EXPECT_LT(ms, 2500);
    close(fd);
}

// ------------------------------------------------------------ master port

// The first byte of master-port clients is awaited on their own threads:
// silent clients do not delay the page behind them.
TEST(ServerLimits, SilentMasterPortClientsDoNotDelayAPage) {
    TestServerOptions o;
    o.useSSL = false;
    TestServer srv(o);
    ASSERT_TRUE(srv.WaitFor([&] { return srv.server->IsMaster(); }, 10s));
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(Connect(srv.MasterPort()));
    const auto start = std::chrono::steady_clock::now();
    const int fd = Connect(srv.MasterPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, kRequest + "Origin: https://page.example\r\n\r\n"));
    std::string rest;
    EXPECT_EQ(ReadHead(fd, rest).substr(0, 12), "HTTP/1.1 101");
    // 40 silent clients one after another would cost 4 s; a slow build (the
    // race checker's) needs well over a second for the 41 connections alone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
    close(fd);
    for (int s : silent) close(s);
}

// ------------------------------------------------------------ descriptors

// Out of descriptors, the listening thread waits between attempts instead
// of spinning, and serves again once descriptors are free.
TEST(ServerLimits, OutOfDescriptorsBacksOffAndRecovers) {
    TestServerOptions o;
    o.useSSL = false;
    TestServer srv(o);
    // The master port's sockets are counted among the open ones.
    ASSERT_TRUE(srv.WaitFor([&] { return srv.server->IsMaster(); }, 10s));
    const uint16_t port = static_cast<uint16_t>(srv.Port());
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    size_t open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) (void)entry, ++open;
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    tight.rlim_cur = open + 2;  // room for one connection (socket + wake-up)
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int c : clients) connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);  // the measured window, not a wait for readiness
    getrusage(RUSAGE_SELF, &after);
    const auto wall = std::chrono::steady_clock::now() - t0;
    setrlimit(RLIMIT_NOFILE, &old);
    auto cpu = [](const rusage& r) {
        return std::chrono::microseconds(r.ru_utime.tv_sec * 1000000 + r.ru_utime.tv_usec +
                                         r.ru_stime.tv_sec * 1000000 + r.ru_stime.tv_usec);
    };
    EXPECT_LT(cpu(after) - cpu(before), wall / 4) << "the listening thread spins on accept";
    for (int c : clients) close(c);

    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, kRequest + "Origin: https://page.example\r\n\r\n"));
    std::string rest;
    EXPECT_EQ(ReadHead(fd, rest).substr(0, 12), "HTTP/1.1 101") << "still listening";
    close(fd);
}

// ------------------------------------------------------------ outgoing queue

// A slow page (ConnectSlowPage); conn is the server's side of it.
class ServerLimitsSlowPage : public ::testing::Test {
protected:
    void SetUp() override {
        fd = ConnectSlowPage(srv.Port(), rest);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(srv.WaitFor([&] { return srv.LastHandler() != nullptr; }, 5s));
        handler = srv.LastHandler();
        conn = handler->conn_.lock();
        ASSERT_TRUE(conn);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
    }
    bool HandlerGotText() {
        std::lock_guard<std::mutex> lk(handler->lock);
        return !handler->texts.empty();
    }

    static TestServerOptions Plain() {
        TestServerOptions o;
        o.useSSL = false;
        return o;
    }
    TestServer srv{Plain()};
    int fd = -1;
    std::string rest;
    std::shared_ptr<EchoHandler> handler;
    std::shared_ptr<IWsConnection> conn;
};

// A page that stops reading while replies keep coming is closed with 1008
// once its queue is full; the memory held for it stays bounded.
TEST_F(ServerLimitsSlowPage, PageThatStopsReadingIsClosedWith1008) {
    // Replies the page never asked to read, until the server gives up on it
    // (it logs that); no more, since the connection goes without its close
    // frame once the page has read nothing for a while, and in a slow build
    // sending more takes that long.
    const std::string reply(1 << 20, 'r');
    auto givenUp = [&] {
        for (const auto& line : srv.Logs())
            if (line.find("stopped reading its replies") != std::string::npos) return true;
        return false;
    };
    for (size_t i = 0; i < limits::kOutgoingQueueCap / reply.size() + 16 && !givenUp(); ++i) conn->SendText(reply);

    // Reading ends at the server's close; the limit only bounds a failure
    // (tens of MiB pass slowly through a sanitizer build).
    const std::string frames = rest + ReadToEnd(fd, 60s);
    EXPECT_EQ(CloseCode(frames), 1008);
    EXPECT_LT(frames.size(), 80u << 20) << "what could not be queued was not sent either";
    close(fd);  // the server's orderly close waits for ours
    fd = -1;
    EXPECT_TRUE(srv.WaitFor(
        [&] {
            std::lock_guard<std::mutex> lk(handler->lock);
            return handler->closed;
        },
        5s));
}

// Above the high-water mark (below the cap) the page's own messages wait
// until it has read its replies: it cannot keep asking while it reads
// nothing.  Once it reads, its message is served.
TEST_F(ServerLimitsSlowPage, PageAboveTheHighWaterMarkIsReadOnlyAfterItsRepliesLeave) {
    const size_t queued = limits::kOutgoingQueueHighWater + (8u << 20);
    static_assert(limits::kOutgoingQueueHighWater + (8u << 20) < limits::kOutgoingQueueCap);
    const std::string reply(1 << 20, 'r');
    for (size_t sent = 0; sent < queued; sent += reply.size()) conn->SendText(reply);

    // A masked text frame (the mask is zero: the text reads as it is).
    const std::string text = "asked while not reading";
    std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
    ASSERT_TRUE(SendAll(fd, frame + text));
    EXPECT_FALSE(srv.WaitFor([&] { return HandlerGotText(); }, 500ms))
        << "the page's message was read while its replies waited";

    // The page reads: its replies leave and its message is served.
    size_t got = rest.size();
    char buf[65536];
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!HandlerGotText() && std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    EXPECT_TRUE(HandlerGotText());
    // The server counts a reply as gone once the kernel took it: up to the
    // loopback send buffer's largest size (4 MiB) of it the page may not
    // have read yet.
    const size_t kernelHeld = 4u << 20;
    EXPECT_GT(got, queued - limits::kOutgoingQueueHighWater - kernelHeld)
        << "served only once the queue went below the mark";
}

// A page that stops reading while a handler writes to it is given the same
// grace as a full queue, then closed: the handler's send returns, the
// handler hears that the page has gone and stops, and nothing more is held
// for the page.
TEST(ServerLimits, PageThatStopsReadingWhileAHandlerWritesIsClosedAfterTheGrace) {
    std::atomic<TestServer*> srvp{nullptr};
    std::atomic<int> written{0};
    std::atomic<bool> heardGone{false};
    std::atomic<int64_t> longestSendMs{0};
    TestServerOptions o;
    o.useSSL = false;
    o.beforeText = [&](const std::string& text) {
        if (text != "write") return;
        auto c = srvp.load()->LastHandler()->conn_.lock();
        if (!c) return;
        const std::string reply(1 << 20, 'r');
        for (int i = 0; i < 512 && !c->IsGone(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            c->SendText(reply);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  start);
            longestSendMs = std::max<int64_t>(longestSendMs, ms.count());
            ++written;
        }
        heardGone = c->IsGone();
    };
    TestServer srv(o);
    srvp = &srv;

    std::string rest;
    const int fd = ConnectSlowPage(srv.Port(), rest);
    ASSERT_GE(fd, 0);
    // A masked text frame (the mask is zero: the text reads as it is); the
    // page reads nothing from now on.
    const std::string text = "write";
    ASSERT_TRUE(SendAll(fd, std::string{'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0} + text));

    EXPECT_TRUE(srv.WaitFor([&] { return srv.server->ClientCount() == 0; }, 30s)) << "the page is still served";
    EXPECT_TRUE(heardGone) << "the handler went on writing to a page that reads nothing";
    EXPECT_GE(longestSendMs, limits::kOverflowCloseGraceMs) << "closed before the grace";
    EXPECT_LT(written, 64) << "the server took replies nobody read";
    bool logged = false;
    for (const auto& line : srv.Logs())
        logged = logged || line.find("stopped reading its replies") != std::string::npos;
    EXPECT_TRUE(logged);
    // What the page finds when it reads again ends at the close.
    EXPECT_LT(ReadToEnd(fd, 30s).size(), size_t(written + 1) << 20);
    close(fd);
}

// ------------------------------------------------------------ refused pages

// A refused page's data is never read: a binary message announced as 1 GiB
// does not hold the connection; the 403 goes out and the socket closes.
TEST(ServerLimits, RefusedPageIsNotReadAndClosesAtOnce) {
    TestServerOptions o;
    o.useSSL = false;
    TestServer srv(o);
    // The client waits 3 s for each answer: a server still reading the
    // announced gigabyte would never close, and the client reports "EOF:no".
    ProcessResult p = RunClient("ws_raw.py", {std::to_string(srv.Port()), "--header", "Origin: https://blocked.example",
                                              "--frame", "2,1,00112233," + std::to_string(1u << 30)});
    EXPECT_NE(p.output.find("FRAMES:88020193"), std::string::npos) << p.output;
    EXPECT_NE(p.output.find("EOF:yes"), std::string::npos) << p.output;
    EXPECT_TRUE(srv.WaitFor([&] { return srv.server->ClientCount() == 0; }, 2s));
}

// ------------------------------------------------------------ TLS settings

// Versions OpenSSL cannot offer at all start a server all the same: one log
// line, no handshakes, plain HTTP on the master port still served.
TEST(ServerLimits, TlsVersionsThatOfferNothingLeaveThePlainRoads) {
    TestServerOptions o;
    o.versions = server::kSSL2;
    TestServer srv(o);
    ASSERT_NE(srv.Port(), 0);
    const auto logs = srv.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("No offered TLS version is available"), std::string::npos) << logs[0];
    ASSERT_TRUE(srv.WaitFor([&] { return srv.server->IsMaster(); }, 10s));
    ProcessResult plain = RunClient("ws_raw.py",
                                    {std::to_string(srv.MasterPort()), "--header", "Origin: https://blocked.example"});
    EXPECT_NE(plain.output.find("HTTP:HTTP/1.1 101"), std::string::npos) << plain.output;
    ProcessResult tls = RunClient("ws_raw.py",
                                  {std::to_string(srv.Port()), "--tls", "--header", "Origin: https://page.example"});
    EXPECT_EQ(tls.output.rfind("TLS:failed", 0), 0u) << tls.output;
}

// A connection whose thread cannot be started is closed, and the server
// keeps listening.  Runs in a copy of this program as another user (the
// thread limit does not bind root), which lowers its own thread limit once
// the server runs.
TEST(ServerLimits, AConnectionWithoutAThreadIsClosedAndTheServerListensOn) {
    if (std::getenv("TAVREL_THREAD_LIMIT_CHILD")) {
        TestServerOptions o;
        o.useSSL = false;
        TestServer srv(o);
        // The master/worker thread starts after the server reports that it
        // listens; once it has taken the master role it runs.
        ASSERT_TRUE(srv.WaitFor([&] { return srv.server->IsMaster(); }, 10s));
        rlimit old{};
        getrlimit(RLIMIT_NPROC, &old);
        rlimit none = old;
        none.rlim_cur = 1;  // no new thread for this user
        ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
        const int refused = Connect(static_cast<uint16_t>(srv.Port()));
        ASSERT_GE(refused, 0);
        const int ms = MsUntilClosed(refused, 3000);
        setrlimit(RLIMIT_NPROC, &old);
        EXPECT_GE(ms, 0) << "the connection without a thread is closed";
        close(refused);
        const int fd = Connect(static_cast<uint16_t>(srv.Port()));
        const int connectError = errno;
        ASSERT_GE(fd, 0) << std::strerror(connectError) << "\n" << ::testing::PrintToString(srv.Logs());
        ASSERT_TRUE(SendAll(fd, kRequest + "Origin: https://page.example\r\n\r\n"));
        std::string rest;
        EXPECT_EQ(ReadHead(fd, rest).substr(0, 12), "HTTP/1.1 101") << "still listening";
        close(fd);
        const auto logs = srv.Logs();
        ASSERT_FALSE(logs.empty());
        EXPECT_NE(logs[0].find("no thread for it"), std::string::npos) << logs[0];
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a copy as another user";
    ProcessOptions options;
    options.env = std::vector<std::string>{"TAVREL_THREAD_LIMIT_CHILD=1", "PATH=/usr/bin:/bin"};
    const ProcessResult r =
        RunProcess(WithEmulator({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 std::filesystem::read_symlink("/proc/self/exe").string(),
                                 "--gtest_filter=ServerLimits.AConnectionWithoutAThreadIsClosedAndTheServerListensOn"}),
                   options);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}
