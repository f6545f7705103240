// Page JSON: the fast pass against the library's parser.  Whatever the fast
// pass takes, the library must take too, as the very same value (number
// kinds and member order included).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/PageJson.h"

namespace {

bool Same(const tavrel::Json& a, const tavrel::Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i)
            if (!Same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !Same(x.value(), y.value())) return false;
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tavrel::Json fast;
    if (!tavrel::ParsePageJsonFast(text, fast)) return 0;
    // The library throws here when it refuses what the fast pass took: a finding.
    if (!Same(fast, tavrel::ParsePageJsonWithLibrary(text))) std::abort();
    return 0;
}
