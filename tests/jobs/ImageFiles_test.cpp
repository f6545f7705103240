// Images and multi-page TIFF files printed on the capture queue and rendered
// by ghostscript: placement by name markers, fitting with and without a
// stored resolution, turning, TIFF page selection, rotation, sizing and
// centring, and the errors a page would see.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <random>

#include "jobs/detail/FileImage.h"
#include "support/DrawnFileTestFixture.h"
#include "support/ErrorOf.h"

namespace tavrel {
namespace {

using namespace test;
using freeimage::FIF_JPEG;
using freeimage::FIF_PNG;
using freeimage::FIF_TIFF;

constexpr uint32_t kImageRed = 0xFF0000, kImageGreen = 0x00FF00, kImageBlue = 0x0000FF;

TEST(ImagePlacement, MarkersInTheName) {
    struct Case {
        const char* name;
        TImagePlacement expected;
        int dpi = 300;
    } cases[] = {
        {"badge_PW=2.5_PH=1.5_PX=0.5_PY=1_.png", {750, 450, 150, 300, false}},
        {"PH=1.5_PX=1.png", {0, 0, 300, 0, false}},  // PH= only counts after PW=
        {"PW=2_.png", {600, 0, 0, 0, false}},
        {"PW=1.2.3_PH=1_.png", {360, 300, 0, 0, false}},
        {"PW=x1_PH=1_.png", {0, 0, 0, 0, false}},  // a letter right after: absent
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
        int fif;        // -1: the BMP itself
        double height;  // pixels at 50 dpi, the width always fills the area (388)
    } cases[] = {
        {"wide.bmp", 0, 0, -1, 194},            // no resolution: 96 x 96
        {"tall-pixels.bmp", 100, 50, -1, 388},  // twice as high per pixel: square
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

// The CRC of a PNG chunk (type and data).
uint32_t PngCrc(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

void PutBig(std::string& s, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

// A small real picture whose header is changed to claim width x height.
std::string PngClaiming(const std::string& bmp, uint32_t width, uint32_t height, const std::string& scratch) {
    SaveAs(bmp, FIF_PNG, scratch);
    std::string png = ReadFile(scratch);
    // Signature, then the IHDR chunk: length, type, width, height ..., CRC.
    PutBig(png, 16, width, 4);
    PutBig(png, 20, height, 4);
    PutBig(png, 29, PngCrc(png.substr(12, 17)), 4);
    return png;
}

std::string JpegClaiming(const std::string& bmp, uint32_t width, uint32_t height, const std::string& scratch) {
    SaveAs(bmp, FIF_JPEG, scratch);
    std::string jpeg = ReadFile(scratch);
    const size_t sof = jpeg.find("\xFF\xC0", 2);
    if (sof == std::string::npos) return {};
    PutBig(jpeg, sof + 5, height, 2);
    PutBig(jpeg, sof + 7, width, 2);
    return jpeg;
}

std::string TiffClaiming(const std::string& bmp, uint32_t width, uint32_t height, const std::string& scratch) {
    MakeTiff(scratch, {bmp});
    std::string tif = ReadFile(scratch);
    if (tif.compare(0, 2, "II") != 0) return {};
    auto get = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(tif[at + i]);
        return v;
    };
    const uint32_t ifd = get(4, 4);
    for (uint32_t i = 0, n = get(ifd, 2); i < n; ++i) {
        const size_t entry = ifd + 2 + 12 * i;
        const uint32_t tag = get(entry, 2), type = get(entry + 2, 2);
        if (tag != 256 && tag != 257) continue;
        const uint32_t value = tag == 256 ? width : height;
        for (int b = 0; b < (type == 3 ? 2 : 4); ++b) tif[entry + 8 + b] = static_cast<char>(value >> (8 * b));
    }
    return tif;
}

long PeakKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A header that claims a picture far past the limit is refused before any
// pixel is decoded: at once, and without the gigabytes such a picture needs.
TEST_F(ImageFiles, HugePicturesAreRefusedBeforeTheirPixelsAreDecoded) {
    const std::string bmp = MakeBmpAtDpi(16, 16, 0, 0, Solid(kImageRed));
    struct Case {
        const char* name;
        int fileType;
        std::string bytes;
        const char* expected;
    } cases[] = {
        {"huge.png", 0, PngClaiming(bmp, 30000, 30000, Path("s.png")),
         "Could not load the image file huge.png: its 30000 x 30000 pixels are more than the 100000000 a picture "
         "may have"},
        {"huge.jpg", 0, JpegClaiming(bmp, 30000, 30000, Path("s.jpg")),
         "Could not load the image file huge.jpg: its 30000 x 30000 pixels are more than the 100000000 a picture "
         "may have"},
        {"huge.tif", 0, TiffClaiming(bmp, 60000, 60000, Path("s.tif")),
         "Could not load the image file huge.tif: its 60000 x 60000 pixels are more than the 100000000 a picture "
         "may have"},
        {"pages.tif", 8, TiffClaiming(bmp, 60000, 60000, Path("t.tif")),
         "Could not load the image file pages.tif (page 1): its 60000 x 60000 pixels are more than the 100000000 a "
         "picture may have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty()) << "the library wrote a file this test cannot patch";
        WriteFile(Path(c.name), c.bytes);
        jobs_.clear();
        const std::string title = UniqueTitle("huge-picture");
        auto info = Info({{"file_name", c.name}, {"file_type", c.fileType}, {"doc_name", title}});
        const long peakBefore = PeakKb();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ErrorOf([&] { Print(*info); }), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_LT(PeakKb() - peakBefore, 256 * 1024) << "kB more at the peak";
        EXPECT_TRUE(jobs_.empty());
        EXPECT_EQ(JobsTitled(capture_, title), 0);
    }
}

// A picture printed at its own size (4200 x 3000 pixels on 7 x 5 inches at
// 600 dpi, 37.8 MB decoded) needs at most twice its decoded size at the
// peak: no in-memory BMP, no full copy beside the decoded one, no copy of
// the whole picture while the page is written.  Each test runs in a process
// of its own, so the process's peak is this print's.
TEST_F(ImageFiles, APictureNeedsAtMostTwiceItsDecodedSize) {
    constexpr int kW = 4200, kH = 3000;
    {
        TFreeBitmap picture;
        ASSERT_TRUE(picture.Allocate(freeimage::FIT_BITMAP, kW, kH, 24));
        for (int y = 0; y < kH; ++y) {
            uint8_t* row = picture.ScanLine(y);
            for (int x = 0; x < kW; ++x) {
                row[3 * x] = static_cast<uint8_t>(x * 255 / kW);
                row[3 * x + 1] = static_cast<uint8_t>(y * 255 / kH);
                row[3 * x + 2] = static_cast<uint8_t>((x ^ y) & 0xFF);
            }
        }
        ASSERT_TRUE(picture.Save(FIF_PNG, Path("large_PW=7_PH=5_.png")));
    }
    const long decodedKb = long{kW} * kH * 3 / 1024;
    auto info = Info({{"file_name", "large_PW=7_PH=5_.png"}, {"file_type", 0}});
    const long peakBefore = PeakKb();
    Print(*info);
    if (test::kMemoryFiguresHold) {
        EXPECT_LT(PeakKb() - peakBefore, 2 * decodedKb) << "kB more at the peak, the decoded picture is " << decodedKb;
    }
    ASSERT_EQ(jobs_.size(), 1u);
    EXPECT_GT(jobs_[0], 0);
}

// 16 bits a channel print as their high bytes: grey stays grey, colours stay
// themselves, in PNG and TIFF, as an image and as TIFF pages.
TEST_F(ImageFiles, SixteenBitPicturesKeepTheirColours) {
    constexpr uint16_t kGrey = 40000, kR = 50000, kG = 20000, kB = 10000;
    TFreeBitmap grey, rgb;
    ASSERT_TRUE(grey.Allocate(freeimage::FIT_UINT16, 96, 96, 16));
    ASSERT_TRUE(rgb.Allocate(freeimage::FIT_RGB16, 96, 96, 48));
    for (int y = 0; y < 96; ++y) {
        auto* g = reinterpret_cast<uint16_t*>(grey.ScanLine(y));
        auto* c = reinterpret_cast<uint16_t*>(rgb.ScanLine(y));
        for (int x = 0; x < 96; ++x) {
            g[x] = kGrey;
            c[3 * x] = kR, c[3 * x + 1] = kG, c[3 * x + 2] = kB;
        }
    }
    const uint32_t greyColour = 0x9C9C9C, rgbColour = 0xC34E27;  // the high bytes
    struct Case {
        const char* name;
        const TFreeBitmap& picture;
        int fif;
        int fileType;
        uint32_t colour;
        int x, y;  // a pixel inside the printed picture at 50 dpi
    } cases[] = {
        {"grey16_PW=1_PH=1_.png", grey, FIF_PNG, 0, greyColour, 37, 37},
        {"grey16_PW=1_PH=1_.tif", grey, FIF_TIFF, 0, greyColour, 37, 37},
        {"rgb48_PW=1_PH=1_.png", rgb, FIF_PNG, 0, rgbColour, 37, 37},
        {"rgb48_PW=1_PH=1_.tif", rgb, FIF_TIFF, 0, rgbColour, 37, 37},
        // Actual size, 96 pixels at 96 dpi from the sheet's corner.
        {"grey16-pages.tif", grey, FIF_TIFF, 8, greyColour, 25, 25},
        {"rgb48-pages.tif", rgb, FIF_TIFF, 8, rgbColour, 25, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.picture.Save(c.fif, Path(c.name)));
        jobs_.clear();
        auto info = Info({{"file_name", c.name}, {"file_type", c.fileType}});
        Print(*info);
        const Pages pages = OnlyJob();
        ASSERT_EQ(pages.size(), 1u);
        const uint32_t got = pages[0]->at(c.x, c.y);
        for (int shift : {16, 8, 0})
            EXPECT_NEAR(int(got >> shift & 0xFF), int(c.colour >> shift & 0xFF), 3) << std::hex << got;
    }
}

// A JPEG photo reaches the printer as the file's own data: the document is
// about as large as the photo, not as its decoded pixels, and the photo
// prints where and as it should.
TEST_F(ImageFiles, JpegPhotosTravelAsTheyAre) {
    std::mt19937 noise(7);
    // Grain in green and blue only: nothing on the right comes near the red.
    const PixelFn photo = [&](int x, int) { return x < 400 ? kImageRed : noise() & 0x00FFFF; };
    const std::string name = "photo_PW=4_PH=3_.jpg";
    SaveAs(MakeBmpAtDpi(800, 600, 0, 0, photo), FIF_JPEG, Path(name));
    const size_t jpegSize = ReadFile(Path(name)).size();
    auto info = Info({{"file_name", name}, {"file_type", 0}});
    Print(*info);
    const Pages pages = OnlyJob();
    ASSERT_EQ(pages.size(), 1u);
    // Left half red: 2 x 3 inches from the printable corner.
    ExpectBox(*pages[0], {kImageRed, 12.5, 12.5, 112.5, 162.5}, 2);
    std::string data;
    ASSERT_TRUE(WaitForCapture(jobs_[0], data));
    EXPECT_LT(data.size(), jpegSize * 3 / 2 + 64 * 1024) << "the photo's " << jpegSize << " bytes were decoded";
    EXPECT_NE(data.find("/DCTDecode"), std::string::npos);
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
        {"automatic rotation turns a wide page",
         {{"range", "1"}, {"auto_rotate", true}},
         {{kImageRed, 0, 0, 100, 150}}},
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
    // naming the page, and the begun document is dropped: no blank sheet.
    TCUPSPrinter printer;
    printer.SetPrinter(capture_);
    printer.Title = UniqueTitle("failed-tiff");
    auto direct = Info(Tiff({}));
    auto file = direct->CreateFile(printer);
    EXPECT_EQ(file->PageCount(), 3);
    EXPECT_EQ(ErrorOf([&] { file->PrintPages({"4"}); }), "three.tif: page 4 of the TIFF file cannot be read");
    EXPECT_FALSE(printer.GetPrinting());
    EXPECT_TRUE(jobs_.empty());
    EXPECT_EQ(JobsTitled(capture_, printer.Title), 0) << "a blank sheet was sent";

    // A page that fails after others were drawn still sends those.
    printer.Title = UniqueTitle("half-failed-tiff");
    EXPECT_EQ(ErrorOf([&] { file->PrintPages({"3", "4"}); }), "three.tif: page 4 of the TIFF file cannot be read");
    EXPECT_EQ(JobsTitled(capture_, printer.Title), 1);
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
