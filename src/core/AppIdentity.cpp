/*
 * Gathers the build's identity macros into one record that lives as long as the process. The first
 * AppIdentity() call fills it through BuildIdentity(), and later calls return the same object by
 * reference. ApplyDebugDefaults() changes the record it is given in place, so it must run before
 * anything copies a name out of it.
 */
#include "core/AppIdentity.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "BuildConfig.h"

namespace tavrel {

std::string LowerCase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

int ParseDefaultPort(const std::string& text) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be a number: "8443x" and " 8443" both give 29443, and so does a value
    // too large for an int.
    if (ec != std::errc() || p != text.data() + text.size() || v == 0) return 29443;
    return v;
}

AppIdentityValues BuildIdentity() {
    AppIdentityValues v;
    v.ProductName = TAVREL_BUILD_PRODUCT_NAME;
    v.InternalName = TAVREL_BUILD_INTERNAL_NAME;
    v.CompanyName = TAVREL_BUILD_COMPANY_NAME;
    v.ShortCompanyName = TAVREL_BUILD_SHORT_COMPANY_NAME;
    v.CompanyCountry = TAVREL_BUILD_COMPANY_COUNTRY;
    v.WebSite = TAVREL_BUILD_WEBSITE;
    v.DefaultWSSPort = ParseDefaultPort(TAVREL_BUILD_DEFAULT_PORT);
    return v;
}

AppIdentityValues& AppIdentity() {
    static AppIdentityValues values = BuildIdentity();
    return values;
}

void ApplyDebugDefaults(AppIdentityValues& v) {
    struct Entry {
        std::string* value;
        const char* placeholder;
        const char* debugDefault;
    };
    const Entry entries[] = {
        {&v.ProductName, "{product_name}", "TVRL DEBUG MODE"},
        {&v.InternalName, "{internal_name}", "tvrldebug"},
        {&v.CompanyName, "{company_name}", "COMPANY"},
        {&v.ShortCompanyName, "{short_company_name}", "SHORTCOMPANY"},
        {&v.CompanyCountry, "{company_country}", "US"},
        {&v.WebSite, "{website}", "https://www.example.com"},
    };
    // Only an exact match is replaced, so a value the build did fill in stays as it is.
    for (const auto& e : entries)
        if (*e.value == e.placeholder) *e.value = e.debugDefault;
}

}  // namespace tavrel
