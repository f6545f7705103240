// A blocking wss client for the benchmarks: TLS, the upgrade with an
// origin, masked frames out, whole messages in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel::bench {

// When each step of a connection's set-up was over.
struct SetUpSteps {
    std::chrono::steady_clock::time_point start, connected, tls, upgraded, greeted;
};

// A blocking wss client: enough WebSocket for echo round trips.
class WsClient {
public:
    explicit WsClient(int port, const std::string& origin = "https://bench.example", SetUpSteps* steps = nullptr) {
        using StepClock = std::chrono::steady_clock;
        if (steps) steps->start = StepClock::now();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        if (steps) steps->connected = StepClock::now();
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        static SSL_CTX* ctx = [] {
            SSL_CTX* c = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
            return c;
        }();
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
        if (steps) steps->tls = StepClock::now();
        WriteAll("GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: " + origin +
                 "\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) head += ReadSome();
        size_t end = head.find("\r\n\r\n") + 4;
        if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade: " + head);
        in_ = head.substr(end);
        if (steps) steps->upgraded = StepClock::now();
        Receive();  // {"version", "connection"}
        if (steps) steps->greeted = StepClock::now();
    }
    ~WsClient() {
        SSL_free(ssl_);
        close(fd_);
    }

    // One message; binary ones go out in frames of frameSize bytes.
    void Send(const std::string& data, bool text, size_t frameSize = SIZE_MAX) {
        size_t off = 0;
        do {
            size_t n = std::min(frameSize, data.size() - off);
            bool fin = off + n == data.size();
            uint8_t op = off == 0 ? (text ? 1 : 2) : 0;
            SendFrame(op, fin, data.data() + off, n);
            off += n;
        } while (off < data.size());
    }

    // Whether a message has (begun to) come in, without waiting.
    bool Readable() {
        if (in_.size() > pos_ || SSL_pending(ssl_) > 0) return true;
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    // One whole message (fragments joined).
    std::string Receive() { return Join(ReceiveFrames()); }

    static std::string Join(std::vector<std::string>&& frames) {
        if (frames.size() == 1) return std::move(frames.front());
        std::string msg;
        for (const auto& f : frames) msg += f;
        return msg;
    }

    // One whole message as the data frames it came in, each read straight
    // into its own buffer: joining megabytes would time the page's copies,
    // not the service.
    std::vector<std::string> ReceiveFrames() {
        std::vector<std::string> frames;
        for (;;) {
            const uint8_t b0 = ReadHeader();
            std::string payload(frameLength_, '\0');
            ReadPayload(payload.data(), payload.size());
            if ((b0 & 0x0f) >= 8) continue;  // control frames do not count
            frames.push_back(std::move(payload));
            if (b0 & 0x80) return frames;
        }
    }

    // One whole message handed to piece (with the message's opcode) as it
    // comes, a buffer at a time: one buffer, reused, so the page keeps
    // nothing it does not need.
    template <class Piece>
    void ReceiveStreaming(Piece&& piece) {
        if (piece_.empty()) piece_.resize(size_t{256} << 10);
        int opcode = -1;
        for (;;) {
            const uint8_t b0 = ReadHeader();
            const uint64_t len = frameLength_;
            if ((b0 & 0x0f) >= 8) {
                SkipPayload(len);  // control frames do not count
                continue;
            }
            if (opcode < 0) opcode = b0 & 0x0f;
            for (uint64_t left = len; left > 0;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece_.size()));
                ReadPayload(piece_.data(), n);
                piece(opcode, piece_.data(), n);
                left -= n;
            }
            if (b0 & 0x80) return;
        }
    }

private:
    // A frame's header: its first byte; its payload's length in frameLength_.
    uint8_t ReadHeader() {
        Need(2);
        const uint8_t b0 = static_cast<uint8_t>(in_[pos_]), b1 = static_cast<uint8_t>(in_[pos_ + 1]);
        size_t hl = 2;
        uint64_t len = b1 & 0x7f;
        if (len == 126) {
            Need(4);
            len = (uint64_t(uint8_t(in_[pos_ + 2])) << 8) | uint8_t(in_[pos_ + 3]);
            hl = 4;
        } else if (len == 127) {
            Need(10);
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(in_[pos_ + 2 + i]);
            hl = 10;
        }
        pos_ += hl;
        frameLength_ = len;
        return b0;
    }
    // The next n payload bytes: what is buffered first, then straight from TLS.
    void ReadPayload(char* out, size_t n) {
        const size_t buffered = std::min(n, in_.size() - pos_);
        in_.copy(out, buffered, pos_);
        pos_ += buffered;
        for (size_t got = buffered; got < n;) {
            int r = SSL_read(ssl_, out + got, static_cast<int>(std::min<size_t>(n - got, 1 << 30)));
            if (r <= 0) throw std::runtime_error("read");
            got += static_cast<size_t>(r);
        }
        if (pos_ == in_.size()) {
            in_.clear();
            pos_ = 0;
        } else if (pos_ > (1 << 16)) {
            in_.erase(0, pos_);
            pos_ = 0;
        }
    }
    void SkipPayload(uint64_t n) {
        char skipped[4096];
        while (n > 0) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof skipped));
            ReadPayload(skipped, step);
            n -= step;
        }
    }

    void SendFrame(uint8_t op, bool fin, const char* data, size_t n) {
        std::string f;
        f += static_cast<char>((fin ? 0x80 : 0) | op);
        if (n < 126) {
            f += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(n >> 8);
            f += static_cast<char>(n & 0xff);
        } else {
            f += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; --i) f += static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff);
        }
        unsigned char mask[4];
        RAND_bytes(mask, 4);
        f.append(reinterpret_cast<char*>(mask), 4);
        size_t start = f.size();
        f.append(data, n);
        // Eight bytes at a time: a byte loop would make the page the slow end.
        uint32_t mask32;
        std::memcpy(&mask32, mask, 4);
        const uint64_t mask64 = (uint64_t{mask32} << 32) | mask32;
        char* p = &f[start];
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            w ^= mask64;
            std::memcpy(p + i, &w, 8);
        }
        for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ mask[i & 3]);
        WriteAll(f);
    }
    void WriteAll(const std::string& d) {
        size_t off = 0;
        while (off < d.size()) {
            int n = SSL_write(ssl_, d.data() + off, static_cast<int>(std::min<size_t>(d.size() - off, 1 << 20)));
            if (n <= 0) throw std::runtime_error("write");
            off += static_cast<size_t>(n);
        }
    }
    std::string ReadSome() {
        char buf[65536];
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("read");
        return std::string(buf, static_cast<size_t>(n));
    }
    void Need(size_t n) {
        while (in_.size() - pos_ < n) in_ += ReadSome();
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string in_;
    size_t pos_ = 0;
    uint64_t frameLength_ = 0;
    std::vector<char> piece_;
};

}  // namespace tavrel::bench
