/*
 * Turns a URL, host, device name or MAC address into the list entries that could match it and
 * looks them up in the allow and block list files. CheckDeviceAccess is the centre: it takes the
 * patterns from SiteCandidates, reads both lists under g_listsLock and lets the first match
 * decide. CheckSiteAccess turns its failures into SiteUnknown, while RequireAllowedPeer turns all
 * but an allowed verdict into an exception. Writers replace a whole file under the same lock,
 * which is not recursive, so code that holds it calls MigrateLocked and not MigrateSiteLists.
 */
#include "core/SiteAccess.h"

#include "core/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "core/AppIdentity.h"
#include "core/CommonUtils.h"
#include "core/ConfigManager.h"
#include "core/Limits.h"

namespace tavrel {

namespace {

// Serialises migration, every check's reading and every rewrite, so two
// appends never lose an entry and no check reads a half-written list.
std::mutex g_listsLock;

// The configuration folder is looked up once per call: finding the user's
// home may start a shell.
std::string ListPath(const std::string& dir, const char* name) { return dir + name; }

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string UpperCase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The lists hold one entry per line, so an entry with a break would read back as two.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Replaces path by data, keeping the old file's mode and owner.  A crash
// leaves the old list or the new one.
void ReplaceFile(const std::string& path, const std::string& data) {
    // A new list gets the mode a plainly created file would get.
    int made = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    // The open only makes sure a file is there; without O_TRUNC an existing list keeps its
    // contents. If the file could not be made, the stat below reports it.
    if (made >= 0) close(made);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw ESiteListError("Cannot write " + path + ": " + std::strerror(errno));
    std::string error;
    if (!WriteFileReplacing(path, data, st.st_mode & 07777, &error, TFileOwner{st.st_uid, st.st_gid}))
        throw ESiteListError("Cannot write " + path + ": " + error);
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// The caller holds g_listsLock. A list that exists under its new name is left alone, so this can
// run before each check.
void MigrateLocked(const std::string& dir) {
    const std::pair<const char*, const char*> renames[] = {{"white_list", "allow_list"}, {"black_list", "block_list"}};
    for (const auto& [oldName, newName] : renames) {
        const std::string oldPath = ListPath(dir, oldName), newPath = ListPath(dir, newName);
        if (!Exists(newPath) && Exists(oldPath)) {
            try {
                TFileStream old(oldPath, TFileStream::Mode::OpenRead);
                ReplaceFile(newPath, StreamToBytes(old));
            } catch (const std::exception&) {
                // An old list that cannot be copied is left behind.
            }
        }
        if (!Exists(newPath)) {
            int fd = open(newPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) close(fd);
        }
    }
}

// Lower case here pairs with the lower-case key in CheckDeviceAccess; changing one side alone
// would stop entries from matching.
std::unordered_set<std::string> LowerCaseEntries(const std::string& path) {
    std::unordered_set<std::string> out;
    for (std::string& line : LoadLinesFromFile(path)) {
        // A blank line is no verdict about anything.
        if (!line.empty()) out.insert(LowerCase(std::move(line)));
    }
    return out;
}

int ParsePort(const std::string& text, const std::string& url) {
    // At most five digits reach stoi, so it cannot overflow; 70000 gets through here and falls to
    // the range test below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        throw ESiteUrlError("Invalid port in URL " + url);
    const int port = std::stoi(text);
    if (port > 65535) throw ESiteUrlError("Invalid port in URL " + url);
    return port;
}

}  // namespace

TSiteUrl ParseSiteUrl(const std::string& text) {
    TSiteUrl url;
    std::string rest;
    const size_t sep = text.find("://");
    if (sep == std::string::npos) {
        url.scheme = "http";
        rest = text;
    } else {
        url.scheme = LowerCase(text.substr(0, sep));
        rest = text.substr(sep + 3);
    }
    // The authority is cut off first, so a colon or @ in the path is not taken for a port or a
    // user part.
    const size_t pathStart = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, pathStart);
    if (pathStart != std::string::npos) url.path = rest.substr(pathStart);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

    std::string portText;
    bool hasPort = false;
    // An IPv6 address has colons of its own, so the port is looked for only after the closing
    // bracket: "[::1]:631" gives host "[::1]" and port 631.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) throw ESiteUrlError("Invalid host in URL " + text);
        url.host = authority.substr(0, close + 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') throw ESiteUrlError("Invalid host in URL " + text);
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const size_t colon = authority.find(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
    }
    // "host:" names no port.
    if (hasPort && !portText.empty()) url.port = ParsePort(portText, text);
    return url;
}

std::string SiteOfUrl(const std::string& text) {
    const TSiteUrl url = ParseSiteUrl(text);
    if (url.host.empty()) return std::string();
    std::string site = url.host;
    if (url.port) site += ":" + std::to_string(*url.port);
    return LowerCase(site);
}

// "Shop.Example.com:8443" yields, in this order, shop.example.com:8443, shop.example.com:*,
// *.example.com:8443, *.com:8443, *.example.com:* and *.com:*. The plain entry shop.example.com is
// not among them, so it does not cover a text that names a port, whereas host:* also covers a text
// without one.
std::vector<std::string> SiteCandidates(const std::string& text) {
    // A MAC address is matched whole; parsed as a URL, its first colon would start a port and
    // ParsePort would throw.
    if (IsMacAddress(text)) return {text};
    const std::string hp = SiteOfUrl(text);
    if (hp.empty()) return {LowerCase(text)};
    const std::string host = LowerCase(ParseSiteUrl(text).host);
    std::vector<std::string> out{hp, host + ":*"};
    if (hp[0] != '.') {
        for (size_t dot = hp.find('.'); dot != std::string::npos; dot = hp.find('.', dot + 1))
            out.push_back("*" + hp.substr(dot));
    }
    if (host[0] != '.') {
        for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1))
            out.push_back("*" + host.substr(dot) + ":*");
    }
    return out;
}

// The narrower pattern wins over the wider one, whichever list holds it: for shop.example.com an
// allow entry of that name beats a block entry *.example.com, and the reverse holds too. The allow
// list has priority only when both lists hold the same pattern.
int CheckDeviceAccess(const std::string& text) {
    std::vector<std::string> candidates;
    try {
        candidates = SiteCandidates(text);
    } catch (const std::exception&) {
        return SiteUnknown;  // a text no list entry can name
    }
    std::unordered_set<std::string> allowed, blocked;
    try {
        const std::string dir = GetConfigDir();
        std::lock_guard<std::mutex> lk(g_listsLock);
        MigrateLocked(dir);
        allowed = LowerCaseEntries(ListPath(dir, "allow_list"));
        blocked = LowerCaseEntries(ListPath(dir, "block_list"));
    } catch (const std::exception& e) {
        throw ESiteListError(std::string("Could not read the allow list: ") + e.what());
    }
    for (const std::string& candidate : candidates) {
        // A MAC candidate arrives in its own case, while the sets hold lower case only.
        const std::string key = LowerCase(candidate);
        if (allowed.count(key)) return SiteAllowed;
        if (blocked.count(key)) return SiteRefused;
    }
    return SiteUnknown;
}

void RequireAllowedPeer(const std::string& peer, TPeerKind kind) {
    const std::string listed = kind == TPeerKind::Bluetooth ? UpperCase(peer) : peer;
    // SiteUnknown is refused just like SiteRefused; a peer needs an entry that allows it.
    if (CheckDeviceAccess(listed) == SiteAllowed) return;
    switch (kind) {
        case TPeerKind::Address:
            throw EPeerRefused("Cannot connect to `" + peer + "` because it's not in the allow list.");
        case TPeerKind::Bluetooth:
            throw EPeerRefused("Cannot connect to Bluetooth device (" + peer + ") because it's not in the allow list.");
        case TPeerKind::VideoDevice:
            break;
    }
    throw EPeerRefused("Cannot perform video scan job because the device name `" + peer +
                       "` is not in the allow list.");
}

int CheckSiteAccess(const std::string& text) {
    try {
        return CheckDeviceAccess(text);
    } catch (const std::exception&) {
        // Unreadable lists: the caller asks or refuses.
    }
    return SiteUnknown;
}

namespace {

bool IsLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Dot-separated labels of 1 to 63 name characters (IPv4 addresses are such names too).
bool IsHostName(std::string_view host) {
    if (host.empty()) return false;
    // Counts the characters of the current label. Zero at a dot or at the end means an empty
    // label, so ".a", "a..b" and "a." are refused.
    size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (!IsLabelChar(c) || ++label > 63) {
            return false;
        }
    }
    return label > 0;
}

bool IsBracketedIPv6(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    return inner.find(':') != std::string_view::npos &&
           inner.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

bool IsPortOrStar(std::string_view port) {
    if (port == "*") return true;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const int value = std::stoi(std::string(port));
    return value >= 1 && value <= 65535;
}

}  // namespace

bool IsSiteEntry(const std::string& text) {
    std::string_view host = text;
    std::string_view port;
    const size_t colon = text.rfind(':');
    // The last colon of a bracketed IPv6 address is inside the brackets.
    if (colon != std::string::npos && text.find(']', colon) == std::string::npos) {
        host = host.substr(0, colon);
        port = std::string_view(text).substr(colon + 1);
        if (!IsPortOrStar(port)) return false;
    }
    if (host.size() > limits::kMaxSiteHostLength) return false;
    if (IsBracketedIPv6(host)) return true;
    if (host.substr(0, 2) == "*.") host.remove_prefix(2);
    return IsHostName(host);
}

void AddSiteToList(const std::string& entry, bool allow) {
    if (HasLineBreak(entry)) throw ESiteListError("A site entry cannot contain a line break");
    const std::string path = SiteListPath(allow);
    std::lock_guard<std::mutex> lk(g_listsLock);
    std::vector<std::string> lines;
    try {
        lines = LoadLinesFromFile(path);
    } catch (const ESiteListError&) {
        // Keeps an ESiteListError as it is; the handler below converts other exceptions, so
        // callers meet one type.
        throw;
    } catch (const std::exception& e) {
        throw ESiteListError(e.what());
    }
    lines.push_back(entry);
    ReplaceFile(path, JoinLines(lines));
}

void MigrateSiteLists() {
    const std::string dir = GetConfigDir();
    std::lock_guard<std::mutex> lk(g_listsLock);
    MigrateLocked(dir);
}

std::string SiteListPath(bool allow) { return ListPath(GetConfigDir(), allow ? "allow_list" : "block_list"); }

std::vector<std::string> LoadSiteList(bool allow) {
    std::lock_guard<std::mutex> lk(g_listsLock);
    try {
        return LoadLinesFromFile(SiteListPath(allow));
    } catch (const std::exception& e) {
        throw ESiteListError(e.what());
    }
}

namespace {

void CheckLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (HasLineBreak(line)) throw ESiteListError("A site entry cannot contain a line break");
    }
}

}  // namespace

void SaveSiteList(bool allow, const std::vector<std::string>& lines) {
    CheckLines(lines);
    std::lock_guard<std::mutex> lk(g_listsLock);
    ReplaceFile(SiteListPath(allow), JoinLines(lines));
}

// The edit callback runs with g_listsLock held, so it must not call AddSiteToList, CheckSiteAccess
// or anything else that takes this lock. If it throws or leaves a line with a break, the file
// stays as it was.
std::vector<std::string> EditSiteList(bool allow, const std::function<void(std::vector<std::string>&)>& edit) {
    const std::string path = SiteListPath(allow);
    std::lock_guard<std::mutex> lk(g_listsLock);
    std::vector<std::string> lines;
    try {
        lines = LoadLinesFromFile(path);
    } catch (const std::exception& e) {
        throw ESiteListError(e.what());
    }
    edit(lines);
    CheckLines(lines);
    ReplaceFile(path, JoinLines(lines));
    return lines;
}

}  // namespace tavrel
