// Every text the windows and the tray menu show, with English defaults that a
// language file may replace.  Filled once on the main thread before any
// server thread starts; read afterwards on the main thread only.
//
// Language file: <folder>tvrl_ui.<language>.json, folder = GetInstallDir() +
// "langs/" unless given.  A JSON object whose members follow each text's path
// ("main.sysMenuQuit", "settings.tabProxy.lblProxyHost", ...); texts it leaves
// out keep their defaults.  sysMenuWSSPort and sysMenuWSSWaiting hold "%s"
// where the port goes (a file writes "[PORT]"): fill them with FormatUIString,
// never with printf, since a translation may carry any other "%".
#pragma once

#include <string>
#include <vector>

#include "core/Exceptions.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EUIStringsError, Exception);

namespace UIStrings {
extern std::string sysMenuAbout;
extern std::string sysMenuSettings;
extern std::string sysMenuLogs;
extern std::string sysMenuQuit;
extern std::string sysMenuVersion;
extern std::string sysMenuWSSPort;
extern std::string sysMenuWSSWaiting;
extern std::string sysMenuWSSDownloadingData;
extern std::string sysMenuWSSClosing;
extern std::string msgWSSInstalledCertsOK;
extern std::string msgWSSInstalledCertsError;
extern std::string lblWebsiteConnect;
extern std::string chkDoNotAskAgain;
extern std::string btnWebsiteAllow;
extern std::string btnWebsiteBlock;
extern std::string lblWebsiteUnkown;
extern std::string msgAllowBlockListError;
extern std::string lblSitesManagerCaption;
extern std::string lblSitesManagerAllowedTitle;
extern std::string lblSitesManagerBlockedTitle;
extern std::string tabSitesManagerAllowed;
extern std::string tabSitesManagerBlocked;
extern std::string btnSitesManagerDelete;
extern std::string btnSitesManagerClearAll;
extern std::string btnSitesManagerAdd;
extern std::string lblProxyCaption;
extern std::string lblProxyHost;
extern std::string lblProxyPort;
extern std::string lblProxyAuth;
extern std::string lblProxyUser;
extern std::string lblProxyPwd;
extern std::string chkProxyAutoDetect;
extern std::string btnProxyClearAll;
extern std::string btnProxyApply;
extern std::string lblSecCertCaption;
extern std::string grpSecCertCACaption;
extern std::string lblSecCertCAPFXFilePath;
extern std::string lblSecCertCAPFXPwd;
extern std::string btnSecCertCAOpen;
extern std::string btnSecCertCAClearAll;
extern std::string btnSecCertCAApply;
extern std::string grpSecCertSANCaption;
extern std::string btnSecCertSANDelete;
extern std::string btnSecCertSANClearAll;
extern std::string btnSecCertSANAdd;
extern std::string btnSecCertOpenCert;
extern std::string btnSecCertGenCert;
extern std::string lblAdvOptionsCaption;
extern std::string grpAdvOptionsPJWCaption;
extern std::string lblAdvOptionsPJWNumProc;
extern std::string btnAdvOptionsPJWApply;
extern std::string grpAdvOptionsServerCaption;
extern std::string chkUseSSLCaption;
extern std::string lblSslTlsVersions;
extern std::string lblCipherSuites;
extern std::string lvCiphersHeaderCipherSuite;
extern std::string lvCiphersHeaderSecurityLevel;
extern std::string lvCiphersHeaderLevel;
extern std::string lblLevelInsecure;
extern std::string lblLevelLow;
extern std::string lblLevelAcceptable;
extern std::string lblLevelNormal;
extern std::string lblLevelHigh;
extern std::string lblLevelHighest;
extern std::string cmbMinLevelAll;
extern std::string cmbMinLevelLow;
extern std::string cmbMinLevelAcceptable;
extern std::string cmbMinLevelNormal;
extern std::string cmbMinLevelHigh;
extern std::string cmbMinLevelHighest;
extern std::string btnAdvOptionsServerApply;
extern std::string msgInvalidURL;
extern std::string msgCASettingsSaved;
extern std::string msgPJWSettingsSaved;
extern std::string msgProxySettingsSaved;
extern std::string msgServerSettingsSaved;
}  // namespace UIStrings

// True after loading a language file for "he" or "ar".
extern bool UIRightToLeft;

struct TUIString {
    const char* path;   // JSON path in the language file
    std::string* text;  // the variable
    const char* englishDefault;
};
// The 76 texts in the order they are looked up.
const std::vector<TUIString>& UIStringTable();

// The first two characters of LC_CTYPE; "en" when it is unset or empty.
std::string GetUILanguage();
// <folder>tvrl_ui.<language>.json; an empty folder means GetInstallDir() + "langs/".
std::string UILanguageFile(const std::string& language, const std::string& folder = "");
// Fills the table from the language file when it exists and sets
// UIRightToLeft.  Throws EUIStringsError for a file that is not a JSON object
// or holds null, an object or an array at a text's path (the table is then
// left as it was).  Numbers and Booleans are taken as their JSON text.
void LoadUIStrings(const std::string& language, const std::string& folder = "");
// Back to the English defaults, left to right.
void ResetUIStrings();
// text with its first "%s" replaced by value; any other "%" stays as it is.
std::string FormatUIString(const std::string& text, const std::string& value);

}  // namespace tavrel
