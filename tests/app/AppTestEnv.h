// The environment the service runs in during process-level tests: its own
// HOME, headless, nobody else's session variables.
#pragma once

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

}  // namespace tavrel::test
