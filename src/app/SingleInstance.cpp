#include "app/detail/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/ConfigManager.h"

namespace tavrel {

TSingleInstance::TSingleInstance(const std::string& lockPath) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(lockPath).parent_path(), ec);
    fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A lock file we cannot open is no proof of another process: go on, and
    // say that nothing was checked.
    if (fd_ < 0) {
        openError_ = std::strerror(errno);
        return;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        another_ = true;
        close(fd_);
        fd_ = -1;
    }
}

TSingleInstance::~TSingleInstance() {
    if (fd_ >= 0) close(fd_);
}

std::string SingleInstanceLockPath(const std::string& executableName) {
    return GetConfigDir() + std::filesystem::path(executableName).filename().string() + ".lock";
}

}  // namespace tavrel
