// Loopback sockets and a second local user for the registry tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/Process.h"
#include "server/SocketUtils.h"
#include "support/TestSupport.h"

namespace tavrel::test {

// A listening socket on 127.0.0.1 with a system-chosen port.
struct LoopbackListener {
    int fd = -1;
    uint16_t port = 0;
    LoopbackListener() {
        int err = 0;
        fd = ListenLoopback(AF_INET, 0, false, err);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) ADD_FAILURE() << "loopback listener";
        port = ntohs(a.sin_port);
    }
    ~LoopbackListener() { close(fd); }
    // The next connection, or -1 after timeoutMs.
    int Accept(int timeoutMs = 5000) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A blocking client socket connected to 127.0.0.1:port.
inline int ConnectBlocking(uint16_t port) {
    const int c = ConnectLoopback(port, 2000);
    if (c < 0)
        ADD_FAILURE() << "connect to " << port;
    else
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) & ~O_NONBLOCK);
    return c;
}

// A connected pair of TCP sockets over loopback: [client, server].
inline std::pair<int, int> LoopbackPair() {
    LoopbackListener l;
    const int c = ConnectBlocking(l.port);
    return {c, l.Accept()};
}

// A port that was free a moment ago.
inline uint16_t UnusedLoopbackPort() { return LoopbackListener().port; }

// Everything readable within timeoutMs (stops at end of stream).
inline std::string ReadAvailable(int fd, int timeoutMs) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) == 1) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

inline std::string Frame(const std::string& text) {
    const auto n = static_cast<uint32_t>(text.size());
    std::string f{'\x02', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return f + text;
}

constexpr const char* kNobodyUid = "65534";

inline std::vector<std::string> AsNobody(std::vector<std::string> argv) {
    std::vector<std::string> full{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// A registry peer run by another user: connects to 127.0.0.1:port (from
// bindAddress when given), sends each message in its own frame, and prints
// every reply text on its own line, or NOREPLY when none came within 1.5 s.
inline std::string RegistryClientScript() {
    return R"PY(
import socket, struct, sys
port, bind_addr = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
if bind_addr:
    s.bind((bind_addr, 0))
s.connect(('127.0.0.1', port))
s.settimeout(1.5)
for msg in sys.argv[3:]:
    data = msg.encode()
    s.sendall(b'\x02' + struct.pack('>I', len(data)) + data)
    try:
        head = s.recv(5)
        if len(head) < 5:
            print('NOREPLY'); continue
        n = struct.unpack('>I', head[1:])[0]
        body = b''
        while len(body) < n:
            body += s.recv(n - len(body))
        print(body.decode())
    except socket.timeout:
        print('NOREPLY')
)PY";
}

// Runs the registry peer as the other user and returns its output lines.
inline std::vector<std::string> RunRegistryClientAsNobody(const TempDir& dir, uint16_t port,
                                                          const std::vector<std::string>& messages,
                                                          const std::string& bindAddress = "") {
    const std::string script = dir / "registry_client.py";
    WriteFile(script, RegistryClientScript());
    chmod(dir.path().c_str(), 0755);
    chmod(script.c_str(), 0644);
    std::vector<std::string> argv{"/usr/bin/python3", script, std::to_string(port), bindAddress};
    argv.insert(argv.end(), messages.begin(), messages.end());
    const auto r = RunProcess(AsNobody(argv));
    EXPECT_TRUE(r.started);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = r.output.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(r.output.substr(start, nl - start));
    return lines;
}

}  // namespace tavrel::test
