// The administrator copy ("tavrel -c" run as root for a desktop user, as
// pkexec, sudo or a package's script start it) in the user's home: what it
// makes there is the user's, and links the user planted to files outside the
// home lead nowhere.  A real user of the user database, a real home, real
// NSS databases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/AppTestEnv.h"
#include "core/Process.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

using namespace tavrel;
using namespace tavrel::test;
namespace fs = std::filesystem;

namespace {

const std::string kExe = TAVREL_EXE;

// A user of this machine's user database for the test's life.
class ScopedUser {
public:
    explicit ScopedUser(const std::string& home) : name_("tvrl-t" + std::to_string(getpid())) {
        ok_ = RunProcess({"/usr/sbin/useradd", "--no-create-home", "--home-dir", home, "--shell", "/usr/sbin/nologin",
                          "--user-group", name_})
                  .exitCode == 0;
        if (ok_) {
            uid_ = static_cast<uid_t>(std::stoul(RunProcess({"/usr/bin/id", "-u", name_}).output));
            gid_ = static_cast<gid_t>(std::stoul(RunProcess({"/usr/bin/id", "-g", name_}).output));
        }
    }
    ~ScopedUser() {
        if (ok_) RunProcess({"/usr/sbin/userdel", name_});
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    std::vector<std::string> As() const {
        return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                "--init-groups"};
    }

private:
    std::string name_;
    bool ok_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

std::map<std::string, std::optional<std::string>> AdminEnv(const std::string& home, const std::string& user) {
    auto env = ServiceEnv(home);
    env["USER"] = "root";
    env["SUDO_USER"] = user;
    return env;
}

std::map<std::string, std::optional<std::string>> UserEnv(const std::string& home, const std::string& user) {
    auto env = ServiceEnv(home);
    env["USER"] = user;
    return env;
}

// Every entry below folder (links not followed) whose owner is not uid.
std::vector<std::string> NotOwnedBy(const std::string& folder, uid_t uid) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) == 0 && st.st_uid != uid) out.push_back(it->path());
    }
    return out;
}

struct FileState {
    std::string content;
    uid_t owner;
    bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return {ReadFile(path), st.st_uid};
}

// Folders below home, made (as root) and handed to the user one by one.
void MakeUsersFolders(const std::string& home, const std::string& relative, const ScopedUser& user) {
    fs::path p = home;
    for (const auto& part : fs::path(relative)) {
        p /= part;
        fs::create_directory(p);
        ASSERT_EQ(lchown(p.c_str(), user.uid(), user.gid()), 0);
    }
}

// A link the user plants (its owner is the user's, as if the user made it).
void Plant(const std::string& target, const std::string& link, const ScopedUser& user) {
    fs::create_symlink(target, link);
    ASSERT_EQ(lchown(link.c_str(), user.uid(), user.gid()), 0);
}

}  // namespace

TEST(AdminCopy, WorksInTheUsersHomeAsTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "the administrator copy runs as root";
    TempDir home("tavrel-admin-home");
    ScopedUser user(home.path());
    ASSERT_TRUE(user.ok()) << "useradd";
    ASSERT_EQ(chown(home.path().c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);

    // A fresh home with the user's own browser profile: the authority is
    // installed there, everything the administrator copy makes or changes is
    // the user's, and the user's own runs work afterwards.
    const std::string own = home / ".mozilla/firefox/own.default";
    MakeUsersFolders(home.path(), ".mozilla/firefox/own.default", user);
    std::vector<std::string> makeDb = user.As();
    makeDb.insert(makeDb.end(), {"/usr/bin/certutil", "-N", "-d", "sql:" + own, "--empty-password"});
    ASSERT_EQ(RunToEnd(makeDb, UserEnv(home.path(), user.name())).exitCode, 0);
    RunResult admin = RunToEnd({kExe, "-c"}, AdminEnv(home.path(), user.name()), std::chrono::seconds(120));
    EXPECT_TRUE(fs::exists(home / ".brisquet/tvrl/ca/tvrl_ca.cer")) << admin.err;
    const std::string listed = RunProcess({"/usr/bin/certutil", "-L", "-d", "sql:" + own}).output;
    EXPECT_NE(listed.find("Tavrel CA Root - "), std::string::npos) << listed << admin.err;
    EXPECT_EQ(NotOwnedBy(home.path(), user.uid()), std::vector<std::string>{});
    std::vector<std::string> version = user.As();
    version.insert(version.end(), {kExe, "--version"});
    RunResult mine = RunToEnd(version, UserEnv(home.path(), user.name()));
    EXPECT_EQ(mine.exitCode, 0) << mine.err;

    // Links planted by the user to files and folders outside the home: the
    // administrator copy reaches through them only as far as the user could.
    TempDir outside("tavrel-admin-outside");
    ASSERT_EQ(chmod(outside.path().c_str(), 0755), 0);
    for (const char* db : {"profiledb", "userdb"}) {
        fs::create_directories(outside / db);
        ASSERT_EQ(RunProcess({"/usr/bin/certutil", "-N", "-d", "sql:" + (outside / db), "--empty-password"}).exitCode,
                  0);
    }
    fs::create_directories(outside / "cadir");
    const std::string profile = home / ".mozilla/firefox/p1";
    MakeUsersFolders(home.path(), ".mozilla/firefox/p1", user);
    Plant(outside / "profiledb/cert9.db", profile + "/cert9.db", user);
    Plant(outside / "profiledb/key4.db", profile + "/key4.db", user);
    MakeUsersFolders(home.path(), ".pki", user);
    Plant(outside / "userdb", home / ".pki/nssdb", user);
    fs::remove_all(home / ".brisquet/tvrl/ca");
    Plant(outside / "cadir", home / ".brisquet/tvrl/ca", user);

    std::map<std::string, FileState> before;
    for (const auto& entry : fs::recursive_directory_iterator(outside.path()))
        if (entry.is_regular_file()) before[entry.path()] = StateOf(entry.path());
    admin = RunToEnd({kExe, "-c"}, AdminEnv(home.path(), user.name()), std::chrono::seconds(120));
    std::map<std::string, FileState> after;
    for (const auto& entry : fs::recursive_directory_iterator(outside.path()))
        if (entry.is_regular_file()) after[entry.path()] = StateOf(entry.path());
    EXPECT_TRUE(before == after) << "a file outside the home was changed, made or handed over\n" << admin.err;
    EXPECT_EQ(NotOwnedBy(home.path(), user.uid()), std::vector<std::string>{});

    // A configuration the user cannot open is reported with the real cause.
    fs::remove(home / ".brisquet/tvrl/ca");
    WriteFile(home / ".brisquet/tvrl/tvrl.config", "<CONFIG/>");
    ASSERT_EQ(chmod((home / ".brisquet/tvrl/tvrl.config").c_str(), 0600), 0);
    mine = RunToEnd(version, UserEnv(home.path(), user.name()));
    EXPECT_EQ(mine.exitCode, 1);
    EXPECT_NE(mine.err.find("Permission denied"), std::string::npos) << mine.err;
}
