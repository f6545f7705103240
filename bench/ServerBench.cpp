// The connection server under load on loopback, echoing through a test
// handler: connection set-up (TLS + upgrade + greeting; p50 and connections
// per second, side by side with a bare wslay + OpenSSL server and the same
// client), wss round trips (p50/p99), 100 concurrent connections, and one
// 50 MB binary message (time and peak memory).  Pages are decided by the
// real site lists in a home folder of the benchmark's own, as the service
// does for every page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchWsClient.h"
#include "core/ConfigManager.h"
#include "core/SiteAccess.h"
#include "server/ServerTestSupport.h"

using namespace tavrel;
using Clock = std::chrono::steady_clock;

using bench::WsClient;

namespace {

// Turns a steady-clock interval into fractional milliseconds, so steps shorter than a millisecond
// keep their digits.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts the caller's vector in place and reads the percentiles by index: with 5000 samples p50 is
// ms[2500]. The clamp to size - 1 keeps a quantile near 1 inside the vector. There must be at
// least one sample, since both size() - 1 and back() rely on it.
void Report(const char* name, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    std::printf("%-28s n=%zu  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", name, ms.size(), at(0.5), at(0.99), ms.back());
}

// The process's highest resident size so far, which Linux gives in kB. It never falls, so the
// difference of two calls shows only growth beyond the earlier peak, not memory used and given
// back below it.
long PeakRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The least a wss server can do for a page: a thread per connection,
// OpenSSL's handshake, the upgrade answer, the greeting, and wslay echoing
// what arrives.  The yardstick for connection set-up.
class BareWsServer {
public:
    // The socket is bound and listening before the constructor returns, so a client may connect to
    // Port() at once, even if the acceptor thread has not run yet.
    BareWsServer() {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, test::Certificates().cert);
        SSL_CTX_use_PrivateKey(ctx_, test::Certificates().key);
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        // Session cache, tickets and the TLS 1.3 ticket count are all switched off, so that no
        // connection can resume an earlier one and each measured set-up pays for a full handshake.
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx_, 0);
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero from the initialiser, so the kernel picks a free one; getsockname
        // below reads back which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 256) != 0)
            throw std::runtime_error("bare server: bind");
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listen_, POLLIN, 0};
                // Waits at most 100 ms at a time, so that the loop looks at stop_ again even when
                // nobody connects; the destructor's join depends on this.
                if (poll(&p, 1, 100) <= 0) continue;
                const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                int one = 1;
                // Without this, small frames could be held back until earlier data is
                // acknowledged, and that delay would show up in the timings.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([this, fd] { Serve(fd); }).detach();
            }
        });
    }
    // The order matters: the acceptor polls listen_ until it sees stop_, so the socket may be
    // closed only after the join.
    ~BareWsServer() {
        stop_ = true;
        acceptor_.join();
        close(listen_);
    }
    int Port() const { return port_; }

private:
    // What wslay hands back to Recv and Send as their user pointer. It lives on Serve's stack and
    // owns nothing; Serve frees the SSL object and closes the socket itself.
    struct Conn {
        int fd;
        SSL* ssl;
    };
    // Makes the blocking socket look non-blocking to wslay: with nothing to read it reports
    // WOULDBLOCK, which lets wslay_event_recv return normally so that Serve can send queued
    // echoes. SSL_pending is asked first because bytes OpenSSL has already decrypted no longer
    // show up in poll.
    static ssize_t Recv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* user) {
        auto* c = static_cast<Conn*>(user);
        pollfd p{c->fd, POLLIN, 0};
        if (SSL_pending(c->ssl) == 0 && poll(&p, 1, 0) == 0) {
            wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        const int n = SSL_read(c->ssl, buf, static_cast<int>(len));
        if (n > 0) return n;
        // A page that hangs up also ends here: wslay_event_recv then fails and Serve leaves its
        // loop.
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    static ssize_t Send(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int, void* user) {
        const int n = SSL_write(static_cast<Conn*>(user)->ssl, data, static_cast<int>(len));
        if (n > 0) return n;
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    static void Message(wslay_event_context_ptr ctx, const wslay_event_on_msg_recv_arg* arg, void*) {
        // Opcodes from 8 up are control frames (close, ping, pong). wslay answers close and ping
        // by itself, so only data messages are echoed.
        if (arg->opcode >= 8) return;
        wslay_event_msg echo = {arg->opcode, arg->msg, arg->msg_length};
        // This only queues the echo; Serve's loop sends it on its next turn.
        wslay_event_queue_msg(ctx, &echo);
    }
    // Walks the request line by line, comparing the header name without regard to case, and gives
    // the Sec-WebSocket-Accept value, or an empty string when there is no key line.
    static std::string AcceptKey(const std::string& request) {
        static const char kName[] = "sec-websocket-key:";
        for (size_t at = 0; at < request.size();) {
            const size_t eol = request.find("\r\n", at);
            const std::string line = request.substr(at, eol - at);
            if (strncasecmp(line.c_str(), kName, sizeof kName - 1) == 0) {
                std::string key = line.substr(sizeof kName - 1);
                key.erase(0, key.find_first_not_of(' '));
                // The fixed GUID of the WebSocket standard. The answer is the Base64 of the SHA-1
                // of key plus GUID: 20 bytes of digest become 28 characters, which fit in out with
                // their final NUL.
                key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
                unsigned char md[EVP_MAX_MD_SIZE], out[64];
                unsigned int mdLen = 0;
                EVP_Digest(key.data(), key.size(), md, &mdLen, EVP_sha1(), nullptr);
                return std::string(reinterpret_cast<char*>(out), EVP_EncodeBlock(out, md, static_cast<int>(mdLen)));
            }
            if (eol == std::string::npos) break;
            at = eol + 2;
        }
        return {};
    }
    // Runs one connection from handshake to close on its own detached thread. Any failed step
    // clears ok, which skips the later ones and falls through to the clean-up at the end.
    void Serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        std::string request;
        char buf[16384];
        bool ok = SSL_accept(ssl) == 1;
        // The headers may arrive in several reads, so it collects until the blank line. Whatever
        // follows that line in the same read is not passed to wslay, so the client must wait for
        // the answer before sending frames.
        while (ok && request.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            ok = n > 0;
            if (ok) request.append(buf, static_cast<size_t>(n));
        }
        const std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            AcceptKey(request) + "\r\n\r\n";
        ok = ok && SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) > 0;
        Conn conn{fd, ssl};
        // The callbacks are positional, with the message callback seventh. The mask generator
        // stays null because a server does not mask its frames.
        wslay_event_callbacks cbs = {&Recv, &Send, nullptr, nullptr, nullptr, nullptr, &Message};
        wslay_event_context_ptr ws = nullptr;
        if (ok && wslay_event_context_server_init(&ws, &cbs, &conn) == 0) {
            static const char kGreeting[] = R"({ "version" : "1.0.0.0", "connection" : "CONNECTED" })";
            wslay_event_msg greeting = {WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(kGreeting),
                                        sizeof kGreeting - 1};
            wslay_event_queue_msg(ws, &greeting);
            // Writing comes before reading, so the greeting goes out before the first wait for the
            // page. Once the close handshake is done wslay wants neither, and the loop ends.
            while (wslay_event_want_read(ws) || wslay_event_want_write(ws)) {
                if (wslay_event_want_write(ws) && wslay_event_send(ws) != 0) break;
                if (!wslay_event_want_read(ws)) continue;
                pollfd p{fd, POLLIN, 0};
                // Waits without a time limit for the page's next bytes, but not when OpenSSL still
                // holds decrypted ones: poll would not see them and the echo could stall.
                if (SSL_pending(ssl) == 0 && poll(&p, 1, -1) < 0) break;
                if (wslay_event_recv(ws) != 0) break;
            }
            wslay_event_context_free(ws);
        }
        // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it and close
        // must follow.
        SSL_free(ssl);
        close(fd);
    }

    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    int port_ = 0;
    // Written by the destroying thread while the acceptor reads it, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
};

// Sums up one server's rounds. The vectors get one entry per sequential connection, in ms; the
// seconds and counts grow with each call, so 6 rounds of 50 give 300 connections over their summed
// time.
struct SetUpFigures {
    std::vector<double> total, connect, tls, upgrade, greeting;
    double sequentialSeconds = 0, concurrentSeconds = 0;
    int sequential = 0, concurrent = 0;
};

// Takes a copy, so the caller's order is kept. For an even count it gives the upper of the two
// middle values: v[150] of 300.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// For 300 samples the index is 300 * 99 / 100 = 297, the third largest value.
double P99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Connection set-up as a page sees it: connect, TLS, upgrade, greeting.
// Pages one after the other, then 100 pages at once.
void MeasureSequential(int port, int count, SetUpFigures& f) {
    // The clock spans the whole loop, so the conn/s figure also pays for taking each client down,
    // which the per-step times leave out.
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        bench::SetUpSteps s;
        WsClient c(port, "https://bench.example", &s);
        f.total.push_back(Ms(s.greeted - s.start));
        f.connect.push_back(Ms(s.connected - s.start));
        f.tls.push_back(Ms(s.tls - s.connected));
        f.upgrade.push_back(Ms(s.upgraded - s.tls));
        f.greeting.push_back(Ms(s.greeted - s.upgraded));
    }
    f.sequentialSeconds += Ms(Clock::now() - t0) / 1000.0;
    f.sequential += count;
}

// Only the whole batch is timed, from before the first thread starts until the last one has ended,
// so starting the threads counts too.
void MeasureConcurrent(int port, int count, SetUpFigures& f) {
    std::vector<std::thread> pages;
    const auto t0 = Clock::now();
    for (int k = 0; k < count; ++k) pages.emplace_back([port] { WsClient c(port); });
    for (auto& t : pages) t.join();
    f.concurrentSeconds += Ms(Clock::now() - t0) / 1000.0;
    f.concurrent += count;
}

// Both measurements must have been added to f before this, as their times are the divisors.
void PrintSetUp(const char* name, const SetUpFigures& f) {
    std::printf("%-28s p50 %.3f ms  p99 %.3f ms  %.0f conn/s one by one  %.0f conn/s 100 at once\n", name,
                Median(f.total), P99(f.total), f.sequential / f.sequentialSeconds, f.concurrent / f.concurrentSeconds);
    std::printf("%-28s p50 of each step: connect %.3f  TLS %.3f  upgrade %.3f  greeting %.3f ms\n", "",
                Median(f.connect), Median(f.tls), Median(f.upgrade), Median(f.greeting));
}

}  // namespace

int main() {
    // The site lists of a home of our own allow the benchmark's origin.
    test::TempDir home("tavrel-bench-home");
    // HOME must be set before GetConfigDir and AddSiteToList run, so that the benchmark's site
    // goes into the temporary home's lists.
    setenv("HOME", home.path().c_str(), 1);
    setenv("USER", "tavrel-bench", 1);
    unsetenv("SUDO_USER");
    std::filesystem::create_directories(GetConfigDir());
    AddSiteToList("bench.example", true);

    test::TestServerOptions options;
    options.record = false;
    options.pageCheck = [](const std::string& origin) { return CheckSiteAccess(origin) == SiteAllowed; };
    test::TestServer srv(options);
    const int port = srv.Port();
    std::printf("server on 127.0.0.1:%d (TLS, site lists, echo handler)\n", port);

    {
        // Both servers measured in turns, so that the machine's other load
        // falls on both alike.
        BareWsServer bare;
        // Uncounted connections to both servers first, so that one-time costs of the first
        // handshakes stay out of the figures.
        for (int i = 0; i < 20; ++i) {
            WsClient warmOurs(port);
            WsClient warmBare(bare.Port());
        }
        SetUpFigures ours, theirs;
        for (int round = 0; round < 6; ++round) {
            MeasureSequential(port, 50, ours);
            MeasureSequential(bare.Port(), 50, theirs);
        }
        for (int round = 0; round < 3; ++round) {
            MeasureConcurrent(port, 100, ours);
            MeasureConcurrent(bare.Port(), 100, theirs);
        }
        PrintSetUp("set-up, tavrel", ours);
        PrintSetUp("set-up, bare wslay+OpenSSL", theirs);
        // Read the two kinds of ratio in opposite ways: a p50 below 1 means tavrel is quicker, as
        // does a conn/s above 1.
        std::printf("%-28s p50 x%.2f  conn/s x%.2f one by one, x%.2f at once (tavrel / bare)\n", "set-up ratio",
                    Median(ours.total) / Median(theirs.total),
                    (ours.sequential / ours.sequentialSeconds) / (theirs.sequential / theirs.sequentialSeconds),
                    (ours.concurrent / ours.concurrentSeconds) / (theirs.concurrent / theirs.concurrentSeconds));
    }

    {
        WsClient c(port);
        const std::string ping = R"({"id":"1","type":"ping","data":"{}"})";
        for (int i = 0; i < 200; ++i) {  // warm-up
            c.Send(ping, true);
            c.Receive();
        }
        std::vector<double> rtt;
        for (int i = 0; i < 5000; ++i) {
            auto t0 = Clock::now();
            c.Send(ping, true);
            c.Receive();
            rtt.push_back(Ms(Clock::now() - t0));
        }
        Report("round trip, 1 connection", rtt);
    }

    {
        constexpr int kConnections = 100, kRounds = 200;
        // Sized before the threads start and never resized after, and each thread appends only to
        // its own per[k], so no lock is needed.
        std::vector<std::vector<double>> per(kConnections);
        std::vector<std::thread> threads;
        auto t0 = Clock::now();
        for (int k = 0; k < kConnections; ++k) {
            // k is captured by value because the loop changes it while the threads run; the rest
            // is by reference and outlives them through the join.
            threads.emplace_back([&, k] {
                WsClient c(port);
                for (int i = 0; i < kRounds; ++i) {
                    auto s = Clock::now();
                    c.Send("ping " + std::to_string(i), true);
                    c.Receive();
                    per[k].push_back(Ms(Clock::now() - s));
                }
            });
        }
        for (auto& t : threads) t.join();
        double total = Ms(Clock::now() - t0);
        std::vector<double> all;
        for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
        Report("round trip, 100 connections", all);
        std::printf("%-28s %.0f ms with handshakes, %.0f messages/s\n", "", total, all.size() / (total / 1000.0));
    }

    {
        std::string big(50u << 20, '\0');
        // The second term adds one every 4096 bytes, so that neighbouring blocks differ: byte 0 is
        // 0 but byte 4096 is 1. A buffer of equal bytes would not show data that had moved.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
        long before = PeakRssKb();
        WsClient c(port);
        auto t0 = Clock::now();
        c.Send(big, false, 1u << 20);
        std::string back = c.Receive();
        // The clock stops before the comparison, so checking 50 MB is not part of the time.
        double ms = Ms(Clock::now() - t0);
        if (back != big) {
            std::printf("50 MB echo came back different\n");
            return 1;
        }
        std::printf("%-28s %.0f ms there and back (%.0f MB/s each way)\n", "50 MB binary, 1 MB frames", ms,
                    2 * 50.0 / (ms / 1000.0));
        std::printf("%-28s peak RSS %ld MB (+%ld MB; the client holds 100 MB of it: sent and received copy)\n", "",
                    PeakRssKb() / 1024, (PeakRssKb() - before) / 1024);
    }
    return 0;
}
