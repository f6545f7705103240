#include "printing/FontList.h"

#include <fontconfig/fontconfig.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "core/Exceptions.h"

namespace tavrel {

namespace {

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        const int c = strcasecmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    }
};

}  // namespace

std::vector<std::string> ListFontFamilies() {
    // fontconfig's initialisation and rescans are not safe to run from two
    // threads at once; listing itself is.
    static std::mutex initLock;
    {
        std::lock_guard<std::mutex> guard(initLock);
        if (!FcInit()) throw Exception("The font configuration could not be loaded");
        FcInitBringUptoDate();
    }
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), &FcPatternDestroy);
    std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(FcObjectSetBuild(FC_FAMILY, nullptr),
                                                                        &FcObjectSetDestroy);
    if (!pattern || !objects) throw Exception("Out of memory while listing fonts");
    std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(FcFontList(nullptr, pattern.get(), objects.get()),
                                                                  &FcFontSetDestroy);
    std::set<std::string, CaseLess> families;
    if (fonts) {
        for (int i = 0; i < fonts->nfont; ++i) {
            // A font may give its family in several languages; the first is
            // the name the font itself puts first.
            FcChar8* family = nullptr;
            if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family && *family)
                families.insert(reinterpret_cast<const char*>(family));
        }
    }
    return {families.begin(), families.end()};
}

}  // namespace tavrel
