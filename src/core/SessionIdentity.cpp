/*
 * Lets a root process reach files under the desktop user's ids while its effective user stays
 * root. ActAsSessionUserForFiles records those ids, and g_acting then decides whether
 * TAdministratorFiles and AsSessionUser do anything.
 */
#include "core/SessionIdentity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "core/SessionUser.h"

namespace tavrel {

namespace {

std::atomic<bool> g_acting{false};
uid_t g_uid = 0;
gid_t g_gid = 0;

}  // namespace

bool ActAsSessionUserForFiles() {
    if (geteuid() != 0 || g_acting) return g_acting;
    const std::string name = GetSessionUserName();
    if (name.empty() || name == "root") return false;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found || found->pw_uid == 0)
        return false;
    // The user's groups too, so that nothing reachable through the
    // administrator's groups is reached here.
    if (initgroups(name.c_str(), found->pw_gid) != 0) return false;
    setfsgid(found->pw_gid);
    // Leaving uid 0 here also takes away root's override of file permissions.
    setfsuid(found->pw_uid);
    // setfsuid reports the previous value; asking again tells whether it took.
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != found->pw_uid) return false;
    g_uid = found->pw_uid;
    g_gid = found->pw_gid;
    // Set last, so whoever sees it true finds both ids filled in.
    g_acting = true;
    return true;
}

bool ActingAsSessionUser() { return g_acting; }

// No user has the id -1, so the call changes nothing and just reports the current one.
uid_t FilesOwnerUid() {
    // The thread's own file-system id: also right inside TAdministratorFiles.
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

TAdministratorFiles::TAdministratorFiles(bool when) {
    if (!g_acting || !when) return;
    // Saving the previous ids lets these objects nest: with user 1000 the outer one saves 1000 and
    // the inner one 0, and each puts back its own. File-system ids belong to a thread, so
    // destruction must happen on the same one.
    uid_ = static_cast<uid_t>(setfsuid(0));
    gid_ = static_cast<gid_t>(setfsgid(0));
    switched_ = true;
}

TAdministratorFiles::~TAdministratorFiles() {
    if (!switched_) return;
    setfsgid(gid_);
    setfsuid(uid_);
}

std::vector<std::string> AsSessionUser(std::vector<std::string> argv) {
    if (!g_acting) return argv;
    // The "--" keeps setpriv from reading the program's arguments as its own options.
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(g_uid),
                                    "--regid=" + std::to_string(g_gid), "--init-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string OwnExecutablePath() {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

}  // namespace tavrel
