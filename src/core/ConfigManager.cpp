/*
 * Keeps the settings as one parsed XML document in memory, together with the path it came from.
 * OpenConfigAt fills the document; before that, lookups find no root element and give the caller's
 * default. Lookups read just the document, while a change edits it and then calls WriteDocument,
 * which throws unless OpenConfigAt has set a path. The number and boolean getters turn an unusable
 * value into the default, whereas TextToBool throws.
 */
#include "core/ConfigManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>

#include <pugixml.hpp>

#include "core/AppIdentity.h"
#include "core/Exceptions.h"
#include "core/FileUtils.h"
#include "core/SessionUser.h"

namespace tavrel {

const std::array<const char*, 7> ConfigKeyNames = {"ProxyHost", "ProxyPort", "ProxyUser",      "ProxyPass",
                                                   "ProxyAuth", "Port",      "ProxyAutoDetect"};

namespace {

// Guards g_doc and g_path together. It is not recursive: a routine holding it must not call
// another that takes it, so Root and WriteDocument leave the locking to their callers.
std::mutex g_lock;
pugi::xml_document g_doc;
std::string g_path;

pugi::xml_node Root() {
    // The handle is empty when there was no file to parse; append_child then makes the root, so
    // that an attribute has somewhere to go.
    pugi::xml_node root = g_doc.document_element();
    if (!root) root = g_doc.append_child("CONFIG");
    return root;
}

bool EqualsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The file holds passwords: 0600, and replaced whole so that a crash never
// leaves a truncated configuration.  The replacement keeps the file's owner
// (an administrator storing a setting for the desktop user must not lock the
// user out of it) and never widens its mode.
void WriteDocument() {
    if (g_path.empty()) throw EConfigError("Configuration is not open");
    std::ostringstream out;
    g_doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    mode_t mode = 0600;
    std::optional<TFileOwner> owner;
    struct stat st;
    if (stat(g_path.c_str(), &st) == 0) {
        // A file at 0644 comes back as 0600 and one at 0400 stays 0400; the mask also drops the
        // file type bits of st_mode.
        mode &= st.st_mode;
        owner = TFileOwner{st.st_uid, st.st_gid};
    }
    std::string error;
    if (!WriteFileReplacing(g_path, out.str(), mode, &error, owner))
        throw EConfigError("Unable to write configuration file " + g_path + ": " + error);
}

}  // namespace

std::string GetConfigSubDir() {
    return "/." + LowerCase(AppIdentity().ShortCompanyName) + "/" + LowerCase(AppIdentity().InternalName) + "/";
}

std::string GetConfigDir() {
    std::string home = GetUserHomeDir();
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home + GetConfigSubDir();
}

std::string TConfigManager::GetConfigFileName() { return LowerCase(AppIdentity().InternalName) + ".config"; }

void OpenConfigAt(const std::string& filePath) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::error_code ec;
    auto folder = std::filesystem::path(filePath).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    g_doc.reset();
    // Set before the open, so that a missing file still leaves a path where the first change can
    // create it.
    g_path = filePath;
    const int fd = open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an empty configuration; any other failure (a
        // file left to another owner, say) is told as what it is.
        if (errno == ENOENT) return;
        const int err = errno;
        throw EConfigError("Unable to open configuration file " + filePath + ": " + std::strerror(err));
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // Saved before close, which may overwrite errno. An interrupted read does not get here
            // and is tried again.
            const int err = n < 0 ? errno : 0;
            if (n < 0) {
                close(fd);
                throw EConfigError("Unable to read configuration file " + filePath + ": " + std::strerror(err));
            }
            break;
        }
    }
    close(fd);
    pugi::xml_parse_result r = g_doc.load_buffer(text.data(), text.size());
    if (!r) {
        // A failed parse can leave part of a tree; dropping it keeps half-read settings from being
        // served.
        g_doc.reset();
        throw EConfigError(filePath + ": " + r.description() + " at offset " + std::to_string(r.offset));
    }
}

void OpenConfig() { OpenConfigAt(GetConfigDir() + TConfigManager::GetConfigFileName()); }

std::string ConfigFilePath() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_path;
}

std::string ConfigGetString(const std::string& key, const std::string& def) {
    std::lock_guard<std::mutex> guard(g_lock);
    pugi::xml_attribute a = g_doc.document_element().attribute(key.c_str());
    // An attribute that is present but empty gives "", not def.
    return a ? std::string(a.value()) : def;
}

int ConfigGetInt(const std::string& key, int def) {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        pugi::xml_attribute a = g_doc.document_element().attribute(key.c_str());
        if (!a) return def;
        text = a.value();
    }
    int v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    // The whole text must be one int: "80x" leaves p short of e, "99999999999" is out of range and
    // an empty text has no digits, so each gives def.
    if (ec != std::errc() || p != e || b == e) return def;
    return v;
}

// A missing key reads as "" and falls through to def. Numbers are not understood here: "1" gives
// def, while ConfigReadBool takes it as true.
bool ConfigGetBool(const std::string& key, bool def) {
    std::string text = ConfigGetString(key, "");
    if (EqualsNoCase(text, "TRUE")) return true;
    if (EqualsNoCase(text, "FALSE")) return false;
    return def;
}

void ConfigSetString(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> guard(g_lock);
    pugi::xml_node root = Root();
    pugi::xml_attribute a = root.attribute(key.c_str());
    if (!a) a = root.append_attribute(key.c_str());
    a.set_value(value.c_str());
    WriteDocument();
}

void ConfigSetBool(const std::string& key, bool value) { ConfigSetString(key, value ? "True" : "False"); }

void ConfigDeleteValue(const std::string& key) {
    std::lock_guard<std::mutex> guard(g_lock);
    pugi::xml_node root = g_doc.document_element();
    // Without the key there is no write. Root is not used, as it would create an element.
    if (!root || !root.attribute(key.c_str())) return;
    root.remove_attribute(key.c_str());
    WriteDocument();
}

bool TextToBool(const std::string& text) {
    if (EqualsNoCase(text, "True")) return true;
    if (EqualsNoCase(text, "False")) return false;
    long long v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    auto [p, ec] = std::from_chars(b, e, v);
    // from_chars takes no leading plus and stops at the first foreign character: "0" is false and
    // "-3" true, while "+1", "2.5" and "" reach the throw.
    if (b != e && ec == std::errc() && p == e) return v != 0;
    throw EConfigError("\"" + text + "\" is not a valid boolean value");
}

bool ConfigReadBool(const std::string& key, bool def) {
    const std::string text = ConfigGetString(key, "");
    if (text.empty()) return def;
    try {
        return TextToBool(text);
    } catch (const EConfigError&) {
        return def;
    }
}

}  // namespace tavrel
