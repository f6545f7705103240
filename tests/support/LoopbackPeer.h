// A TCP peer on loopback for link tests: it listens on a free port, accepts
// one connection and runs the given behaviour on it in its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tavrel::test {

class LoopbackPeer {
public:
    // behaviour gets the accepted socket (blocking) and closes nothing: the
    // peer closes it when the behaviour returns.
    explicit LoopbackPeer(std::function<void(int)> behaviour) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("loopback peer cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, behaviour = std::move(behaviour)] {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> guard(lock_);
                conn_ = fd;
            }
            behaviour(fd);
            std::lock_guard<std::mutex> guard(lock_);
            conn_ = -1;
            close(fd);
        });
    }
    ~LoopbackPeer() {
        shutdown(listen_, SHUT_RDWR);  // wakes an accept that never got a client
        {
            // Wakes a behaviour still reading from a client that outlives the peer.
            std::lock_guard<std::mutex> guard(lock_);
            if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        }
        thread_.join();
        close(listen_);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    int Port() const { return port_; }

    // Behaviours.
    static void Echo(int fd) {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = send(fd, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) return;
                done += w;
            }
        }
    }
    static std::string ReadAll(int fd) {
        std::string in;
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return in;
            in.append(buf, static_cast<size_t>(n));
        }
    }
    static void SendAll(int fd, const std::string& data) {
        for (size_t done = 0; done < data.size();) {
            const ssize_t w = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
    }

private:
    std::mutex lock_;
    int conn_ = -1;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace tavrel::test
