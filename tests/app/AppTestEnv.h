// The environment the service runs in during process-level tests: its own
// HOME, headless, nobody else's session variables.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

namespace tavrel::test {

inline std::map<std::string, std::optional<std::string>> ServiceEnv(const std::string& home) {
    return {
        {"HOME", home},
        {"USER", "root"},
        {"SUDO_USER", std::nullopt},
        {"INSTALL_PKG_SESSION_ID", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"QT_QPA_PLATFORM", std::nullopt},
        {"XDG_STATE_HOME", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"LC_CTYPE", std::nullopt},
    };
}

// A loopback TCP port that was free a moment ago.
inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace tavrel::test
