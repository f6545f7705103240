// An origin as the site lists read it: the URL parts, the site, and the
// entries that decide about it.
#include <cstdint>
#include <string>

#include "core/SiteAccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        tavrel::ParseSiteUrl(text);
        tavrel::SiteOfUrl(text);
        tavrel::SiteCandidates(text);
    } catch (const tavrel::ESiteUrlError&) {
    }
    return 0;
}
