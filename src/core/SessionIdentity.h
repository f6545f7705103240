// The administrator copy (pkexec, sudo, a package's script) works in the
// desktop user's home.  There it acts as that user: what it creates belongs
// to the user, and a link the user planted leads nowhere the user could not
// go already.  Only the administrator's own files (the vault) are touched as
// the administrator.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrel {

// As the administrator with a desktop user other than root: the calling
// thread (and every thread it starts afterwards) reaches files as that user.
// Call on the main thread before other threads exist.  True when taken on.
bool ActAsSessionUserForFiles();
// True once ActAsSessionUserForFiles took the desktop user on.
bool ActingAsSessionUser();
// Who owns what this thread creates: the desktop user while acting for one,
// the effective user otherwise.  Checks that a file or folder is our own
// compare with this, not with geteuid().
uid_t FilesOwnerUid();

// For its lifetime the calling thread reaches files as the administrator
// again (when it acts for the desktop user and `when` holds; otherwise
// nothing changes).
class TAdministratorFiles {
public:
    explicit TAdministratorFiles(bool when = true);
    ~TAdministratorFiles();
    TAdministratorFiles(const TAdministratorFiles&) = delete;
    TAdministratorFiles& operator=(const TAdministratorFiles&) = delete;

private:
    bool switched_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A program run in the user's home runs as the user when the process acts
// for one (a child starts with the administrator's full rights otherwise).
std::vector<std::string> AsSessionUser(std::vector<std::string> argv);

// The running program's executable file, also after an upgrade replaced it
// (the kernel then names the old file with " (deleted)"); empty when unknown.
std::string OwnExecutablePath();

}  // namespace tavrel
