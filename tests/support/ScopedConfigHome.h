// A fresh home folder for one test: the session user is this process's user
// and the configuration folder (site lists, settings) exists and is empty.
#pragma once

#include <filesystem>
#include <string>

#include "core/ConfigManager.h"
#include "support/TestSupport.h"

namespace tavrel::test {

class ScopedConfigHome {
public:
    explicit ScopedConfigHome(const std::string& prefix = "tavrel-home") : home_(prefix) {
        configDir_ = GetConfigDir();
        std::filesystem::create_directories(configDir_);
    }
    const std::string& ConfigDir() const { return configDir_; }
    const std::string& Home() const { return home_.path(); }

private:
    TempDir home_;
    ScopedEnv homeEnv_{"HOME", home_.path().c_str()};
    ScopedEnv userEnv_{"USER", "root"};
    ScopedEnv sudoEnv_{"SUDO_USER", nullptr};
    ScopedEnv pkgEnv_{"INSTALL_PKG_SESSION_ID", nullptr};
    std::string configDir_;
};

}  // namespace tavrel::test
