// One running process per desktop user: an exclusive lock on a file in the
// user's configuration folder, held until the process ends.
#pragma once

#include <string>

namespace tavrel {

class TSingleInstance {
public:
    // Takes the lock on lockPath.  Running() is true when another process holds it.
    explicit TSingleInstance(const std::string& lockPath);
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;
    bool AnotherIsRunning() const { return another_; }
    // Why the lock file could not be opened (then nothing was checked); empty when it was.
    const std::string& OpenError() const { return openError_; }

private:
    int fd_ = -1;
    bool another_ = false;
    std::string openError_;
};

// The lock file for this user and executable.
std::string SingleInstanceLockPath(const std::string& executableName);

}  // namespace tavrel
