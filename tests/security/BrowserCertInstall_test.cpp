/*
 * Runs the browser-trust installation against real NSS databases that certutil creates in a
 * throwaway home folder, and reads the result back through certutil instead of through the code
 * being tested. MakeDatabase prepares a database, the install functions fill a TCertInstallReport,
 * and TrustOf lists the trust flags that ended up under a nickname. The tests go from telling
 * database kinds apart to repeated installs, a failing or absent certutil, the removal of earlier
 * authorities and a vault failure that must leave the databases unchanged.
 */
#include "security/BrowserCertInstall.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "security/CertTestSupport.h"
#include "security/Certificates.h"

namespace tavrel::test {
namespace {

namespace fs = std::filesystem;

using BrowserCertInstallTest = CertFixture;

// An NSS database made by certutil itself.
void MakeDatabase(const std::string& folder, const std::string& prefix) {
    fs::create_directories(folder);
    // The prefix selects the format certutil writes: "sql:" gives cert9.db and key4.db, "dbm:" the
    // older cert8.db and key3.db.
    ProcessResult r = Tool({"certutil", "-N", "-d", prefix + folder, "--empty-password"});
    // A failed ASSERT only leaves this helper; the calling test carries on without the database.
    ASSERT_EQ(r.exitCode, 0) << folder;
}

// The trust flags of every entry with this nickname.
std::vector<std::string> TrustOf(const std::string& database, const std::string& nickname) {
    ProcessResult r = Tool({"certutil", "-L", "-d", database});
    EXPECT_EQ(r.exitCode, 0) << database;
    std::vector<std::string> flags;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        // certutil -L prints one row per entry with the nickname first. The match is by prefix, so
        // a nickname used in these tests must not be the beginning of another one.
        if (line.rfind(nickname, 0) != 0) continue;
        std::string rest = line.substr(nickname.size());
        size_t b = rest.find_first_not_of(' ');
        size_t e = rest.find_last_not_of(' ');
        // The flags are what remains after the padding blanks are cut: "Another Root     C,,  "
        // gives "C,,". A row with nothing after the nickname still counts as an entry and gives an
        // empty string.
        flags.push_back(b == std::string::npos ? "" : rest.substr(b, e - b + 1));
    }
    return flags;
}

TEST_F(BrowserCertInstallTest, DatabaseKindFollowsTheCompletePairOfFiles) {
    struct Case {
        std::vector<const char*> files;
        TNSSDatabaseKind kind;
    };
    // The newer pair wins when both are complete, a lone cert9.db does not outrank a complete old
    // pair, and halves of different pairs (key4.db with cert8.db) make no database at all.
    const Case cases[] = {
        {{"cert9.db", "key4.db"}, TNSSDatabaseKind::SQL},
        {{"cert8.db", "key3.db", "cert9.db", "key4.db"}, TNSSDatabaseKind::SQL},
        {{"cert8.db", "key3.db"}, TNSSDatabaseKind::Old},
        {{"cert8.db", "key3.db", "cert9.db"}, TNSSDatabaseKind::Old},
        {{"cert9.db"}, TNSSDatabaseKind::None},
        {{"key4.db", "cert8.db"}, TNSSDatabaseKind::None},
        {{}, TNSSDatabaseKind::None},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string folder = Scratch("kind" + std::to_string(n++));
        fs::create_directories(folder);
        // The files are empty, so the kind has to be decided from their presence alone.
        for (const char* f : c.files) WriteFile(folder + "/" + f, "");
        EXPECT_EQ(GetNSSDatabaseKind(folder), c.kind) << folder;
    }
    EXPECT_EQ(GetNSSDatabaseKind(Scratch("missing")), TNSSDatabaseKind::None);
}

TEST_F(BrowserCertInstallTest, AuthorityIsTrustedOnceInEveryDatabaseAfterTwoInstalls) {
    const std::string user = Home() + "/.pki/nssdb";
    const std::string modern = Home() + "/.mozilla/firefox/abc123.default-release";
    const std::string old = Home() + "/.mozilla/firefox/Profiles/old.default";
    const std::string half = Home() + "/.mozilla/firefox/half";
    MakeDatabase(user, "sql:");
    MakeDatabase(modern, "sql:");
    MakeDatabase(old, "dbm:");
    fs::create_directories(half);
    // This profile must be passed over silently: it appears neither among the installed databases
    // nor as a failure, and its file keeps its content.
    WriteFile(half + "/cert9.db", "no key database beside it");

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        TCertInstallReport report = ReinstallCertificates();
        EXPECT_TRUE(report.Ok()) << report.FailureText();
        // The order is part of the expectation: the user database first, then the profiles, where
        // "Profiles/old.default" precedes "abc123.default-release" as in a byte-wise sort (capital
        // P before small a).
        EXPECT_EQ(report.Installed, (std::vector<std::string>{"sql:" + user, "dbm:" + old, "sql:" + modern}));
    }
    const std::string nickname = getCertificateStorage().Entry(0).CommonName();
    for (const std::string& database : {"sql:" + user, "sql:" + modern, "dbm:" + old}) {
        SCOPED_TRACE(database);
        // Comparing with a one-element list also catches duplicates: a second round that added an
        // entry beside the first would give two. "C,," means trusted to issue TLS server
        // certificates, with no trust for mail or code signing.
        EXPECT_EQ(TrustOf(database, nickname), std::vector<std::string>{"C,,"});
    }
    EXPECT_EQ(ReadFile(half + "/cert9.db"), "no key database beside it");
    // The working copies of the profile databases are gone.
    EXPECT_TRUE(fs::is_empty(Scratch("tmp")));
}

// A damaged database: certutil runs and fails.
TEST_F(BrowserCertInstallTest, CertutilThatFailsIsReported) {
    const std::string user = Home() + "/.pki/nssdb";
    fs::create_directories(user);
    WriteFile(user + "/cert9.db", "damaged");
    WriteFile(user + "/key4.db", "damaged");
    TCertInstallReport report;
    // Called directly, without the profile step, so the damaged user database is the only possible
    // source of failures and the count must be one.
    InstallCAIntoUserNSS(getCertificateStorage(), report);
    ASSERT_EQ(report.Failures.size(), 1u);
    EXPECT_NE(report.Failures[0].find("certutil failed with exit status"), std::string::npos) << report.Failures[0];
    EXPECT_TRUE(fs::is_empty(Scratch("tmp")));
}

// certutil not on the search path: nothing can be installed anywhere.
TEST_F(BrowserCertInstallTest, CertutilThatIsMissingIsReported) {
    TAVREL_SKIP_UNDER_EMULATION(tavrel::test::kEmulatedSpawnFailure);
    const std::string user = Home() + "/.pki/nssdb";
    const std::string profile = Home() + "/.mozilla/firefox/p1.default";
    MakeDatabase(user, "sql:");
    MakeDatabase(profile, "sql:");
    // Fetched while PATH is still intact, so inside the block only the start of certutil can go
    // wrong.
    TCertStorage ca = getCertificateStorage();
    {
        fs::create_directories(Scratch("empty-bin"));
        // Lasts until the end of the block; TrustOf below needs to find certutil again.
        ScopedEnv path("PATH", Scratch("empty-bin").c_str());
        TCertInstallReport report;
        InstallCAIntoUserNSS(ca, report);
        InstallCAIntoFirefoxProfiles(ca, report);
        EXPECT_TRUE(report.Installed.empty());
        ASSERT_EQ(report.Failures.size(), 2u);
        EXPECT_EQ(report.Failures[0],
                  "Could not install the CA certificate into " + user + ": certutil could not be started");
        EXPECT_NE(report.Failures[1].find(profile), std::string::npos);
    }
    EXPECT_TRUE(TrustOf("sql:" + profile, ca.Entry(0).CommonName()).empty());
}

// The program's earlier authorities (renewed ones, and those made before
// authorities were name-constrained, which could vouch for any site) lose
// the browsers' trust at the next installation; other authorities stay.
TEST_F(BrowserCertInstallTest, EarlierAuthoritiesOfTheProgramAreRemoved) {
    const std::string user = "sql:" + Home() + "/.pki/nssdb";
    const std::string profile = Home() + "/.mozilla/firefox/p1.default";
    MakeDatabase(Home() + "/.pki/nssdb", "sql:");
    MakeDatabase(profile, "sql:");
    // Two names of the program's own pattern; "Another Root" below does not follow it and has to
    // survive.
    const std::string earlier[] = {MakeCACommonName(), MakeCACommonName()};
    // NSS keeps a certificate under one nickname: one certificate each.
    for (const std::string& nickname : {earlier[0], earlier[1], std::string("Another Root")}) {
        WritePem(Scratch("some.pem"), CreateCACertificate());
        for (const std::string& database : {user, "sql:" + profile})
            ASSERT_EQ(Tool({"certutil", "-A", "-d", database, "-n", nickname, "-t", "C,,", "-i", Scratch("some.pem")})
                          .exitCode,
                      0);
    }
    TCertInstallReport report = ReinstallCertificates();
    EXPECT_TRUE(report.Ok()) << report.FailureText();
    const std::string current = getCertificateStorage().Entry(0).CommonName();
    for (const std::string& database : {user, "sql:" + profile}) {
        SCOPED_TRACE(database);
        EXPECT_EQ(TrustOf(database, current), std::vector<std::string>{"C,,"});
        EXPECT_EQ(TrustOf(database, "Another Root"), std::vector<std::string>{"C,,"});
        // An empty list means the entry is gone, which is stricter than an entry whose trust was
        // cleared: that one would still give ",,".
        for (const std::string& nickname : earlier) EXPECT_EQ(TrustOf(database, nickname), std::vector<std::string>{});
    }
}

TEST_F(BrowserCertInstallTest, HomeWithoutDatabasesIsNoFailure) {
    fs::create_directories(Home() + "/.mozilla/firefox/empty-profile");
    TCertInstallReport report = ReinstallCertificates();
    EXPECT_TRUE(report.Ok());
    EXPECT_TRUE(report.Installed.empty());
    // A missing user database is left missing, not created.
    EXPECT_FALSE(fs::exists(Home() + "/.pki/nssdb"));
}

TEST_F(BrowserCertInstallTest, VaultFailureStopsBeforeAnyDatabaseIsTouched) {
    admin_ = false;  // the prompt is refused: no vault
    const std::string user = Home() + "/.pki/nssdb";
    MakeDatabase(user, "sql:");
    const std::string before = ReadFile(user + "/cert9.db");
    // The fixture's prompt reports success but does nothing, so the vault is still absent
    // afterwards and the load throws before any install step.
    EXPECT_THROW(ReinstallCertificates(), ECertificateError);
    EXPECT_EQ(ReadFile(user + "/cert9.db"), before);
}

}  // namespace
}  // namespace tavrel::test
