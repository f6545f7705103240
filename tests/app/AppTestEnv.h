// The environment the service runs in during process-level tests: its own
// HOME, headless, nobody else's session variables.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "support/HttpTestServer.h"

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

inline int FreePort() { return FreeLoopbackPort(); }

inline int ConnectTo(int port) { return ConnectLoopback(port); }

// A registry channel on the master port whose first message never completes:
// it holds its connection thread (and so a stop of the server) until the
// frame's time runs out or the returned socket is closed.  Returns once the
// channel has its thread (a later channel was answered); -1 on failure.
inline int HoldARegistryChannel(int masterPort) {
    const int stuck = ConnectTo(masterPort);
    if (stuck < 0) return -1;
    if (send(stuck, "\x02\x00", 2, 0) != 2) {
        close(stuck);
        return -1;
    }
    const int probe = ConnectTo(masterPort);
    bool answered = false;
    if (probe >= 0) {
        const std::string msg = "{\"action\":\"check_health_instance\",\"sid\":\"" + std::to_string(getuid()) + "\"}";
        std::string frame = "\x02";
        for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((msg.size() >> shift) & 0xff);
        frame += msg;
        char reply[256];
        pollfd p = {probe, POLLIN, 0};
        answered = send(probe, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size()) &&
                   poll(&p, 1, 5000) == 1 && recv(probe, reply, sizeof reply, 0) > 0;
        close(probe);
    }
    if (!answered) {
        close(stuck);
        return -1;
    }
    return stuck;
}

}  // namespace tavrel::test
