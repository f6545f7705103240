// What every fuzz target shares: a private home and temporary folder, and a
// configuration that sends any download to a closed loopback port, so no
// input can make a target reach beyond this machine.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/ConfigManager.h"

namespace tavrel::fuzz {

inline void PrivateEnvironment() {
    static const bool done = [] {
        char pattern[] = "/tmp/tavrel-fuzz-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir) abort();
        const std::string home = std::string(dir) + "/home";
        const std::string temp = std::string(dir) + "/tmp";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(temp);
        setenv("HOME", home.c_str(), 1);
        setenv("TMPDIR", temp.c_str(), 1);
        unsetenv("TEMP");
        unsetenv("TMP");
        unsetenv("XDG_CONFIG_HOME");
        std::filesystem::create_directories(GetConfigDir());
        OpenConfig();
        // Port 9 (discard) has no listener here: a download fails at once.
        ConfigSetString("ProxyHost", "127.0.0.1");
        ConfigSetString("ProxyPort", "9");
        return true;
    }();
    (void)done;
}

}  // namespace tavrel::fuzz
