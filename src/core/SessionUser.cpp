/*
 * Finds out which desktop user the process serves, also when it runs as root through pkexec, and
 * collects machine facts and SHA-256 digests. User questions go through ExpandShellWord, which
 * asks bash and remembers the answer per variable. Elevation is a round trip: BuildElevatedArgs
 * writes the session's name and home into the new environment, and in the administrator copy
 * GetSessionUserName reads SUDO_USER back. The expansion cache is kept between calls, and its
 * mutex is not held while bash runs.
 */
#include "core/SessionUser.h"

#include "core/CommonUtils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <openssl/evp.h>

#include "core/AppIdentity.h"
#include "core/Process.h"

namespace tavrel {

namespace {

const char* const kAdminPath = "/usr/sbin:/usr/bin:/sbin:/bin";

std::string EnvOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Reads 32 bytes as eight big-endian words, so BA 78 16 BF becomes 0xBA7816BF. The cast precedes
// the shift because a byte of 0x80 or more shifted by 24 does not fit an int.
TSHA256Digest DigestFromBytes(const unsigned char* md) {
    TSHA256Digest d{};
    for (int i = 0; i < 8; ++i)
        d[i] = (uint32_t(md[4 * i]) << 24) | (uint32_t(md[4 * i + 1]) << 16) | (uint32_t(md[4 * i + 2]) << 8) |
               uint32_t(md[4 * i + 3]);
    return d;
}

}  // namespace

bool NameStartsWith(const std::string& productName, const char* word) { return productName.rfind(word, 0) == 0; }

bool IsFerrowickEdition() { return NameStartsWith(ProductName(), "Ferrowick"); }
bool IsTavrelEdition() { return NameStartsWith(ProductName(), "Tavrel"); }

namespace {

// The session's words ("$USER", "$HOME", "$SUDO_USER") are asked on every
// page connection (the configuration folder) while the process's
// environment never changes: the shell runs once per value, not once per
// page.  Keyed by the variable's value, so a changed environment (tests)
// is expanded afresh.
struct ExpansionCache {
    std::mutex lock;
    // Maps the word with its dollar sign to the variable's value at that time and to what bash
    // printed; nullopt stands for an unset variable, which is not the same as an empty one.
    std::map<std::string, std::pair<std::optional<std::string>, std::string>> byWord;
};

ExpansionCache& Expansions() {
    static ExpansionCache cache;
    return cache;
}

// The variable a word consists of, when it is exactly "$NAME".
std::optional<std::string> PlainVariable(const std::string& word) {
    if (word.size() < 2 || word[0] != '$') return std::nullopt;
    for (size_t i = 1; i < word.size(); ++i) {
        const char c = word[i];
        // A digit cannot come first in a name: "$A1" gives "A1", while "$1" gives nullopt and goes
        // to bash each time without the cache.
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 1 && c >= '0' && c <= '9')))
            return std::nullopt;
    }
    return word.substr(1);
}

// The word enters the command unquoted, which is what lets bash expand it. A shell that does not
// start gives an empty string, the same as a variable without a value.
std::string RunShellEcho(const std::string& word) {
    ProcessResult r = RunProcess({"/bin/bash", "-c", "echo " + word});
    if (!r.started) return {};
    return TrimControl(r.output);
}

}  // namespace

std::string ExpandShellWord(const std::string& word) {
    const std::optional<std::string> variable = PlainVariable(word);
    if (!variable) return RunShellEcho(word);
    const char* raw = std::getenv(variable->c_str());
    const std::optional<std::string> value = raw ? std::optional<std::string>(raw) : std::nullopt;
    ExpansionCache& cache = Expansions();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        auto it = cache.byWord.find(word);
        if (it != cache.byWord.end() && it->second.first == value) return it->second.second;
    }
    std::string expanded = RunShellEcho(word);
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.byWord[word] = {value, expanded};
    return expanded;
}

bool IsRootUser() {
    // The effective user id is the proof; an environment variable is not.
    return geteuid() == 0;
}

// Root reads $SUDO_USER unless INSTALL_PKG_SESSION_ID is set, when $USER counts as for an ordinary
// user. The result is empty when root was started without SUDO_USER.
std::string GetSessionUserName() {
    if (!IsRootUser() || !EnvOrEmpty("INSTALL_PKG_SESSION_ID").empty()) return ExpandShellWord("$USER");
    return ExpandShellWord("$SUDO_USER");
}

// An unknown name can make getpwnam_r return 0 with found left null, so both are tested. The
// entry's strings lie in buf, and the returned std::string copies them before buf goes.
std::string HomeDirFromUserDatabase(const std::string& userName) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(userName.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "~" + userName;
}

// For root, $HOME may be the administrator's folder, so the session user's home comes from the
// user database: with USER=root and SUDO_USER=alice it is alice's folder. Without a session name
// $HOME is the fallback.
std::string GetHomeDirOfUser() {
    const std::string user = ExpandShellWord("$USER");
    if (user == "root") {
        const std::string session = GetSessionUserName();
        if (session.empty()) return ExpandShellWord("$HOME");
        return HomeDirFromUserDatabase(session);
    }
    return ExpandShellWord("$HOME");
}

std::string GetUserHomeDir() { return GetHomeDirOfUser(); }

std::string GetInstallDir() { return "/usr/local/" + LowerCase(InternalName()) + "/"; }

std::vector<std::string> GetLocalIPv4Addresses() {
    std::vector<std::string> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        // The interface listing names the interfaces that are up, only.
        if (!(it->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN] = {0};
        auto* sin = reinterpret_cast<struct sockaddr_in*>(it->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        // The loopback address never names this machine to a browser.
        if (std::string(text).find("127.0.0.1") != std::string::npos) continue;
        out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
}

std::vector<std::string> SplitParameters(const std::string& parameters) {
    std::vector<std::string> parts;
    std::string cur;
    // The flag any tells an empty quoted part from no part: a "" b gives three parts, the middle
    // one empty, while two blanks in a row add nothing. Quotes are dropped and may sit inside a
    // part, so x"1 2"y gives x1 2y; an unclosed quote runs to the end.
    bool quoted = false, any = false;
    for (char c : parameters) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) parts.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) parts.push_back(cur);
    return parts;
}

// pkexec starts programs with a reduced environment, so env sets again what the copy needs. env
// reads assignments until the first argument that is none, so program and its parameters must come
// last.
std::vector<std::string> BuildElevatedArgs(const std::string& program, const std::string& parameters) {
    std::vector<std::string> args = {
        "/usr/bin/pkexec",
        "/usr/bin/env",
        "HOME=" + GetHomeDirOfUser(),
        // A fixed search path: the administrator copy never runs programs
        // found through the user's own PATH.
        std::string("PATH=") + kAdminPath,
        "SUDO_USER=" + GetSessionUserName(),
        "DISPLAY=" + EnvOrEmpty("DISPLAY"),
        "XAUTHORITY=" + EnvOrEmpty("XAUTHORITY"),
        program,
    };
    for (auto& p : SplitParameters(parameters)) args.push_back(std::move(p));
    return args;
}

bool RunElevated(const std::string& program, const std::string& parameters) {
    if (IsRootUser()) return true;
    if (program.empty() || program[0] != '/') return false;
    ProcessOptions opt;
    opt.captureOutput = false;
    ProcessResult r = RunProcess(BuildElevatedArgs(program, parameters), opt);
    // pkexec answers 126/127 when the prompt was dismissed or not authorised.
    return r.started && r.exitCode == 0;
}

void ChownRecursive(const std::string& path, const std::string& owner, bool recursive) {
    std::vector<std::string> args = {"/bin/chown"};
    if (recursive) args.push_back("-R");
    args.push_back(owner);
    args.push_back(path);
    RunProcess(args);
}

std::string GetHostName() {
    struct utsname u;
    if (uname(&u) != 0) return {};
    return u.nodename;
}

std::string GetDeviceIdFromFile(const std::string& machineIdPath) {
    std::ifstream in(machineIdPath, std::ios::binary);
    std::string id;
    if (in) id.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    id = TrimControl(id);
    // A missing, unreadable or blank file gives this fixed text instead of a hash.
    if (id.empty()) return "DEVICE_ID_NOT_AVAILABLE";
    return SHA256DigestToHex(SHA256OfString(id));
}

std::string GetDeviceId() { return GetDeviceIdFromFile("/etc/machine-id"); }

TSHA256Digest SHA256OfString(const std::string& text) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    return DigestFromBytes(md);
}

TSHA256Digest SHA256OfStream(std::istream& stream) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    char buf[64 * 1024];
    while (stream) {
        stream.read(buf, sizeof buf);
        // The last read usually falls short and ends the loop, yet gcount still counts its bytes:
        // 100000 bytes arrive as 65536 and then 34464.
        if (stream.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(stream.gcount()));
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return DigestFromBytes(md);
}

std::string SHA256DigestToHex(const TSHA256Digest& digest) {
    std::string out;
    char word[9];
    for (uint32_t w : digest) {
        // Zero padding keeps each word at eight digits, so the result has 64 characters; 0x1F
        // prints as 0000001F.
        std::snprintf(word, sizeof word, "%08X", w);
        out += word;
    }
    return out;
}

}  // namespace tavrel
