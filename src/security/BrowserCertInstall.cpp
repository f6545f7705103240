#include "security/BrowserCertInstall.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "core/AppIdentity.h"
#include "core/Process.h"
#include "core/SessionIdentity.h"
#include "core/SessionUser.h"
#include "security/Certificates.h"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

struct DatabaseFiles {
    const char* cert;
    const char* key;
};

DatabaseFiles FilesOf(TNSSDatabaseKind kind) {
    return kind == TNSSDatabaseKind::SQL ? DatabaseFiles{"cert9.db", "key4.db"} : DatabaseFiles{"cert8.db", "key3.db"};
}

// Without a prefix certutil opens a folder in the SQL format and migrates an
// old one into new files, leaving cert8.db untouched: old databases are named
// explicitly.
std::string DatabaseArgument(TNSSDatabaseKind kind, const std::string& folder) {
    return (kind == TNSSDatabaseKind::SQL ? "sql:" : "dbm:") + folder;
}

std::string HomeDir() {
    std::string home = GetHomeDirOfUser();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

std::string Describe(const ProcessResult& r, const char* program) {
    if (!r.started) return std::string(program) + " could not be started";
    return std::string(program) + " failed with exit status " + std::to_string(r.exitCode);
}

// certutil and cp work in the user's home: as the user, also in an
// administrator copy, so that they neither follow a planted link anywhere
// the user could not write nor leave files the user cannot use.
ProcessResult Run(const std::vector<std::string>& command) {
    const std::vector<std::string> argv = AsSessionUser(command);
    ProcessOptions options;
    options.searchPath = argv.front().find('/') == std::string::npos;
    return RunProcess(argv, options);
}

// The nicknames of this program's authorities in one database ("certutil
// -L" lists each entry as its nickname, blanks and its trust flags).
std::vector<std::string> OwnAuthoritiesIn(const std::string& database) {
    std::vector<std::string> nicknames;
    const ProcessResult listed = Run({"certutil", "-d", database, "-L"});
    if (!listed.started || listed.exitCode != 0) return nicknames;
    const std::string prefix = CACommonNamePrefix();
    size_t start = 0;
    while (start < listed.output.size()) {
        size_t end = listed.output.find('\n', start);
        if (end == std::string::npos) end = listed.output.size();
        std::string line = listed.output.substr(start, end - start);
        start = end + 1;
        line.erase(line.find_last_not_of(" \t\r") + 1);
        const size_t flags = line.find_last_of(' ');
        if (line.rfind(prefix, 0) != 0 || flags == std::string::npos) continue;
        const size_t nameEnd = line.find_last_not_of(' ', flags);
        if (nameEnd != std::string::npos && nameEnd >= prefix.size()) nicknames.push_back(line.substr(0, nameEnd + 1));
    }
    return nicknames;
}

// Replaces the authority's entry in one database, and drops the program's
// earlier authorities from it: renewed ones, and those made before
// authorities were name-constrained, whose keys every local user could read
// and which could vouch for any site.  Empty on success, else why not.
std::string InstallInto(const std::string& database, const std::string& nickname) {
    for (const std::string& earlier : OwnAuthoritiesIn(database)) {
        if (earlier == nickname) continue;
        ProcessResult dropped = Run({"certutil", "-d", database, "-D", "-n", earlier});
        if (!dropped.started || dropped.exitCode != 0)
            return Describe(dropped, "certutil") + " removing the earlier authority \"" + earlier + "\"";
    }
    ProcessResult removed = Run({"certutil", "-d", database, "-D", "-n", nickname});
    // A failing delete only means the authority was not there yet.
    if (!removed.started) return Describe(removed, "certutil");
    ProcessResult added = Run({"certutil", "-d", database, "-A", "-t", "C,,", "-n", nickname, "-i", GetCACopyPath()});
    if (!added.started || added.exitCode != 0) return Describe(added, "certutil");
    return {};
}

std::string CopyFile(const std::string& source, const std::string& targetFolder) {
    ProcessResult r = Run({"/bin/cp", source, targetFolder});
    if (!r.started || r.exitCode != 0) return Describe(r, "cp") + " copying " + source;
    return {};
}

// A private working folder; it holds copies of key databases.
std::string MakeWorkFolder() {
    std::string tmpl = (fs::temp_directory_path() / (LowerCase(InternalName()) + "-nss-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) return {};
    return tmpl;
}

void Fail(TCertInstallReport& report, const std::string& folder, const std::string& why) {
    report.Failures.push_back("Could not install the CA certificate into " + folder + ": " + why);
}

void InstallIntoProfile(const std::string& profileDir, const std::string& nickname, TCertInstallReport& report) {
    const TNSSDatabaseKind kind = GetNSSDatabaseKind(profileDir);
    if (kind == TNSSDatabaseKind::None) return;
    const DatabaseFiles files = FilesOf(kind);
    const std::string work = MakeWorkFolder();
    if (work.empty()) {
        Fail(report, profileDir, "no temporary folder could be made");
        return;
    }
    std::string why = CopyFile(profileDir + "/" + files.cert, work);
    if (why.empty()) why = CopyFile(profileDir + "/" + files.key, work);
    if (why.empty()) why = InstallInto(DatabaseArgument(kind, work), nickname);
    if (why.empty()) why = CopyFile(work + "/" + files.cert, profileDir);
    if (why.empty()) why = CopyFile(work + "/" + files.key, profileDir);
    std::error_code ec;
    fs::remove_all(work, ec);
    if (why.empty())
        report.Installed.push_back(DatabaseArgument(kind, profileDir));
    else
        Fail(report, profileDir, why);
}

}  // namespace

TNSSDatabaseKind GetNSSDatabaseKind(const std::string& folder) {
    std::error_code ec;
    auto has = [&](const char* name) { return fs::exists(fs::path(folder) / name, ec); };
    if (has("cert9.db") && has("key4.db")) return TNSSDatabaseKind::SQL;
    if (has("cert8.db") && has("key3.db")) return TNSSDatabaseKind::Old;
    return TNSSDatabaseKind::None;
}

std::string TCertInstallReport::FailureText() const {
    std::string text;
    for (const auto& line : Failures) {
        if (!text.empty()) text += "\n";
        text += line;
    }
    return text;
}

void InstallCAIntoUserNSS(const TCertStorage& ca, TCertInstallReport& report) {
    const std::string folder = HomeDir() + "/.pki/nssdb";
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    const TNSSDatabaseKind kind = GetNSSDatabaseKind(folder);
    if (kind == TNSSDatabaseKind::None) return;
    const std::string database = DatabaseArgument(kind, folder);
    const std::string why = InstallInto(database, ca.Entry(0).CommonName());
    if (why.empty())
        report.Installed.push_back(database);
    else
        Fail(report, folder, why);
}

void InstallCAIntoFirefoxProfiles(const TCertStorage& ca, TCertInstallReport& report) {
    const std::string root = HomeDir() + "/.mozilla/firefox/";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    std::vector<std::string> listed;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 7 && name.rfind("cert", 0) == 0 && name.compare(name.size() - 3, 3, ".db") == 0 &&
            it->is_regular_file(ec))
            listed.push_back(it->path().parent_path().string());
    }
    // A profile holding both database generations is listed once; the
    // second round would only repeat the same delete and add.
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    const std::string nickname = ca.Entry(0).CommonName();
    for (const std::string& profileDir : listed) InstallIntoProfile(profileDir, nickname, report);
}

TCertInstallReport ReinstallCertificates() {
    TCertStorage storage = getCertificateStorage();
    TCertInstallReport report;
    // The privilege prompt was refused: the browsers get the authority the
    // server still uses, and the user learns that it was not renewed.
    if (IsRenewableVault() && !HasCurrentNameConstraints(storage.Entry(0)))
        report.Failures.push_back(
            "The CA Root Certificate was not renewed for the server's names. Run the certificates reconfiguration "
            "in admin mode.");
    InstallCAIntoUserNSS(storage, report);
    InstallCAIntoFirefoxProfiles(storage, report);
    return report;
}

}  // namespace tavrel
