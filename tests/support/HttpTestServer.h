// Child peers for tests: a program whose first stdout lines announce its
// ports, killed when the object goes.  Header-only so each test program
// takes only what it uses.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

extern char** environ;

namespace tavrel::test {

class ChildPeer {
public:
    // Starts argv (looked up through PATH) and reads stdout lines until
    // `announceLines` lines of the form "NAME value" arrived.
    ChildPeer(const std::vector<std::string>& argv, int announceLines) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Nothing announced: stdout goes nowhere, so a chatty peer never
        // blocks or dies on a pipe nobody reads.
        if (announceLines > 0)
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        else
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        std::string buffer;
        int lines = 0;
        // Python starts slowly on a machine busy with a parallel test run.
        while (lines < announceLines) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            char c;
            if (read(fds[0], &c, 1) != 1) break;
            if (c != '\n') {
                buffer += c;
                continue;
            }
            std::istringstream in(buffer);
            std::string name, value;
            in >> name >> value;
            values_[name] = value;
            buffer.clear();
            ++lines;
        }
        close(fds[0]);
        if (lines < announceLines) {
            Stop();
            throw std::runtime_error(argv[0] + " did not announce its ports");
        }
    }
    ~ChildPeer() { Stop(); }
    ChildPeer(const ChildPeer&) = delete;
    ChildPeer& operator=(const ChildPeer&) = delete;

    std::string Value(const std::string& name) const {
        auto it = values_.find(name);
        return it == values_.end() ? std::string() : it->second;
    }
    int IntValue(const std::string& name) const { return std::stoi(Value(name)); }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::map<std::string, std::string> values_;
};

// tests/support/http_test_server.py: see its routes there.
class HttpTestServer : public ChildPeer {
public:
    explicit HttpTestServer(const std::vector<std::string>& extraArgs = {})
        : ChildPeer(Args(extraArgs), Announced(extraArgs)) {}
    int Port() const { return IntValue("PORT"); }
    int DnsPort() const { return IntValue("DNS"); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }

private:
    static std::vector<std::string> Args(const std::vector<std::string>& extra) {
        // Debian's own interpreter: a python3 found first on PATH may be a slow
        // wrapper (pyenv shims take seconds to start on a busy machine).
        std::vector<std::string> a{"/usr/bin/python3", TAVREL_SOURCE_DIR "/tests/support/http_test_server.py"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    static int Announced(const std::vector<std::string>& extra) {
        for (const auto& e : extra)
            if (e == "--dns") return 2;
        return 1;
    }
};

// A blocking connection to 127.0.0.1:port; -1 when nobody accepts.
inline int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits until something accepts on the loopback port (up to timeoutMs).
inline ::testing::AssertionResult WaitForLoopbackPort(int port, int timeoutMs = 5000) {
    return WaitUntil(
        [port] {
            const int fd = ConnectLoopback(port);
            if (fd >= 0) close(fd);
            return fd >= 0;
        },
        std::chrono::milliseconds(timeoutMs));
}

// A loopback TCP port that was free a moment ago (for peers that need a
// port number in their configuration).
inline int FreeLoopbackPort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

}  // namespace tavrel::test
