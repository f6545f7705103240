// Images and multi-page TIFF files printed on the capture queue and rendered
// by ghostscript: placement by name markers, fitting with and without a
// stored resolution, turning, TIFF page selection, rotation, sizing and
// centring, and the errors a page would see.
#include <gtest/gtest.h>

#include "jobs/DrawnFileFixture.h"
#include "jobs/ErrorText.h"
#include "jobs/FileImage.h"

namespace tavrel {
namespace {

using namespace test;
using freeimage::FIF_JPEG;
using freeimage::FIF_PNG;

constexpr uint32_t kImageRed = 0xFF0000, kImageGreen = 0x00FF00, kImageBlue = 0x0000FF;

TEST(ImagePlacement, MarkersInTheName) {
    struct Case {
        const char* name;
        TImagePlacement expected;
        int dpi = 300;
    } cases[] = {
        {"badge_PW=2.5_PH=1.5_PX=0.5_PY=1_.png", {750, 450, 150, 300, false}},
        {"PH=1.5_PX=1.png", {0, 0, 300, 0, false}},   // PH= only counts after PW=
        {"PW=2_.png", {600, 0, 0, 0, false}},
        {"PW=1.2.3_PH=1_.png", {360, 300, 0, 0, false}},
        {"PW=x1_PH=1_.png", {0, 0, 0, 0, false}},     // a letter right after: absent
        {"PW=._PX=.5.png", {0, 0, 150, 0, false}},
        {"pw=1_ph=1_PO=L.png", {0, 0, 0, 0, true}},
        {"PO=l.png", {0, 0, 0, 0, false}},
        {"PX=0.0025_PY=0.0075.png", {0, 0, 0, 2, false}, 200},  // 0.5 and 1.5 dots: halves to even
        {"PX=2.5_PY=3.5.png", {0, 0, 2, 4, false}, 1},
    };
    for (const Case& c : cases) {
        const TImagePlacement p = ReadPlacementMarkers(c.name, c.dpi, c.dpi);
        EXPECT_EQ(p.PW, c.expected.PW) << c.name;
        EXPECT_EQ(p.PH, c.expected.PH) << c.name;
        EXPECT_EQ(p.PX, c.expected.PX) << c.name;
        EXPECT_EQ(p.PY, c.expected.PY) << c.name;
        EXPECT_EQ(p.Turned, c.expected.Turned) << c.name;
    }
}

using ImageFiles = DrawnFiles;

TEST_F(ImageFiles, MarkersPlaceTheImageInInches) {
    const std::string name = "badge_PW=2.5_PH=1.5_PX=0.5_PY=1_.bmp";
    WriteFile(Path(name), MakeBmpAtDpi(8, 8, 0, 0, Solid(kImageRed)));
    auto info = Info({{"file_name", name}, {"file_type", 0}});
    Print(*info);
    const Pages pages = OnlyJob();
    ASSERT_EQ(pages.size(), 1u);
    // 600 dpi: 300, 600, 1800, 1500 dots from the printable corner (150 dots in).
    ExpectBox(*pages[0], {kImageRed, 37.5, 62.5, 162.5, 137.5});
}

// Fitted to the printable area keeping the proportions the resolution
// gives; a file without a resolution is taken as 96 dpi.
TEST_F(ImageFiles, FittedToThePageByItsResolution) {
    struct Case {
        const char* name;
        double dpiX, dpiY;
        int fif;            // -1: the BMP itself
        double height;      // pixels at 50 dpi, the width always fills the area (388)
    } cases[] = {
        {"wide.bmp", 0, 0, -1, 194},               // no resolution: 96 x 96
        {"tall-pixels.bmp", 100, 50, -1, 388},     // twice as high per pixel: square
        {"square-pixels.png", 300, 300, FIF_PNG, 194},
        {"tall-pixels.jpg", 100, 50, FIF_JPEG, 388},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jobs_.clear();
        const std::string bmp = MakeBmpAtDpi(600, 300, c.dpiX, c.dpiY, Solid(kImageBlue));
        if (c.fif < 0)
            WriteFile(Path(c.name), bmp);
        else
            SaveAs(bmp, c.fif, Path(c.name));
        auto info = Info({{"file_name", c.name}, {"file_type", 1}});
        Print(*info);
        const Pages pages = OnlyJob();
        ASSERT_EQ(pages.size(), 1u);
        ExpectBox(*pages[0], {kImageBlue, 12.5, 12.5, 12.5 + 388.2, 12.5 + c.height}, 2);
    }
}

TEST_F(ImageFiles, PoLTurnsTheImageAQuarterCounterClockwise) {
    // Left half red, right half blue.
    const PixelFn halves = [](int x, int) { return x < 100 ? kImageRed : kImageBlue; };
    WriteFile(Path("turned_PO=L.bmp"), MakeBmpAtDpi(200, 100, 0, 0, halves));
    WriteFile(Path("kept_PO=l.bmp"), MakeBmpAtDpi(200, 100, 0, 0, halves));

    auto turned = Info({{"file_name", "turned_PO=L.bmp"}, {"file_type", 0}});
    Print(*turned);
    auto kept = Info({{"file_name", "kept_PO=l.bmp"}, {"file_type", 0}});
    Print(*kept);
    ASSERT_EQ(jobs_.size(), 2u);

    int rl, rt, rr, rb, bl, bt, br, bb;
    const Pages one = Rendered(jobs_[0]);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_TRUE(one[0]->bounds(kImageRed, rl, rt, rr, rb));
    ASSERT_TRUE(one[0]->bounds(kImageBlue, bl, bt, br, bb));
    EXPECT_LT(bb, rt) << "the right half is on top now";
    EXPECT_NEAR(br - bl, rr - rl, 2);
    EXPECT_NEAR(rb - bt, 2 * (rr - rl), 3) << "the turned picture is twice as high as wide";

    const Pages two = Rendered(jobs_[1]);
    ASSERT_EQ(two.size(), 1u);
    ASSERT_TRUE(two[0]->bounds(kImageRed, rl, rt, rr, rb));
    ASSERT_TRUE(two[0]->bounds(kImageBlue, bl, bt, br, bb));
    EXPECT_LT(rr, bl) << "lower-case l: not turned, red stays left";
}

TEST_F(ImageFiles, AFileTheLibraryCannotReadFailsNamingIt) {
    WriteFile(Path("broken.png"), "\x89PNG\r\n\x1a\nthis is not an image");
    auto info = Info({{"file_name", "broken.png"}, {"file_type", 0}});
    EXPECT_EQ(ErrorOf([&] { Print(*info); }), "Could not load the image file broken.png");
    EXPECT_TRUE(jobs_.empty());
}

class TiffFiles : public DrawnFiles {
protected:
    void SetUp() override {
        DrawnFiles::SetUp();
        // 3 x 2 inches red, 2 x 3 inches green, 1 x 1 inch blue, at 100 dpi.
        MakeTiff(Path("three.tif"), {MakeBmpAtDpi(300, 200, 100, 100, Solid(kImageRed)),
                                     MakeBmpAtDpi(200, 300, 100, 100, Solid(kImageGreen)),
                                     MakeBmpAtDpi(100, 100, 100, 100, Solid(kImageBlue))});
    }
    Json Tiff(Json keys) {
        keys["file_name"] = "three.tif";
        keys["file_type"] = 8;
        return keys;
    }
};

// Actual size starts at the sheet's corner; fitting and centring work on the
// printable area as the printer reports it.  Pixels at 50 dpi on A4 (the
// work area is 150 to 4808 x 150 to 6867 dots at 600 dpi).
TEST_F(TiffFiles, PagesRotationSizingAndCentring) {
    struct Case {
        const char* what;
        Json keys;
        std::vector<Box> pages;  // one box per printed page
    } cases[] = {
        {"pages 3 then 1, actual size", {{"range", "3,1"}}, {{kImageBlue, 0, 0, 50, 50}, {kImageRed, 0, 0, 150, 100}}},
        {"automatic rotation turns a wide page", {{"range", "1"}, {"auto_rotate", true}}, {{kImageRed, 0, 0, 100, 150}}},
        {"a rotation code wins over automatic rotation",
         {{"range", "1"}, {"auto_rotate", true}, {"rotation", 2}},
         {{kImageRed, 0, 0, 150, 100}}},
        {"rotation 1 is a quarter turn", {{"range", "1"}, {"rotation", 1}}, {{kImageRed, 0, 0, 100, 150}}},
        {"fit to page, centred across", {{"range", "2"}, {"sizing", 1}}, {{kImageGreen, 9.6, 0, 391.1, 572.25}}},
        {"actual size centred", {{"range", "3"}, {"auto_center", true}}, {{kImageBlue, 181.6, 267.3, 231.6, 317.3}}},
        {"grey", {{"range", "1"}, {"grayscale", true}}, {{0x363636, 0, 0, 150, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        jobs_.clear();
        auto info = Info(Tiff(c.keys));
        Print(*info);
        const Pages pages = OnlyJob();
        ASSERT_EQ(pages.size(), c.pages.size());
        for (size_t i = 0; i < pages.size(); ++i) ExpectBox(*pages[i], c.pages[i]);
        if (c.keys.contains("grayscale")) {
            int l, t, r, b;
            EXPECT_FALSE(pages[0]->bounds(kImageRed, l, t, r, b)) << "no colour left";
        }
    }
}

TEST_F(TiffFiles, ErrorsBeforeAnythingPrints) {
    auto pastEnd = Info(Tiff({{"range", "2-4"}}));
    EXPECT_EQ(ErrorOf([&] { Print(*pastEnd); }), "three.tif: Invalid Page Range");

    WriteFile(Path("fake.tif"), std::string("II*\0 not really a TIFF", 23));
    auto fake = Info({{"file_name", "fake.tif"}, {"file_type", 8}, {"copies", 1}});
    EXPECT_EQ(ErrorOf([&] { Print(*fake); }), "Could not load TIF file.");

    // Asked directly (no range check in between), a page past the end fails
    // naming the page.
    TCUPSPrinter printer;
    printer.SetPrinter(capture_);
    auto direct = Info(Tiff({}));
    auto file = direct->CreateFile(printer);
    EXPECT_EQ(file->PageCount(), 3);
    EXPECT_EQ(ErrorOf([&] { file->PrintPages({"4"}); }), "three.tif: page 4 of the TIFF file cannot be read");
    EXPECT_FALSE(printer.GetPrinting());
    EXPECT_TRUE(jobs_.empty());
}

// Manual duplex of one page: the first pass has no pages and submits
// nothing (no blank sheet); the job is reported once per pass.
TEST_F(TiffFiles, EmptyManualDuplexPassSubmitsNothing) {
    auto info = Info(Tiff({{"range", "2"}, {"manual_duplex", true}}));
    int asked = 0;
    info->OnManualDuplex = [&](const std::string&) { ++asked; };
    Print(*info);
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(jobs_.size(), 2u);
    EXPECT_EQ(jobs_[0], 0) << "nothing was submitted for the empty pass";
    ASSERT_GT(jobs_[1], 0);
    const Pages pages = Rendered(jobs_[1]);
    ASSERT_EQ(pages.size(), 1u);
    ExpectBox(*pages[0], {kImageGreen, 0, 0, 100, 150});
}

}  // namespace
}  // namespace tavrel
