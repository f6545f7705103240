// The user's verdicts on sites and devices: the allow list and the block list
// beside the configuration, one entry per line.  Nothing is cached: every
// check reads both files, so an entry added by anyone counts at once.
//
// Entry forms: host or host:port (lower case); host:* (any port); *.domain,
// *.domain:port and *.domain:* (every host below the domain); a MAC address;
// any other text compared whole (device names, origins without a host).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Exceptions.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(ESiteUrlError, Exception);
TAVREL_DECLARE_EXCEPTION(ESiteListError, Exception);
TAVREL_DECLARE_EXCEPTION(EPeerRefused, Exception);

enum : int { SiteUnknown = 0, SiteAllowed = 1, SiteRefused = 2 };

// A URL as the site lists read it.  A text without "://" is read as an http
// URL (host, optional ":" and port, then the path).
struct TSiteUrl {
    std::string scheme;
    std::string host;         // as written; "[...]" kept for IPv6
    std::optional<int> port;  // only when the text names one
    std::string path;         // from the first "/", "?" or "#" on
};
// Throws ESiteUrlError for a port that is not a decimal number up to 65535.
TSiteUrl ParseSiteUrl(const std::string& text);
// host, or host + ":" + port when the text names a port, in lower case; empty
// when the text names no host.  Throws ESiteUrlError like ParseSiteUrl.  The
// prompt shows and stores this; the settings window adds it.
std::string SiteOfUrl(const std::string& text);

// The entries that decide about text, most specific first.
std::vector<std::string> SiteCandidates(const std::string& text);

// SiteUnknown, SiteAllowed or SiteRefused; never throws (a failure is
// SiteUnknown).  The first candidate found in either list decides, the allow
// list being asked first.
int CheckSiteAccess(const std::string& text);
// Whether text is a site in the lists' own syntax: a host name (or "*." and a
// domain), an IPv4 address or a bracketed IPv6 address, at most
// limits::kMaxSiteHostLength long, optionally followed by ":" and a port
// (1-65535) or "*".  What a page may add through "sites_manager".
bool IsSiteEntry(const std::string& text);
// The same check for device links, which must tell a list that cannot be
// read (no descriptor left, say) from a verdict: that throws ESiteListError
// "Could not read the allow list: ..." instead.
int CheckDeviceAccess(const std::string& text);

// What a device link, a printer target, a forwarded IPP message or a video
// scan names; each kind has its own refusal text.
enum class TPeerKind {
    Address,      // a host:port or URL: "Cannot connect to `%s` because ..."
    Bluetooth,    // a device address: "Cannot connect to Bluetooth device (%s) because ..."
    VideoDevice,  // "Cannot perform video scan job because the device name `%s` ..."
};
// Returns when the allow list allows peer; otherwise throws EPeerRefused
// with the kind's refusal text naming peer as given ("... is not in the
// allow list."), or ESiteListError when the lists cannot be read.  A
// Bluetooth address is looked up in upper case, the only case in which the
// lists know it as an address.
void RequireAllowedPeer(const std::string& peer, TPeerKind kind);
// Appends entry as given to the allow list (allow) or the block list.
// Throws ESiteListError for an entry holding CR or LF, and when the file
// cannot be read or written; the file is replaced whole, never half-written.
void AddSiteToList(const std::string& entry, bool allow);
// Copies the older "white_list"/"black_list" to the new names when those are
// missing, then creates whatever list is still missing.  Failures are silent.
void MigrateSiteLists();

// The list files ("allow_list", "block_list" in the configuration folder).
std::string SiteListPath(bool allow);
// For the settings window, which shows and rewrites the lists whole.  Both
// take the lists' lock; SaveSiteList replaces the file through a temporary
// file and throws ESiteListError on failure.
std::vector<std::string> LoadSiteList(bool allow);
void SaveSiteList(bool allow, const std::vector<std::string>& lines);
// Reads the list again, lets edit change the lines and writes them back, all
// under the lists' lock, so an entry another caller added meanwhile survives.
// Returns the lines written; throws ESiteListError like SaveSiteList.
std::vector<std::string> EditSiteList(bool allow, const std::function<void(std::vector<std::string>&)>& edit);

}  // namespace tavrel
