// A page sending a large transfer through a link, against the plain tools.
//
//   build/bench/link_transfer_bench [megabytes=100] [rounds=5]
//
// TCP: a page sends the bytes in 64 KiB "data" messages over wss through a
// TCP link to a loopback sink, against a plain client sending the same bytes
// in the same pieces through socat (TCP-LISTEN to TCP) to the same kind of
// sink.  Serial: the page's serial link writes to one end of a socat pty
// pair, against a direct write to that end; a reader drains the other end.
// Each road is timed from the first byte sent to the last byte at the sink;
// the rounds alternate the two roads, and the medians and the median of the
// ratios are printed, with the growth of the process's resident memory
// while the service carries the transfer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BenchLinkService.h"
#include "BenchWsClient.h"
#include "support/ChildProcess.h"
#include "support/HttpTestServer.h"
#include "support/LoopbackPeer.h"
#include "support/SocatPty.h"
#include "support/TestSupport.h"

using namespace tavrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPiece = 64 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Samples the resident memory while it lives; Growth() is the largest rise.
class MemoryWatch {
public:
    MemoryWatch() : base_(test::ResidentBytes()), peak_(base_) {
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), test::ResidentBytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~MemoryWatch() {
        stop_ = true;
        thread_.join();
    }
    double GrowthMiB() const { return (static_cast<double>(peak_) - static_cast<double>(base_)) / (1 << 20); }

private:
    size_t base_;
    std::atomic<size_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads fd until total bytes have come; the moment the last one came.
Clock::time_point Drain(int fd, size_t total) {
    std::vector<char> buffer(1 << 20);
    size_t got = 0;
    while (got < total) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            std::fprintf(stderr, "the sink lost its peer after %zu bytes\n", got);
            std::exit(1);
        } else if (errno == EAGAIN) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 1000);
        }
    }
    return Clock::now();
}

std::string LinkMessage(const std::string& type, const Json& data) {
    return JsonText({{"id", "transfer"}, {"type", type}, {"data", JsonText(data)}});
}

// Opens the link and waits for its answer.
void OpenLink(bench::WsClient& page, const std::string& type, const Json& request, const char* answer) {
    page.Send(LinkMessage(type, request), true);
    const std::string reply = page.Receive();
    if (reply.find(answer) == std::string::npos) {
        std::fprintf(stderr, "the link did not open: %s\n", reply.c_str());
        std::exit(1);
    }
}

// The page's side of a transfer: total bytes in kPiece "data" messages.
void SendThroughPage(bench::WsClient& page, const std::string& type, size_t total) {
    const std::string message = LinkMessage(type, {{"data", std::string(kPiece, 'x')}});
    for (size_t sent = 0; sent < total; sent += kPiece) page.Send(message, true);
}

void WriteAllOrDie(int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
        } else if (!(n < 0 && errno == EINTR)) {
            std::fprintf(stderr, "write failed\n");
            std::exit(1);
        }
    }
}

struct Road {
    std::vector<double> service, plain, ratio;
    double memoryMiB = 0;
};

void Print(const char* name, const Road& r, size_t megabytes) {
    std::printf(
        "%s: service %.3f s (%.0f MB/s), plain %.3f s (%.0f MB/s); ratio service/plain: median %.2f"
        " (min %.2f, max %.2f); resident memory growth during the service's transfer: %.0f MiB\n",
        name, Median(r.service), megabytes * 1.048576 / Median(r.service), Median(r.plain),
        megabytes * 1.048576 / Median(r.plain), Median(r.ratio), *std::min_element(r.ratio.begin(), r.ratio.end()),
        *std::max_element(r.ratio.begin(), r.ratio.end()), r.memoryMiB);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const size_t total = (megabytes << 20) / kPiece * kPiece;

    bench::LinkService service("tavrel-transferbench");
    test::SocatPty pty(service.Root(), "tty");
    pty.Start();
    const std::string piece(kPiece, 'x');
    Road tcp, serial;

    for (int round = 0; round < rounds; ++round) {
        // TCP through the service.
        {
            std::promise<Clock::time_point> done;
            test::LoopbackPeer sink([&](int fd) { done.set_value(Drain(fd, total)); });
            bench::WsClient page(service.Port(), bench::kLinkBenchOrigin);
            OpenLink(page, "tcp", {{"address", "127.0.0.1"}, {"port", sink.Port()}}, "Connected");
            MemoryWatch memory;
            const auto t0 = Clock::now();
            SendThroughPage(page, "tcp", total);
            tcp.service.push_back(Seconds(done.get_future().get() - t0));
            tcp.memoryMiB = std::max(tcp.memoryMiB, memory.GrowthMiB());
        }
        // TCP through socat.
        {
            std::promise<Clock::time_point> done;
            test::LoopbackPeer sink([&](int fd) { done.set_value(Drain(fd, total)); });
            const int port = test::FreeLoopbackPort();
            test::ChildProcess socat({"/usr/bin/socat",
                                      "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                      "TCP:127.0.0.1:" + std::to_string(sink.Port())});
            int fd = -1;
            for (int i = 0; i < 500 && fd < 0; ++i) {
                fd = test::ConnectLoopback(port);
                if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fd < 0) {
                std::fprintf(stderr, "socat did not listen\n");
                return 1;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const auto t0 = Clock::now();
            for (size_t sent = 0; sent < total; sent += kPiece) WriteAllOrDie(fd, piece.data(), piece.size());
            tcp.plain.push_back(Seconds(done.get_future().get() - t0));
            close(fd);
        }
        tcp.ratio.push_back(tcp.service.back() / tcp.plain.back());

        // Serial through the service, then written directly; the same reader drains the pair's other end.
        for (bool throughService : {true, false}) {
            const int sinkFd = open(pty.B().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios t{};
            tcgetattr(sinkFd, &t);
            cfmakeraw(&t);
            tcsetattr(sinkFd, TCSANOW, &t);
            auto done = std::async(std::launch::async, [&] { return Drain(sinkFd, total); });
            if (throughService) {
                bench::WsClient page(service.Port(), bench::kLinkBenchOrigin);
                OpenLink(page, "serial",
                         {{"port", pty.A()},
                          {"baud_rate", 115200},
                          {"data_bits", 0},
                          {"flow_control", 0},
                          {"parity", 0},
                          {"stop_bits", 0}},
                         "Open");
                MemoryWatch memory;
                const auto t0 = Clock::now();
                SendThroughPage(page, "serial", total);
                serial.service.push_back(Seconds(done.get() - t0));
                serial.memoryMiB = std::max(serial.memoryMiB, memory.GrowthMiB());
            } else {
                const int fd = open(pty.A().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                tcgetattr(fd, &t);
                cfmakeraw(&t);
                tcsetattr(fd, TCSANOW, &t);
                const auto t0 = Clock::now();
                for (size_t sent = 0; sent < total; sent += kPiece) WriteAllOrDie(fd, piece.data(), piece.size());
                serial.plain.push_back(Seconds(done.get() - t0));
                close(fd);
            }
            close(sinkFd);
        }
        serial.ratio.push_back(serial.service.back() / serial.plain.back());
    }

    std::printf("%zu MB sent by a page in %zu KiB \"data\" messages, %d alternating rounds\n", megabytes, kPiece / 1024,
                rounds);
    Print("TCP link against socat", tcp, megabytes);
    Print("serial link over a socat pty pair against a direct write", serial, megabytes);
    return 0;
}
