/*
 * Writes a file by filling a temporary one beside it and renaming that over the target, and works
 * out how much a file system can take above a reserve.
 */
#include "core/FileUtils.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrel {

bool WriteFileReplacing(const std::string& path, const std::string& data, mode_t mode, std::string* error,
                        std::optional<TFileOwner> owner) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());  // 0600 until the final mode is set
    // Takes the error number by value, because close and unlink may change errno before its text
    // is made.
    auto fail = [&](int err, bool opened) {
        if (opened) close(fd);
        unlink(tmp.c_str());
        if (error) *error = std::strerror(err);
        return false;
    };
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno, true);
        }
        done += static_cast<size_t>(n);
    }
    if (fchmod(fd, mode) != 0) return fail(errno, true);
    // Only the administrator may hand a file to someone else; a user
    // rewriting its own file keeps it anyway.
    if (owner && fchown(fd, owner->uid, owner->gid) != 0 && errno != EPERM) return fail(errno, true);
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // empty or partial file.
    if (fsync(fd) != 0) return fail(errno, true);
    // Passes false because the descriptor must not be closed a second time, even when close
    // reports an error.
    if (close(fd) != 0) return fail(errno, false);
    if (rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, false);
    return true;
}

std::optional<uint64_t> SpaceAboveMargin(const std::string& folder, uint64_t margin) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    const uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Compared first since the unsigned subtraction would wrap: 300 MiB available with a 256 MiB
    // margin gives 44 MiB, 200 MiB gives 0.
    return available > margin ? available - margin : 0;
}

}  // namespace tavrel
