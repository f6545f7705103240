// Product identity: names and default port fixed by the build, set once at
// start-up and read freely afterwards.
#pragma once

#include <string>

namespace tavrel {

struct AppIdentityValues {
    std::string ProductName;
    std::string InternalName;
    std::string CompanyName;
    std::string ShortCompanyName;
    std::string CompanyCountry;
    std::string WebSite;
    int DefaultWSSPort = 29443;
};

// The identity in force.  Written only before the event loop starts.
AppIdentityValues& AppIdentity();

// The values the build was made with (before placeholders were replaced).
AppIdentityValues BuildIdentity();

// Replaces every value still equal to its "{...}" build placeholder by its
// debug default.  Called once by the main block.
void ApplyDebugDefaults(AppIdentityValues& v);

// Parses the build's default-port text; 29443 when it gives no number or 0.
int ParseDefaultPort(const std::string& text);

// Shorthands used everywhere.
inline const std::string& ProductName() { return AppIdentity().ProductName; }
inline const std::string& InternalName() { return AppIdentity().InternalName; }
inline int DefaultWSSPort() { return AppIdentity().DefaultWSSPort; }

std::string LowerCase(std::string s);

}  // namespace tavrel
