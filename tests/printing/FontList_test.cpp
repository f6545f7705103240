// The installed font families, read through a private fontconfig that knows
// only the fonts the test puts in its folder.
#include "printing/FontList.h"

#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <filesystem>

#include "support/TestSupport.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/";

TEST(FontList, FamiliesOfAPrivateFontconfigOnceEach) {
    ASSERT_TRUE(fs::exists(std::string(kDejaVu) + "DejaVuSans.ttf")) << "fonts-dejavu-core is not installed";
    test::TempDir dir;
    fs::create_directories(dir / "fonts");
    // Two faces of one family, and one of another.
    for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf"}) {
        if (fs::exists(std::string(kDejaVu) + file))
            fs::copy_file(std::string(kDejaVu) + file, dir / ("fonts/" + std::string(file)));
    }
    const bool haveSerif = fs::exists(dir / "fonts/DejaVuSerif.ttf");
    test::WriteFile(dir / "fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" + (dir / "fonts") +
                                            "</dir>\n  <cachedir>" + (dir / "cache") + "</cachedir>\n</fontconfig>\n");
    // Declared first, so it runs last: the tests after this one (the canvas
    // draws with the system's fonts) get the system's configuration back,
    // not this one whose folder is gone.
    struct SystemFontsAfterwards {
        ~SystemFontsAfterwards() { FcInitReinitialize(); }
    } restore;
    test::ScopedEnv conf("FONTCONFIG_FILE", (dir / "fonts.conf").c_str());
    ASSERT_TRUE(FcInitReinitialize());

    std::vector<std::string> expected{"DejaVu Sans"};
    if (haveSerif) expected.push_back("DejaVu Serif");
    EXPECT_EQ(ListFontFamilies(), expected);
    // A second listing answers the same.
    EXPECT_EQ(ListFontFamilies(), expected);
}

}  // namespace
}  // namespace tavrel
