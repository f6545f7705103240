// A page's TCP link through the service against a direct socket copy.
//
//   build/bench/link_bench [megabytes=64]
//
// Both roads end at the same echo peer on loopback:
// 1. page -> wss -> service (connection server, dispatcher, TCP link
//    handler, reader, main thread) -> peer -> back the same way, the page
//    sending 16 KiB "data" messages with up to 8 MiB in flight;
// 2. a plain TCP client -> socat (TCP-LISTEN to TCP) -> peer -> back, the
//    same pieces, the same window.
// It prints the throughput of both, their ratio, and the round trip of one
// small message on each road (the link gathers what the peer sends for
// 100 ms before it tells the page, so a lone message waits that long).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchLinkService.h"
#include "BenchWsClient.h"
#include "support/ChildProcess.h"
#include "support/HttpTestServer.h"
#include "support/LoopbackPeer.h"

using namespace tavrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPiece = 16 * 1024;
size_t kWindow = 8 * 1024 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One road: send total bytes in pieces, keep at most kWindow in flight, take
// back what arrives.  send(piece) and receive(block) -> bytes come from the road.
template <class Send, class Readable, class Receive>
double Throughput(size_t total, Send send, Readable readable, Receive receive) {
    const std::string piece(kPiece, 'x');
    size_t sent = 0, back = 0;
    const auto t0 = Clock::now();
    while (back < total) {
        if (sent < total && sent - back < kWindow) {
            send(piece);
            sent += piece.size();
            while (readable()) back += receive();
            continue;
        }
        back += receive();
    }
    return total / 1e6 / Seconds(Clock::now() - t0);
}

int Connect(int port) {
    const int fd = test::ConnectLoopback(port);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// The echoed characters in one reply.  The page sends only 'x' pieces and
// "ping", so counting them is enough (a JSON parser here would make the
// page, not the service, the slow end).
size_t DataLength(const std::string& reply) {
    if (reply.find("\"ping\"") != std::string::npos) return 4;
    return static_cast<size_t>(std::count(reply.begin(), reply.end(), 'x'));
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 64;
    const size_t total = megabytes << 20;
    if (argc > 2) kWindow = static_cast<size_t>(std::atoi(argv[2])) << 20;

    bench::LinkService service("tavrel-linkbench");

    // 1. Through the service.
    double serviceRate = 0;
    std::vector<double> serviceMs;
    {
        test::LoopbackPeer peer(&test::LoopbackPeer::Echo);
        bench::WsClient page(service.Port(), bench::kLinkBenchOrigin);
        auto message = [](const Json& data) {
            return JsonText({{"id", "link0001"}, {"type", "tcp"}, {"data", JsonText(data)}});
        };
        page.Send(message({{"address", "127.0.0.1"}, {"port", peer.Port()}, {"receive_buffer_size", 65536}}), true);
        const std::string connected = page.Receive();
        if (connected.find("Connected") == std::string::npos) {
            std::fprintf(stderr, "link not connected: %s\n", connected.c_str());
            return 1;
        }
        for (int i = 0; i < 20; ++i) {
            const auto t0 = Clock::now();
            page.Send(message({{"data", "ping"}}), true);
            size_t got = 0;
            while (got < 4) got += DataLength(page.Receive());
            serviceMs.push_back(Ms(Clock::now() - t0));
        }
        const std::string piece(kPiece, 'x');
        const std::string pieceMessage = message({{"data", piece}});
        serviceRate = Throughput(
            total, [&](const std::string&) { page.Send(pieceMessage, true); }, [&] { return page.Readable(); },
            [&] { return DataLength(page.Receive()); });
    }

    // 2. The same through socat.
    double socatRate = 0;
    std::vector<double> socatMs;
    {
        test::LoopbackPeer peer(&test::LoopbackPeer::Echo);
        const int port = test::FreeLoopbackPort();
        test::ChildProcess socat({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                  "TCP:127.0.0.1:" + std::to_string(peer.Port())});
        int fd = -1;
        for (int i = 0; i < 500 && fd < 0; ++i) {
            fd = Connect(port);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0) {
            std::fprintf(stderr, "socat did not listen\n");
            return 1;
        }
        char buf[65536];
        auto receive = [&] {
            const ssize_t n = read(fd, buf, sizeof buf);
            return n > 0 ? static_cast<size_t>(n) : 0;
        };
        for (int i = 0; i < 20; ++i) {
            const auto t0 = Clock::now();
            if (write(fd, "ping", 4) != 4) return 1;
            size_t got = 0;
            while (got < 4) got += receive();
            socatMs.push_back(Ms(Clock::now() - t0));
        }
        socatRate = Throughput(
            total, [&](const std::string& piece) { test::LoopbackPeer::SendAll(fd, piece); },
            [&] { return Readable(fd); }, receive);
        close(fd);
    }

    std::printf("echo of %zu MB in %zu KiB pieces, up to %zu MiB in flight\n", megabytes, kPiece / 1024, kWindow >> 20);
    std::printf("service (wss -> TCP link -> peer -> back): %8.1f MB/s\n", serviceRate);
    std::printf("socat (TCP -> socat -> peer -> back):      %8.1f MB/s\n", socatRate);
    std::printf("ratio service/socat: %.2f\n", serviceRate / socatRate);
    std::printf("one 4-byte message, round trip (median of 20): service %.1f ms, socat %.3f ms\n", Median(serviceMs),
                Median(socatMs));
    return 0;
}
