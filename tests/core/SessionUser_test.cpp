#include "core/SessionUser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/AppIdentity.h"
#include "core/Process.h"
#include "core/SessionIdentity.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

using namespace tavrel;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;
using tavrel::test::WriteFile;

TEST(SessionUser, EditionTestsCompareTheStartOfTheNameWithLetterCase) {
    struct Case {
        const char* name;
        bool tavrel;
        bool ferrowick;
    } cases[] = {
        {"Tavrel", true, false},
        {"Tavrel Desktop Pro", true, false},
        {"tavrel", false, false},
        {"Tav", false, false},
        {"", false, false},
        {"Ferrowick Lite", false, true},
        {"TVRL DEBUG MODE", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.tavrel, NameStartsWith(c.name, "Tavrel")) << c.name;
        EXPECT_EQ(c.ferrowick, NameStartsWith(c.name, "Ferrowick")) << c.name;
    }
}

// The test runs as the administrator (root), as the administrator copy does.
TEST(SessionUser, AdministratorCopyServesTheDesktopUser) {
    ASSERT_TRUE(IsRootUser()) << "these cases need to run as root";
    TempDir home;
    struct Case {
        const char* user;
        const char* sudoUser;
        const char* installPkg;
        std::string expectedSession;
        std::string expectedHome;
    } cases[] = {
        // Re-run through the privilege prompt: SUDO_USER names the desktop user.
        {"root", "nobody", nullptr, "nobody", HomeDirFromUserDatabase("nobody")},
        // The installer's session: the administrator itself.
        {"root", "nobody", "42", "root", HomeDirFromUserDatabase("root")},
        // No desktop user known: the administrator's own HOME.
        {"root", "", nullptr, "", home.path()},
        // A name the user database does not know.
        {"root", "no-such-user-xyz", nullptr, "no-such-user-xyz", "~no-such-user-xyz"},
        // "Root" is not "root" for the home lookup.
        {"Root", "nobody", nullptr, "nobody", home.path()},
    };
    for (const auto& c : cases) {
        ScopedEnv u("USER", c.user), s("SUDO_USER", c.sudoUser), i("INSTALL_PKG_SESSION_ID", c.installPkg),
            h("HOME", home.path().c_str());
        EXPECT_TRUE(IsRootUser()) << "an environment variable is no proof of identity either way";
        EXPECT_EQ(c.expectedSession, GetSessionUserName()) << c.user << "/" << c.sudoUser;
        EXPECT_EQ(c.expectedHome, GetHomeDirOfUser()) << c.user << "/" << c.sudoUser;
        EXPECT_EQ(c.expectedHome, GetUserHomeDir());
    }
}

TEST(SessionUser, ElevatedCopyGetsAFixedSearchPathAndTheUsersSession) {
    ScopedEnv path("PATH", "/home/mallory/bin:/usr/bin"), disp("DISPLAY", ":3"), xa("XAUTHORITY", "/x/auth"),
        user("USER", "root"), sudo("SUDO_USER", "nobody"), inst("INSTALL_PKG_SESSION_ID", nullptr);
    const auto args = BuildElevatedArgs("/usr/local/bin/tavrel", "-c \"two words\"  --x");
    const std::vector<std::string> expected = {"/usr/bin/pkexec",
                                               "/usr/bin/env",
                                               "HOME=" + HomeDirFromUserDatabase("nobody"),
                                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                               "SUDO_USER=nobody",
                                               "DISPLAY=:3",
                                               "XAUTHORITY=/x/auth",
                                               "/usr/local/bin/tavrel",
                                               "-c",
                                               "two words",
                                               "--x"};
    EXPECT_EQ(expected, args);
}

TEST(SessionUser, DeviceIdIsTheUpperCaseDigestOfTheMachineId) {
    TempDir dir;
    WriteFile(dir / "id", "  0123456789abcdef0123456789abcdef\n");
    const std::string id = GetDeviceIdFromFile(dir / "id");
    EXPECT_EQ(SHA256DigestToHex(SHA256OfString("0123456789abcdef0123456789abcdef")), id);
    EXPECT_EQ(64u, id.size());
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789ABCDEF"));
    WriteFile(dir / "other", "fedcba9876543210fedcba9876543210");
    EXPECT_NE(id, GetDeviceIdFromFile(dir / "other"));
    WriteFile(dir / "empty", " \n");
    EXPECT_EQ("DEVICE_ID_NOT_AVAILABLE", GetDeviceIdFromFile(dir / "empty"));
    EXPECT_EQ("DEVICE_ID_NOT_AVAILABLE", GetDeviceIdFromFile(dir / "missing"));
}

TEST(SessionUser, Sha256MatchesPublishedVectors) {
    EXPECT_EQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
              SHA256DigestToHex(SHA256OfString("abc")));
    EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
              SHA256DigestToHex(SHA256OfString("")));
    // The stream variant reads from the current position to the end.
    std::istringstream in("xxabc");
    in.seekg(2);
    EXPECT_EQ(SHA256DigestToHex(SHA256OfString("abc")), SHA256DigestToHex(SHA256OfStream(in)));
}

TEST(SessionUser, MachineFacts) {
    EXPECT_FALSE(GetHostName().empty());
    for (const auto& a : GetLocalIPv4Addresses()) EXPECT_EQ(std::string::npos, a.find("127.0.0.1"));
    EXPECT_EQ("/usr/local/" + LowerCase(InternalName()) + "/", GetInstallDir());
}

// A desktop user's own process: the same program run as nobody.
TEST(SessionUser, DesktopUserIsWhoTheEnvironmentNamesButNeverTheAdministrator) {
    if (!std::getenv("TAVREL_TEST_AS_DESKTOP_USER")) {
        ASSERT_TRUE(IsRootUser()) << "the desktop user is played by nobody, which needs root";
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        tavrel::test::RunResult r = tavrel::test::RunToEnd(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
             "--gtest_filter=SessionUser.DesktopUserIsWhoTheEnvironmentNamesButNeverTheAdministrator"},
            {{"TAVREL_TEST_AS_DESKTOP_USER", "1"}});
        EXPECT_EQ(0, r.exitCode) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << r.out;
        return;
    }
    struct Case {
        const char* user;
        const char* sudoUser;
        const char* installPkg;
    } cases[] = {
        {"anna", nullptr, nullptr},
        // What only an administrator copy is told changes nothing for a user.
        {"anna", "root", nullptr},
        {"anna", "bob", "7"},
    };
    for (const auto& c : cases) {
        ScopedEnv u("USER", c.user), s("SUDO_USER", c.sudoUser), i("INSTALL_PKG_SESSION_ID", c.installPkg),
            h("HOME", "/home/anna");
        EXPECT_FALSE(IsRootUser());
        EXPECT_EQ("anna", GetSessionUserName()) << c.sudoUser;
        EXPECT_EQ("/home/anna", GetHomeDirOfUser()) << c.sudoUser;
    }
    // Naming oneself root gives no rights.
    ScopedEnv u("USER", "root");
    EXPECT_FALSE(IsRootUser());

    // The privilege prompt that cannot run, or a relative program, is a failure, never success.
    EXPECT_FALSE(RunElevated("/bin/true", ""));
    EXPECT_FALSE(RunElevated("true", ""));
}

// The addresses are those the interface listing shows, in its order, without the loopback's.
TEST(SessionUser, LocalAddressesAreTheListingsWithoutLoopback) {
    const char* ifconfig = nullptr;
    for (const char* path : {"/usr/sbin/ifconfig", "/sbin/ifconfig"})
        if (access(path, X_OK) == 0) ifconfig = path;
    if (!ifconfig) GTEST_SKIP() << "no interface listing to compare with";
    const tavrel::ProcessResult listing = tavrel::RunProcess(
        {"/bin/bash", "-c", std::string(ifconfig) + " | grep \"inet \" | grep -Fv 127.0.0.1 | awk '{print $2}'"});
    ASSERT_TRUE(listing.started);
    std::vector<std::string> expected;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) expected.push_back(line);
    EXPECT_EQ(expected, GetLocalIPv4Addresses());
}

// Every page connection asks for the configuration folder: the shell runs
// once per value of the session's variables, not once per page, and a
// changed variable is expanded afresh.
TEST(SessionUser, SessionWordsAreExpandedOncePerValue) {
    TempDir first, second;
    ScopedEnv user("USER", "tavrel-session"), sudo("SUDO_USER", nullptr), inst("INSTALL_PKG_SESSION_ID", nullptr);
    {
        ScopedEnv h("HOME", first.path().c_str());
        EXPECT_EQ(first.path(), GetUserHomeDir());
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 500; ++i) ASSERT_EQ(first.path(), GetUserHomeDir());
        // One shell start alone takes about a millisecond.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    }
    ScopedEnv h("HOME", second.path().c_str());
    EXPECT_EQ(second.path(), GetUserHomeDir());
    // Words that are not a plain variable still go to the shell each time.
    EXPECT_EQ(second.path() + "/x", ExpandShellWord("$HOME/x"));
}

// After an upgrade replaced the running program's file, the kernel names
// the old one "<path> (deleted)": the administrator re-run must still start
// the program at its path.  Runs a copy of this test program that replaces
// its own file and reports what it finds.
TEST(SessionUser, OwnExecutablePathSurvivesAnUpgrade) {
    if (const char* self = std::getenv("TAVREL_UPGRADE_SELF")) {
        std::filesystem::remove(self);
        WriteFile(self, "the upgraded program");
        std::printf("OWN=%s\n", OwnExecutablePath().c_str());
        return;
    }
    TempDir dir;
    const std::string copy = dir / "tavrel-copy";
    // By its name: qemu-user serves /proc/self/exe's contents but not its size.
    std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    ProcessOptions options;
    options.env = std::vector<std::string>{"TAVREL_UPGRADE_SELF=" + copy};
    const ProcessResult r = RunProcess(
        tavrel::test::WithEmulator({copy, "--gtest_filter=SessionUser.OwnExecutablePathSurvivesAnUpgrade"}), options);
    EXPECT_NE(r.output.find("OWN=" + copy + "\n"), std::string::npos) << r.output;
}
