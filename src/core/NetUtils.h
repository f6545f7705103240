// The machine's network identity as a page may ask for it.
#pragma once

#include <string>

namespace tavrel {

class TNetUtils {
public:
    // The hardware address of the first wired or wireless interface that is
    // up, as "ip a" shows it; empty text when there is none.  Throws when
    // "ip" cannot be run.
    static std::string GetMacAddress();

    // The same answer read from the text of "ip a": every line is looked at
    // for an interface header ("N: name: ... state UP ..."); a name beginning
    // with "e" or "w" gives the 17 characters from the 16th of the next line,
    // unless that line describes a loopback link.
    static std::string MacAddressFromListing(const std::string& listing);
};

}  // namespace tavrel
