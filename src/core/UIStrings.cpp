/*
 * Keeps user interface texts in global strings that start in English and can be overwritten from a
 * JSON language file. UIStringTable ties each string to its dotted path in that file and to its
 * English default, and both LoadUIStrings and ResetUIStrings walk this table. Loading collects the
 * texts first, then assigns them, then turns the port marks into the %s that FormatUIString fills.
 * The strings and UIRightToLeft are plain globals without a lock here, so loading or resetting
 * must not overlap with reads on other threads.
 */
#include "core/UIStrings.h"

#include <cstdlib>
#include <filesystem>

#include "core/CommonUtils.h"
#include "core/JsonText.h"
#include "core/SessionUser.h"

namespace tavrel {

namespace UIStrings {
// These initial values show when no language file is loaded. Each is repeated as the default in
// UIStringTable, so a changed English text has to be changed in both places, or ResetUIStrings
// would bring back the other wording. Equal words such as "Apply" have one string per control, so
// each can be translated on its own.
std::string sysMenuAbout = "About";
std::string sysMenuSettings = "Settings...";
std::string sysMenuLogs = "Logs...";
std::string sysMenuQuit = "Quit";
std::string sysMenuVersion = "Version";
// The [PORT] mark becomes %s only in LoadUIStrings. Until that has run, FormatUIString finds no
// place for the port and returns the text with the mark still in it. Another text with this mark
// also needs a line in ReplacePortMarksInTable.
std::string sysMenuWSSPort = "WSS Port: [PORT]";
std::string sysMenuWSSWaiting = "WSS is waiting for port [PORT] to be ready...";
std::string sysMenuWSSDownloadingData = "WSS is downloading data...";
std::string sysMenuWSSClosing = "WSS is closing...";
std::string msgWSSInstalledCertsOK =
    "The certificates have been installed. Please restart any open browser window to apply the changes.";
std::string msgWSSInstalledCertsError = "Error while trying to install certificates:";
std::string lblWebsiteConnect = "This website is trying to connect to";
std::string chkDoNotAskAgain = "Don't ask again for this site";
std::string btnWebsiteAllow = "Allow";
std::string btnWebsiteBlock = "Block";
// The table path main.lblWebsiteUnkown has the same spelling, and that path is the key looked up
// in the language file. If the two differ, the lookup finds nothing and the text stays as it was.
std::string lblWebsiteUnkown = "Unknown Website";
std::string msgAllowBlockListError = "Cannot write to Allow/Block Lists:";
std::string lblSitesManagerCaption = "Sites Manager";
std::string lblSitesManagerAllowedTitle = "Authorized Sites with permanent access";
std::string lblSitesManagerBlockedTitle = "Banned Sites";
std::string tabSitesManagerAllowed = "Allowed";
std::string tabSitesManagerBlocked = "Blocked";
std::string btnSitesManagerDelete = "Delete";
std::string btnSitesManagerClearAll = "Clear all";
std::string btnSitesManagerAdd = "Add";
std::string lblProxyCaption = "Proxy";
std::string lblProxyHost = "Host";
std::string lblProxyPort = "Port";
std::string lblProxyAuth = "Authentication";
std::string lblProxyUser = "Username";
std::string lblProxyPwd = "Password";
std::string chkProxyAutoDetect = "Auto-detect Proxy System Settings";
std::string btnProxyClearAll = "Clear all";
std::string btnProxyApply = "Apply";
std::string lblSecCertCaption = "Security Certificate";
std::string grpSecCertCACaption = "Certificate Authority (CA)";
std::string lblSecCertCAPFXFilePath = "PFX File Path:";
std::string lblSecCertCAPFXPwd = "PFX Password:";
std::string btnSecCertCAOpen = "Open";
std::string btnSecCertCAClearAll = "Clear all";
std::string btnSecCertCAApply = "Apply";
std::string grpSecCertSANCaption = "Additional Subject Alternative Names (SAN)";
std::string btnSecCertSANDelete = "Delete";
std::string btnSecCertSANClearAll = "Clear all";
std::string btnSecCertSANAdd = "Add";
std::string btnSecCertOpenCert = "Open Current Server Certificate...";
std::string btnSecCertGenCert = "Generate Server Certificate...";
std::string lblAdvOptionsCaption = "Advanced Options";
std::string grpAdvOptionsPJWCaption = "Print Jobs Watcher";
std::string lblAdvOptionsPJWNumProc = "Number of concurrent processes:";
std::string btnAdvOptionsPJWApply = "Apply";
std::string grpAdvOptionsServerCaption = "Server";
std::string chkUseSSLCaption = "Use Secure Sockets Layer (SSL)";
std::string lblSslTlsVersions = "SSL/TLS Versions";
std::string lblCipherSuites = "Cipher Suites";
std::string lvCiphersHeaderCipherSuite = "Cipher Suite";
std::string lvCiphersHeaderSecurityLevel = "Security Level";
std::string lvCiphersHeaderLevel = "Level #";
std::string lblLevelInsecure = "Insecure";
std::string lblLevelLow = "Low";
std::string lblLevelAcceptable = "Acceptable";
std::string lblLevelNormal = "Normal";
std::string lblLevelHigh = "High";
std::string lblLevelHighest = "Highest (PFS)";
std::string cmbMinLevelAll = "All";
// The sign and the number are part of the text, here and in the table. Nothing in this code
// computes them, so a translation has to carry the same number, and a renumbered level means
// editing the texts.
std::string cmbMinLevelLow = "≥ Low (2)";
std::string cmbMinLevelAcceptable = "≥ Acceptable (3)";
std::string cmbMinLevelNormal = "≥ Normal (4)";
std::string cmbMinLevelHigh = "≥ High (5)";
std::string cmbMinLevelHighest = "= Highest/PFS (6)";
std::string btnAdvOptionsServerApply = "Apply";
std::string msgInvalidURL = "Invalid URL address:";
std::string msgCASettingsSaved = "Certificate Authority (CA) settings were saved!";
std::string msgPJWSettingsSaved = "Print Jobs Watcher settings were saved!";
std::string msgProxySettingsSaved = "Proxy settings were saved!";
std::string msgServerSettingsSaved = "Server settings were saved!";
}  // namespace UIStrings

// Changed only when a language file exists, or by ResetUIStrings. A language without a file leaves
// the direction as it was, in step with the texts, which stay too.
bool UIRightToLeft = false;

// The table is built once, on the first call, and holds pointers to the globals, so callers can
// write the texts through it although the table itself is const. A string without a row here is
// neither translated nor reset. The third column is needed because loading overwrites the initial
// values.
const std::vector<TUIString>& UIStringTable() {
    using namespace UIStrings;
    static const std::vector<TUIString> table = {
        {"main.sysMenuAbout", &sysMenuAbout, "About"},
        {"main.sysMenuSettings", &sysMenuSettings, "Settings..."},
        {"main.sysMenuLogs", &sysMenuLogs, "Logs..."},
        {"main.sysMenuQuit", &sysMenuQuit, "Quit"},
        {"main.sysMenuVersion", &sysMenuVersion, "Version"},
        {"main.sysMenuWSSPort", &sysMenuWSSPort, "WSS Port: [PORT]"},
        {"main.sysMenuWSSWaiting", &sysMenuWSSWaiting, "WSS is waiting for port [PORT] to be ready..."},
        {"main.sysMenuWSSDownloadingData", &sysMenuWSSDownloadingData, "WSS is downloading data..."},
        {"main.sysMenuWSSClosing", &sysMenuWSSClosing, "WSS is closing..."},
        {"main.msgWSSInstalledCertsOK", &msgWSSInstalledCertsOK,
         "The certificates have been installed. Please restart any open browser window to apply the changes."},
        {"main.msgWSSInstalledCertsError", &msgWSSInstalledCertsError, "Error while trying to install certificates:"},
        {"main.lblWebsiteConnect", &lblWebsiteConnect, "This website is trying to connect to"},
        {"main.chkDoNotAskAgain", &chkDoNotAskAgain, "Don't ask again for this site"},
        {"main.btnWebsiteAllow", &btnWebsiteAllow, "Allow"},
        {"main.btnWebsiteBlock", &btnWebsiteBlock, "Block"},
        {"main.lblWebsiteUnkown", &lblWebsiteUnkown, "Unknown Website"},
        {"main.msgAllowBlockListError", &msgAllowBlockListError, "Cannot write to Allow/Block Lists:"},
        {"settings.tabSitesManager.lblSitesManagerCaption", &lblSitesManagerCaption, "Sites Manager"},
        {"settings.tabSitesManager.lblSitesManagerAllowedTitle", &lblSitesManagerAllowedTitle,
         "Authorized Sites with permanent access"},
        {"settings.tabSitesManager.lblSitesManagerBlockedTitle", &lblSitesManagerBlockedTitle, "Banned Sites"},
        {"settings.tabSitesManager.tabSitesManagerAllowed", &tabSitesManagerAllowed, "Allowed"},
        {"settings.tabSitesManager.tabSitesManagerBlocked", &tabSitesManagerBlocked, "Blocked"},
        {"settings.tabSitesManager.btnSitesManagerDelete", &btnSitesManagerDelete, "Delete"},
        {"settings.tabSitesManager.btnSitesManagerClearAll", &btnSitesManagerClearAll, "Clear all"},
        {"settings.tabSitesManager.btnSitesManagerAdd", &btnSitesManagerAdd, "Add"},
        {"settings.tabProxy.lblProxyCaption", &lblProxyCaption, "Proxy"},
        {"settings.tabProxy.lblProxyHost", &lblProxyHost, "Host"},
        {"settings.tabProxy.lblProxyPort", &lblProxyPort, "Port"},
        {"settings.tabProxy.lblProxyAuth", &lblProxyAuth, "Authentication"},
        {"settings.tabProxy.lblProxyUser", &lblProxyUser, "Username"},
        {"settings.tabProxy.lblProxyPwd", &lblProxyPwd, "Password"},
        {"settings.tabProxy.chkProxyAutoDetect", &chkProxyAutoDetect, "Auto-detect Proxy System Settings"},
        {"settings.tabProxy.btnProxyClearAll", &btnProxyClearAll, "Clear all"},
        {"settings.tabProxy.btnProxyApply", &btnProxyApply, "Apply"},
        {"settings.tabSecCert.lblSecCertCaption", &lblSecCertCaption, "Security Certificate"},
        {"settings.tabSecCert.grpSecCertCACaption", &grpSecCertCACaption, "Certificate Authority (CA)"},
        {"settings.tabSecCert.lblSecCertCAPFXFilePath", &lblSecCertCAPFXFilePath, "PFX File Path:"},
        {"settings.tabSecCert.lblSecCertCAPFXPwd", &lblSecCertCAPFXPwd, "PFX Password:"},
        {"settings.tabSecCert.btnSecCertCAOpen", &btnSecCertCAOpen, "Open"},
        {"settings.tabSecCert.btnSecCertCAClearAll", &btnSecCertCAClearAll, "Clear all"},
        {"settings.tabSecCert.btnSecCertCAApply", &btnSecCertCAApply, "Apply"},
        {"settings.tabSecCert.grpSecCertSANCaption", &grpSecCertSANCaption,
         "Additional Subject Alternative Names (SAN)"},
        {"settings.tabSecCert.btnSecCertSANDelete", &btnSecCertSANDelete, "Delete"},
        {"settings.tabSecCert.btnSecCertSANClearAll", &btnSecCertSANClearAll, "Clear all"},
        {"settings.tabSecCert.btnSecCertSANAdd", &btnSecCertSANAdd, "Add"},
        {"settings.tabSecCert.btnSecCertOpenCert", &btnSecCertOpenCert, "Open Current Server Certificate..."},
        {"settings.tabSecCert.btnSecCertGenCert", &btnSecCertGenCert, "Generate Server Certificate..."},
        {"settings.tabAdvOptions.lblAdvOptionsCaption", &lblAdvOptionsCaption, "Advanced Options"},
        {"settings.tabAdvOptions.grpAdvOptionsPJWCaption", &grpAdvOptionsPJWCaption, "Print Jobs Watcher"},
        {"settings.tabAdvOptions.lblAdvOptionsPJWNumProc", &lblAdvOptionsPJWNumProc, "Number of concurrent processes:"},
        {"settings.tabAdvOptions.btnAdvOptionsPJWApply", &btnAdvOptionsPJWApply, "Apply"},
        {"settings.tabAdvOptions.grpAdvOptionsServerCaption", &grpAdvOptionsServerCaption, "Server"},
        {"settings.tabAdvOptions.chkUseSSLCaption", &chkUseSSLCaption, "Use Secure Sockets Layer (SSL)"},
        {"settings.tabAdvOptions.lblSslTlsVersions", &lblSslTlsVersions, "SSL/TLS Versions"},
        {"settings.tabAdvOptions.lblCipherSuites", &lblCipherSuites, "Cipher Suites"},
        {"settings.tabAdvOptions.lvCiphersHeaderCipherSuite", &lvCiphersHeaderCipherSuite, "Cipher Suite"},
        {"settings.tabAdvOptions.lvCiphersHeaderSecurityLevel", &lvCiphersHeaderSecurityLevel, "Security Level"},
        {"settings.tabAdvOptions.lvCiphersHeaderLevel", &lvCiphersHeaderLevel, "Level #"},
        {"settings.tabAdvOptions.lblLevelInsecure", &lblLevelInsecure, "Insecure"},
        {"settings.tabAdvOptions.lblLevelLow", &lblLevelLow, "Low"},
        {"settings.tabAdvOptions.lblLevelAcceptable", &lblLevelAcceptable, "Acceptable"},
        {"settings.tabAdvOptions.lblLevelNormal", &lblLevelNormal, "Normal"},
        {"settings.tabAdvOptions.lblLevelHigh", &lblLevelHigh, "High"},
        {"settings.tabAdvOptions.lblLevelHighest", &lblLevelHighest, "Highest (PFS)"},
        {"settings.tabAdvOptions.cmbMinLevelAll", &cmbMinLevelAll, "All"},
        {"settings.tabAdvOptions.cmbMinLevelLow", &cmbMinLevelLow, "≥ Low (2)"},
        {"settings.tabAdvOptions.cmbMinLevelAcceptable", &cmbMinLevelAcceptable, "≥ Acceptable (3)"},
        {"settings.tabAdvOptions.cmbMinLevelNormal", &cmbMinLevelNormal, "≥ Normal (4)"},
        {"settings.tabAdvOptions.cmbMinLevelHigh", &cmbMinLevelHigh, "≥ High (5)"},
        {"settings.tabAdvOptions.cmbMinLevelHighest", &cmbMinLevelHighest, "= Highest/PFS (6)"},
        {"settings.tabAdvOptions.btnAdvOptionsServerApply", &btnAdvOptionsServerApply, "Apply"},
        {"settings.msgInvalidURL", &msgInvalidURL, "Invalid URL address:"},
        {"settings.msgCASettingsSaved", &msgCASettingsSaved, "Certificate Authority (CA) settings were saved!"},
        {"settings.msgPJWSettingsSaved", &msgPJWSettingsSaved, "Print Jobs Watcher settings were saved!"},
        {"settings.msgProxySettingsSaved", &msgProxySettingsSaved, "Proxy settings were saved!"},
        {"settings.msgServerSettingsSaved", &msgServerSettingsSaved, "Server settings were saved!"},
    };
    return table;
}

namespace {

// In "WSS Port: [PORT]" the mark is found at 10 and its six characters become two, giving "WSS
// Port: %s"; the search goes on at 12, just behind the inserted text. A text without a mark is
// unchanged, so a second run does no harm.
void ReplacePortMarks(std::string& text) {
    const std::string mark = "[PORT]";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 2))
        text.replace(at, mark.size(), "%s");
}

// Only these two texts carry a port. A [PORT] that a language file puts in another text stays as
// written.
void ReplacePortMarksInTable() {
    ReplacePortMarks(UIStrings::sysMenuWSSPort);
    ReplacePortMarks(UIStrings::sysMenuWSSWaiting);
}

// Walks one object level per dot: "settings.tabProxy.lblProxyHost" is looked up as "settings" from
// 0, "tabProxy" from 9 and "lblProxyHost" from 18. The result points into root and is valid only
// while root lives unchanged.
const Json* FindPath(const Json& root, const std::string& path) {
    const Json* node = &root;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t dot = path.find('.', pos);
        const std::string name = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // A plain value where a group is expected counts as a missing text, not as an error.
        if (!node->is_object()) return nullptr;
        auto it = node->find(name);
        if (it == node->end()) return nullptr;
        node = &*it;
        if (dot == std::string::npos) return node;
        pos = dot + 1;
    }
    // Not reached in practice: pos is at most path.size() after a dot, so the loop ends through
    // one of its returns.
    return nullptr;
}

// Numbers and booleans are accepted as texts through JsonText. A null, an array or an object
// throws, so a null in the file is an error and not the same as a missing entry. The path and file
// serve the message only.
std::string NodeText(const Json& node, const std::string& path, const std::string& file) {
    switch (node.type()) {
        case Json::value_t::string:
            return node.get<std::string>();
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return JsonText(node);
        default:
            throw EUIStringsError("Language file " + file + ": the value of \"" + path + "\" is not a text");
    }
}

}  // namespace

// Takes the first two characters of LC_CTYPE: "de_DE.UTF-8" gives "de". LANG and LC_ALL are not
// consulted, so with LC_CTYPE unset or empty the answer is "en" whatever they say.
std::string GetUILanguage() {
    const char* ctype = std::getenv("LC_CTYPE");
    if (!ctype || !*ctype) return "en";
    return std::string(ctype).substr(0, 2);
}

// The file name is appended directly, so a given folder must end in a slash: "de" with "/tmp/l/"
// gives "/tmp/l/tvrl_ui.de.json". An empty folder means the installed one.
std::string UILanguageFile(const std::string& language, const std::string& folder) {
    const std::string dir = folder.empty() ? GetInstallDir() + "langs/" : folder;
    return dir + "tvrl_ui." + language + ".json";
}

// A missing language file is no error: the current texts stay and only their port marks are
// replaced. A file that exists but cannot be read or used throws EUIStringsError before any text
// is assigned.
void LoadUIStrings(const std::string& language, const std::string& folder) {
    const std::string path = UILanguageFile(language, folder);
    std::error_code ec;
    // With the error code given, exists does not throw for a failed query but returns false, so
    // such a path is treated as missing.
    if (!std::filesystem::exists(path, ec)) {
        ReplacePortMarksInTable();
        return;
    }
    // The direction follows from the language code alone; another right-to-left language has to be
    // added here.
    UIRightToLeft = language == "he" || language == "ar";

    Json doc;
    try {
        TFileStream file(path, TFileStream::Mode::OpenRead);
        doc = Json::parse(StreamToBytes(file));
    } catch (const Json::exception& e) {
        throw EUIStringsError("Language file " + path + " is not valid JSON: " + e.what());
    } catch (const EStreamError& e) {
        throw EUIStringsError(std::string("Language file cannot be read: ") + e.what());
    }
    // A document such as [] or 5 is valid JSON but has no names to look up.
    if (!doc.is_object()) throw EUIStringsError("Language file " + path + " does not hold a JSON object");

    // Every text is checked before any is taken: a bad file changes nothing.
    const auto& table = UIStringTable();
    std::vector<std::string> texts;
    texts.reserve(table.size());
    for (const TUIString& entry : table) {
        const Json* node = FindPath(doc, entry.path);
        // A text the file lacks keeps its current value, not its English default. Loading a second
        // language over a first therefore leaves the first one's words in the gaps unless
        // ResetUIStrings runs in between.
        texts.push_back(node ? NodeText(*node, entry.path, path) : *entry.text);
    }
    // The loop above pushed exactly one text per row, so index i means the same entry in both.
    for (size_t i = 0; i < table.size(); ++i) *table[i].text = std::move(texts[i]);
    ReplacePortMarksInTable();
}

// The defaults bring the [PORT] marks back as well, so LoadUIStrings has to run again before
// FormatUIString can fill in a port.
void ResetUIStrings() {
    for (const TUIString& entry : UIStringTable()) *entry.text = entry.englishDefault;
    UIRightToLeft = false;
}

// Plain replacement and not printf, so other percent signs in a translation or in value have no
// effect. "WSS Port: %s" with "8443" gives "WSS Port: 8443"; only the first %s is filled, and a
// text without one comes back unchanged.
std::string FormatUIString(const std::string& text, const std::string& value) {
    std::string out = text;
    size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

}  // namespace tavrel
