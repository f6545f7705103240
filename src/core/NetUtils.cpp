#include "core/NetUtils.h"

#include <unistd.h>

#include <sstream>
#include <vector>

#include "core/Exceptions.h"
#include "core/Process.h"

namespace tavrel {

namespace {

// "4: eth0: <...> ... state UP ...": the interface number has one to four
// digits, the name follows after ": ".
bool IsActiveWiredOrWirelessHeader(const std::string& line) {
    if (line.find("state UP") == std::string::npos) return false;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon < 1 || colon > 4) return false;
    const size_t nameStart = colon + 2;
    return nameStart < line.size() && (line[nameStart] == 'e' || line[nameStart] == 'w');
}

}  // namespace

std::string TNetUtils::MacAddressFromListing(const std::string& listing) {
    std::vector<std::string> lines;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (!IsActiveWiredOrWirelessHeader(lines[i])) continue;
        const std::string& link = lines[i + 1];
        // The loopback's address names no machine.
        if (link.find("link/loopback") != std::string::npos) continue;
        return link.size() > 15 ? link.substr(15, 17) : std::string();
    }
    return {};
}

std::string TNetUtils::GetMacAddress() {
    // A desktop user's PATH often lacks the sbin folders where "ip" lives.
    for (const char* program : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(program, X_OK) != 0) continue;
        const ProcessResult r = RunProcess({program, "a"});
        if (r.started) return MacAddressFromListing(r.output);
    }
    ProcessOptions options;
    options.searchPath = true;
    const ProcessResult r = RunProcess({"ip", "a"}, options);
    if (!r.started) throw Exception("Unable to run \"ip\"");
    return MacAddressFromListing(r.output);
}

}  // namespace tavrel
