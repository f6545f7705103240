/*
 * Draws small pages as PNM bytes, converts them to JPEG, PNG, TIFF or PDF, and reads the results
 * back to check sizes, depths and samples. Image output is decoded through FreeImage, while PDF
 * output is written to a temporary directory and examined with the pdfinfo, pdftoppm and pdfimages
 * programs. The later tests start from a parsed scan job instead of plain arguments, which ties
 * the job's numeric codes to formats, dithering and JPEG quality. Bitmaps are stored bottom row
 * first and PNM pages top row first, so the pixel checks depend on which of the two they read.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <string>
#include <vector>

#include "core/AppIdentity.h"
#include "core/CommonUtils.h"
#include "core/JsonText.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/detail/ImageUtils.h"
#include "support/ChildProcess.h"
#include "support/TestScanImages.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace freeimage;
using test::Decode;
using test::MakePnm;

// Neighbours differ by 7 across and 3 down, so swapped axes or shifted rows change the samples;
// the remainder keeps them within 8 bits.
auto Gradient = [](int x, int y) { return (x * 7 + y * 3) % 256; };

std::vector<uint8_t> Grey(int w, int h) { return MakePnm('5', w, h, 255, Gradient); }
std::vector<uint8_t> Colour(int w, int h) { return MakePnm('6', w, h, 255, Gradient); }
// A chequerboard of 4 x 4 squares: pixels 0 to 3 of the top row are 0, pixels 4 to 7 are 1.
std::vector<uint8_t> Bits1(int w, int h) {
    return MakePnm('4', w, h, 1, [](int x, int y) { return (x / 4 + y / 4) % 2; });
}
// A step of 700 is 2 * 256 + 188, so both bytes of a sample vary and a wrong byte order would
// show.
std::vector<uint8_t> Grey16(int w, int h) {
    return MakePnm('5', w, h, 65535, [](int x, int y) { return (x * 700 + y * 300) % 65536; });
}

// The grey level of a pixel of an 8-bit page, (0, 0) at the top left.
int GreyAt(const TFreeBitmap& b, unsigned x, unsigned y) {
    // The bottom row is stored first: in a page 100 high, y = 5 is stored row 94. Rows are Pitch
    // bytes apart, not Width, because they are padded to a multiple of 4 bytes.
    return b.Bits()[static_cast<size_t>(b.Height() - 1 - y) * b.Pitch() + x];
}

TEST(ScanConversion, FormatsDepthsAndSizes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> page;
        FREE_IMAGE_FORMAT fif;
        int dither;
        // The depth expected after decoding the output, not the depth of the page.
        unsigned bpp;
    };
    const std::vector<Case> cases = {
        {"grey to JPEG", Grey(30, 20), FIF_JPEG, kNoDither, 8},
        {"colour to JPEG", Colour(30, 20), FIF_JPEG, kNoDither, 24},
        {"colour to PNG", Colour(30, 20), FIF_PNG, kNoDither, 24},
        {"colour to TIFF", Colour(30, 20), FIF_TIFF, kNoDither, 24},
        // JPEG has no 1-bit or 16-bit form: such pages become 8-bit grey.
        {"1-bit to JPEG", Bits1(30, 20), FIF_JPEG, kNoDither, 8},
        {"16-bit to JPEG", Grey16(30, 20), FIF_JPEG, kNoDither, 8},
        {"16-bit to PNG keeps 16 bits", Grey16(30, 20), FIF_PNG, kNoDither, 16},
        {"1-bit to PNG", Bits1(30, 20), FIF_PNG, kNoDither, 1},
        {"threshold", Grey(30, 20), FIF_PNG, 0, 1},
        {"Floyd-Steinberg", Grey(30, 20), FIF_PNG, 1, 1},
        {"Bayer 16x16", Colour(30, 20), FIF_TIFF, 7, 1},
        {"16-bit thresholded", Grey16(30, 20), FIF_PNG, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 128 is the threshold level and the 0 after it the rotation. With no turn, 30 x 20 must
        // come back in each case, and unequal sides reveal swapped dimensions.
        TImageBytes out = ConvertImage(c.page.data(), c.page.size(), c.fif, c.dither, 128, 0, 0);
        test::TDecoded d = Decode(out);
        EXPECT_EQ(d.format, c.fif);
        EXPECT_EQ(d.width, 30u);
        EXPECT_EQ(d.height, 20u);
        EXPECT_EQ(d.bpp, c.bpp);
    }
}

TEST(ScanConversion, PageDecodingMatchesTheLibrarysReader) {
    // The scanner's pages are decoded by hand for speed; the library's own
    // PNM reader is the reference (samples, row order, palette sense).
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> pages = {
        {"P4", Bits1(13, 7)},
        {"P5", Grey(13, 7)},
        {"P6", MakePnm('6', 13, 7, 255, [](int x, int y) { return x * 17 + y; })},
        {"P5 16-bit", Grey16(13, 7)},
        {"P6 16-bit", MakePnm('6', 13, 7, 65535, [](int x, int y) { return x * 4000 + y * 7; })},
    };
    for (const auto& [name, pnm] : pages) {
        SCOPED_TRACE(name);
        TFreeBitmap ours = DecodeScannedImage(pnm.data(), pnm.size());
        TFreeBitmap reference;
        ASSERT_TRUE(reference.LoadFromBytes(pnm.data(), pnm.size()));
        ASSERT_EQ(ours.Width(), reference.Width());
        ASSERT_EQ(ours.Height(), reference.Height());
        ASSERT_EQ(ours.Bpp(), reference.Bpp());
        ASSERT_EQ(ours.ImageType(), reference.ImageType());
        // Pixels of up to 8 bits are palette indexes: two bitmaps can hold opposite indexes with
        // opposite palettes and still show the same page. Converting both to grey makes the bytes
        // comparable.
        if (ours.Bpp() <= 8) {
            // Compare what the pixels mean, palettes included.
            ASSERT_TRUE(ours.ConvertToGreyscale());
            ASSERT_TRUE(reference.ConvertToGreyscale());
        }
        // Computed after the conversion, which makes a 1-bit page 8-bit: 13 pixels are then 13
        // bytes, not 2. The padding after them is left out of the comparison, and each bitmap is
        // stepped by its own pitch.
        const size_t row = (static_cast<size_t>(ours.Width()) * ours.Bpp() + 7) / 8;
        for (unsigned y = 0; y < ours.Height(); ++y)
            EXPECT_EQ(std::memcmp(ours.Bits() + y * ours.Pitch(), reference.Bits() + y * reference.Pitch(), row), 0)
                << "row " << y;
    }
}

TEST(ScanConversion, FailuresGiveEmptyBytes) {
    const std::string junk = "not an image at all";
    auto page = Grey(10, 10);
    EXPECT_TRUE(
        ConvertImage(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), FIF_PNG, kNoDither, 0, 0, 0).empty());
    EXPECT_TRUE(ConvertImage(nullptr, 0, FIF_PNG, kNoDither, 0, 0, 0).empty());
    // Dither codes the library does not know are refused, never passed on.
    EXPECT_TRUE(ConvertImage(page.data(), page.size(), FIF_PNG, 8, 128, 0, 0).empty());
    // With no pages there is no document at all, rather than one with zero pages.
    std::vector<TFreeBitmap> none;
    EXPECT_TRUE(ImagesToTiff(none, FIF_TIFF, kNoDither, 0, 0, 0).empty());
    EXPECT_TRUE(ImagesToPdf(none, 300, 0, "x").empty());
    try {
        // Unlike ConvertImage, this function reports a failure by throwing.
        ConvertPnmToPng(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
        FAIL() << "no exception";
    } catch (const EScanConversion& e) {
        // rfind with position 0 matches only at the very start, so the detail after the prefix is
        // free to vary.
        EXPECT_EQ(std::string(e.what()).rfind("Could not convert scanned image to the specified output format: ", 0),
                  0u);
    }
}

TEST(ScanConversion, ThresholdLevelDecides) {
    // A page whose left half is grey 100 and right half grey 200.
    auto page = MakePnm('5', 20, 4, 255, [](int x, int) { return x < 10 ? 100 : 200; });
    // The levels lie below, between and above the two greys: 50 turns both halves white, 150 only
    // the half of grey 200, and 250 neither.
    for (int level : {50, 150, 250}) {
        // Decoded again for each level, because the bitmap is moved into ConvertBitmap.
        TFreeBitmap b = DecodeScannedImage(page.data(), page.size());
        TImageBytes out = ConvertBitmap(std::move(b), FIF_PNG, 0, static_cast<uint8_t>(level), 0, 0);
        TFreeBitmap back = DecodeScannedImage(out.data(), out.size());
        ASSERT_EQ(back.Bpp(), 1u);
        // A 1-bit row packs eight pixels into a byte, while GreyAt reads one byte per pixel.
        ASSERT_TRUE(back.ConvertToGreyscale());
        EXPECT_EQ(GreyAt(back, 2, 1), level <= 100 ? 255 : 0) << level;
        EXPECT_EQ(GreyAt(back, 15, 1), level <= 200 ? 255 : 0) << level;
    }
}

TEST(ScanConversion, RotationTurnsClockwiseForTheStoredAngle) {
    // 100 x 200, a black block at the top left.
    auto page = MakePnm('5', 100, 200, 255, [](int x, int y) { return x < 10 && y < 10 ? 0 : 255; });
    // The page asked for 90 degrees clockwise: stored as 270.
    TClientScanJobParser job(Json{{"scanner_name", "s"}, {"resolution", 100}, {"rot_angle", 90}});
    // 270 degrees counter-clockwise is the same turn as 90 clockwise.
    ASSERT_EQ(job.RotAngle(), 270);
    TImageBytes out = ConvertImage(page.data(), page.size(), FIF_PNG, kNoDither, 0, job.RotAngle(), 0);
    TFreeBitmap b = DecodeScannedImage(out.data(), out.size());
    ASSERT_EQ(b.Width(), 200u);
    ASSERT_EQ(b.Height(), 100u);
    // Turned clockwise, a pixel (x, y) of the 100 x 200 page lands at (199 - y, x), so (195, 5)
    // comes from (5, 4), inside the black block. A turn the other way would put the block at the
    // bottom left.
    EXPECT_EQ(GreyAt(b, 195, 5), 0);  // now at the top right
    EXPECT_EQ(GreyAt(b, 5, 5), 255);

    // 1-bit pages turn by other angles too (through 8-bit grey).
    auto bits = Bits1(40, 40);
    test::TDecoded d = Decode(ConvertImage(bits.data(), bits.size(), FIF_PNG, kNoDither, 0, 45, 0));
    EXPECT_EQ(d.format, FIF_PNG);
    // A square of 40 turned by 45 degrees spans about 40 * 1.41 = 57 pixels. Only growth is
    // checked, not the exact rounding.
    EXPECT_GT(d.width, 40u);
}

TEST(ScanConversion, MultiPageTiffKeepsOrderAndLeavesNoFile) {
    test::TempDir tmp;
    // Temporary files that honour TMPDIR land in this empty directory, where the count at the end
    // would find them.
    test::ScopedEnv env("TMPDIR", tmp.path().c_str());
    std::vector<TFreeBitmap> pages;
    // Each page has its own width, so the width alone tells its place in the document.
    for (int w : {11, 22, 33}) {
        auto pnm = Colour(w, 10);
        pages.push_back(DecodeScannedImage(pnm.data(), pnm.size()));
    }
    TImageBytes tiff = ImagesToTiff(pages, FIF_TIFF, kNoDither, 0, 0, 0);
    ASSERT_FALSE(tiff.empty());
    // The call uses up the pages: the caller's vector is left empty.
    EXPECT_TRUE(pages.empty());
    // The document reads its pages from this stream when they are locked, so the stream has to
    // outlive it. Declared first, it is destroyed last.
    TFreeMemoryIO io(tiff.data(), tiff.size());
    TFreeMultiBitmap doc;
    ASSERT_TRUE(doc.LoadFromMemory(io));
    ASSERT_EQ(doc.PageCount(), 3);
    for (int i = 0; i < 3; ++i) {
        FIBITMAP* p = doc.LockPage(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(FreeImage_GetWidth(p), 11u * (i + 1));
        // A locked page belongs to the document and goes back through UnlockPage; false says that
        // it was not changed.
        doc.UnlockPage(p, false);
    }
    DIR* d = opendir(tmp.path().c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++entries;
    closedir(d);
    EXPECT_EQ(entries, 0);
}

TEST(ScanConversion, PdfPageSizes) {
    struct Case {
        // The page in pixels; pw and ph below are the expected sides in points, 72 to the inch.
        unsigned w, h;
        int dpi;
        double pw, ph;
    };
    const Case cases[] = {
        {2550, 3300, 300, 612, 792},                     // US letter, portrait
        {3300, 2550, 300, 792, 612},                     // landscape
        {100, 100, 96, 75, 75},      {5, 5, 600, 3, 3},  // clamped to the smallest page
        {30000, 10, 10, 14400, 72},                      // clamped to the largest
        {150, 150, 144, 75, 75},                         // 75 exactly
        {1, 1, 144, 3, 3},
    };
    for (const Case& c : cases) {
        // Each side is pixels * 72 / dpi, rounded to a whole point and held within 3 to 14400:
        // 2550 at 300 dpi gives 612, 5 at 600 gives 0.6 and so 3, and 30000 at 10 gives 216000 and
        // so 14400. Whole results can be compared exactly as doubles.
        TPdfPageSize s = PdfPageSize(c.w, c.h, c.dpi);
        EXPECT_EQ(s.width, c.pw) << c.w << "x" << c.h << "@" << c.dpi;
        EXPECT_EQ(s.height, c.ph) << c.w << "x" << c.h << "@" << c.dpi;
    }
    // Halves go to the even neighbour: 1 px at 144 dpi is 0.5 pt; 3 px at 48 dpi is 4.5.
    EXPECT_EQ(PdfPageSize(3, 5, 48).width, 4);
    EXPECT_EQ(PdfPageSize(5, 5, 48).width, 8);  // 7.5 -> 8
}

TEST(ScanConversion, DefaultPdfTitle) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024. The one-digit
    // parts show the padding with zeros.
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    EXPECT_EQ(DefaultPdfTitle(t), "Scan-2024-03-05-07-08-09");
}

// pdfinfo's "Name: value" lines.
std::string PdfInfoField(const std::string& info, const std::string& name) {
    // The newline ties the name to the start of a line, so it cannot match inside another field or
    // a value. The very first line has none before it and is tried separately.
    auto at = info.find("\n" + name + ":");
    if (at == std::string::npos) at = info.rfind(name + ":", 0) == 0 ? 0 : std::string::npos;
    if (at == std::string::npos) return "";
    // Takes the first colon after the name; later ones, as in a time of day, stay in the value.
    at = info.find(':', at) + 1;
    while (info[at] == ' ') ++at;
    // On a last line without a newline, find gives npos and substr stops at the end of the text.
    return info.substr(at, info.find('\n', at) - at);
}

std::string PdfInfo(const std::vector<uint8_t>& pdf, const test::TempDir& dir, const std::string& extra = "") {
    std::string path = dir / "out.pdf";
    test::WriteFile(path, std::string(pdf.begin(), pdf.end()));
    std::vector<std::string> argv = {"/usr/bin/pdfinfo"};
    // The content of extra is not used: any text asks for pages 1 to 9, which makes pdfinfo print
    // a size line for each page instead of a single "Page size".
    if (!extra.empty()) argv.insert(argv.end(), {"-f", "1", "-l", "9"});
    argv.push_back(path);
    auto r = test::RunToEnd(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return "\n" + r.out;
}

TEST(ScanConversion, PdfDocumentPagesAndInformation) {
    test::TempDir dir;
    std::vector<TFreeBitmap> pages;
    // One page of each depth, 24, 8, 1 and 16 bits, shares the document.
    for (auto pnm : {Colour(300, 600), Grey(600, 300), Bits1(150, 150), Grey16(60, 60)})
        pages.push_back(DecodeScannedImage(pnm.data(), pnm.size()));
    TImageBytes pdf = ImagesToPdf(pages, 150, 0, "Quarterly scan");
    std::string info = PdfInfo(pdf, dir, "pages");
    EXPECT_EQ(PdfInfoField(info, "Pages"), "4");
    EXPECT_EQ(PdfInfoField(info, "Title"), "Quarterly scan");
    EXPECT_EQ(PdfInfoField(info, "Creator"), ProductName());
    EXPECT_EQ(PdfInfoField(info, "Author"), AppIdentity().CompanyName);
    EXPECT_EQ(PdfInfoField(info, "Producer"), ProductName() + " " + GetAppVersion());
    EXPECT_NE(PdfInfoField(info, "CreationDate"), "");
    // At 150 dpi, 300 x 600 pixels are 300 * 72 / 150 = 144 by 288 points. pdfinfo pads the page
    // number, hence the spaces in the name.
    EXPECT_EQ(PdfInfoField(info, "Page    1 size"), "144 x 288 pts");
    EXPECT_EQ(PdfInfoField(info, "Page    2 size"), "288 x 144 pts");
    EXPECT_EQ(PdfInfoField(info, "Page    3 size"), "72 x 72 pts");
    EXPECT_EQ(PdfInfoField(info, "Page    4 size"), "29 x 29 pts");  // 28.8 rounded

    // One page with no title: named after the time, turned by the rotation.
    auto pnm = Grey(300, 150);
    std::string one = PdfInfo(ImageToPdf(DecodeScannedImage(pnm.data(), pnm.size()), 300, 270, ""), dir);
    EXPECT_EQ(PdfInfoField(one, "Title").rfind("Scan-", 0), 0u) << one;
    // 300 x 150 pixels at 300 dpi are 72 x 36 points; the quarter turn swaps the sides.
    EXPECT_EQ(PdfInfoField(one, "Page size"), "36 x 72 pts");
}

TEST(ScanConversion, PdfKeepsColoursAndRowOrder) {
    // Red on the top row, blue below: rendered back, both stay where they were.
    std::string pnm = "P6\n4 4\n255\n";
    // The explicit length of 3 is needed because the samples contain zero bytes, at which a plain
    // C string would end.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) pnm += y < 2 ? std::string("\xff\x00\x00", 3) : std::string("\x00\x00\xff", 3);
    // At 72 dpi a pixel is one point, so rendering at 72 dpi gives the same 4 x 4 pixels back
    // without scaling.
    TImageBytes pdf = ImageToPdf(DecodeScannedImage(reinterpret_cast<const uint8_t*>(pnm.data()), pnm.size()), 72, 0,
                                 "t");
    test::TempDir dir;
    test::WriteFile(dir / "c.pdf", std::string(pdf.begin(), pdf.end()));
    auto r = test::RunToEnd({"/usr/bin/pdftoppm", "-r", "72", "-singlefile", dir / "c.pdf", dir / "c"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string ppm = test::ReadFile(dir / "c.ppm");
    ASSERT_EQ(ppm.rfind("P6\n4 4\n255\n", 0), 0u);
    // The samples are the last 4 * 4 * 3 = 48 bytes, whatever header comes before them. Offset 0
    // is the top left pixel, offset 45 the bottom right.
    const std::string px = ppm.substr(ppm.size() - 48);
    EXPECT_EQ(px.substr(0, 3), std::string("\xff\x00\x00", 3));
    EXPECT_EQ(px.substr(45, 3), std::string("\x00\x00\xff", 3));
}

// A page large enough to be deflated in several bands at once: the image
// the PDF holds is the page's samples, every row in place.
TEST(ScanConversion, PdfImageHoldsThePageSamples) {
    // The product wraps as unsigned arithmetic, and the shift by 9 leaves at most 23 bits, so the
    // cast to int stays positive and the remainder lies in 0 to 255.
    auto noise = [](int x, int y) { return static_cast<int>(((x * 2654435761u) ^ (y * 40503u)) >> 9) % 256; };
    test::TempDir dir;
    for (char kind : {'6'}) {
        // A row of 1001 pixels has 3003 bytes and is padded to 3004 in the bitmap; the extra byte
        // must not reach the PDF.
        const std::vector<uint8_t> pnm = MakePnm(kind, 1001, 1500, 255, noise);
        std::vector<TFreeBitmap> pages;
        pages.push_back(DecodeScannedImage(pnm.data(), pnm.size()));
        pages.push_back(DecodeScannedImage(pnm.data(), pnm.size()));
        TImageBytes pdf = ImagesToPdf(pages, 300, 0, "t");
        test::WriteFile(dir / "s.pdf", std::string(pdf.begin(), pdf.end()));
        // Extracts only the second page, so the image read back is one that follows another in the
        // file.
        auto r = test::RunToEnd({"/usr/bin/pdfimages", "-f", "2", "-l", "2", dir / "s.pdf", dir / "img"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string image = test::ReadFile(dir / "img-000.ppm");
        // Counted back from the end of the page, which skips its header: 1001 * 1500 * 3 = 4504500
        // bytes.
        const std::string samples(pnm.end() - static_cast<long>(1001 * 1500 * (kind == '6' ? 3 : 1)), pnm.end());
        ASSERT_GE(image.size(), samples.size());
        // Only the tails are compared, since the two headers may differ. Comparing to a bool keeps
        // megabytes of samples out of a failure message.
        EXPECT_TRUE(image.compare(image.size() - samples.size(), samples.size(), samples) == 0);
    }
}

TEST(ScanConversion, JobTablesPickFormatsAndDithering) {
    auto grey = Grey(40, 30);
    struct Case {
        Json data;
        FREE_IMAGE_FORMAT fif;
        unsigned bpp;
    };
    const Json base = {{"scanner_name", "s"}, {"resolution", 96}};
    auto with = [&](Json extra) {
        Json j = base;
        j.update(extra);
        return j;
    };
    // Format 0 or a negative one gives JPEG, 1 PNG and 2 TIFF. The page is always 8-bit grey, so 1
    // bit appears only where pixel mode 2 meets a format other than JPEG and a dither that is not
    // negative.
    const std::vector<Case> cases = {
        {with({{"pixel_mode", 2}, {"output_image_format", 1}}), FIF_PNG, 1},  // thresholded at 128
        {with({{"pixel_mode", 2}, {"output_image_format", 2}, {"dither", 1}}), FIF_TIFF, 1},
        {with({{"pixel_mode", 2}, {"output_image_format", 0}}), FIF_JPEG, 8},   // JPEG never dithered
        {with({{"pixel_mode", 0}, {"output_image_format", 1}}), FIF_PNG, 8},    // grey never thresholded
        {with({{"pixel_mode", 0}, {"output_image_format", -1}}), FIF_JPEG, 8},  // negative: JPEG
        {with({{"pixel_mode", 2}, {"output_image_format", 2}, {"dither", -1}}), FIF_TIFF, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JsonText(c.data));
        TClientScanJobParser job(c.data);
        test::TDecoded d = Decode(ConvertSinglePage(job, grey.data(), grey.size()));
        EXPECT_EQ(d.format, c.fif);
        EXPECT_EQ(d.bpp, c.bpp);

        // Feeder pages: JPEG and PNG one image per page, TIFF one document.
        std::vector<TFreeBitmap> pages;
        for (int i = 0; i < 3; ++i) pages.push_back(DecodeScannedImage(grey.data(), grey.size()));
        std::vector<TImageBytes> out = ConvertPages(job, pages);
        // Must stop the test on a wrong count, because back() on an empty vector is undefined.
        ASSERT_EQ(out.size(), c.fif == FIF_TIFF ? 1u : 3u);
        EXPECT_EQ(Decode(out.back()).format, c.fif);
        EXPECT_EQ(Decode(out.back()).bpp, c.bpp);
    }
}

// A single page's JPEG has the library's own quality, whatever the job
// asks; a feeder page is encoded at the job's quality and then again at the
// library's, so a low quality shows in its pixels.
TEST(ScanConversion, JpegQualities) {
    const auto colour = Colour(200, 200);
    auto job = [](int quality, bool feeder) {
        return TClientScanJobParser({{"scanner_name", "s"},
                                     {"resolution", 96},
                                     {"jpg_compression_quality", quality},
                                     {"enable_feeder", feeder}});
    };
    const TImageBytes single10 = ConvertSinglePage(job(10, false), colour.data(), colour.size());
    const TImageBytes single100 = ConvertSinglePage(job(100, false), colour.data(), colour.size());
    EXPECT_EQ(single10, single100);
    TFreeBitmap original = DecodeScannedImage(colour.data(), colour.size());
    // The resolution is written into the JPEG header, so without the job's 96 dpi the bytes below
    // could not be equal.
    original.SetDpi(96);
    // Flag 0 selects the library's default quality.
    EXPECT_EQ(single100, original.SaveToBytes(FIF_JPEG, 0));

    // Mean distance of a JPEG's samples from the original's.
    auto error = [&](const TImageBytes& jpeg) {
        TFreeBitmap b;
        // EXPECT and not ASSERT: ASSERT returns without a value, which a lambda returning a number
        // does not allow.
        EXPECT_TRUE(b.LoadFromBytes(jpeg.data(), jpeg.size()));
        double sum = 0;
        for (unsigned y = 0; y < b.Height(); ++y)
            for (unsigned x = 0; x < b.Width() * 3; ++x)
                sum += std::abs(b.ScanLine(static_cast<int>(y))[x] - original.ScanLine(static_cast<int>(y))[x]);
        // The mean over all samples, three to a pixel, in grey levels from 0 to 255.
        return sum / (b.Width() * 3.0 * b.Height());
    };
    auto feederPage = [&](int quality) {
        std::vector<TFreeBitmap> pages;
        pages.push_back(DecodeScannedImage(colour.data(), colour.size()));
        std::vector<TImageBytes> out = ConvertPages(job(quality, true), pages);
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? TImageBytes{} : out[0];
    };
    const TImageBytes feeder10 = feederPage(10), feeder100 = feederPage(100);
    EXPECT_NE(feeder10, feeder100);
    EXPECT_GT(error(feeder10), 2 * error(feeder100));
    // Quality 100 loses very little in the first encoding, so what remains is nearly all the loss
    // of the second, the same as for a single page.
    EXPECT_NEAR(error(feeder100), error(single100), 1.0);  // re-encoded at the library's quality

    EXPECT_EQ(JpegQualityFlags(0x100 + 80), 80);  // low 8 bits
    // Raised to 1, because as a flag 0 would mean the library's default rather than the lowest
    // quality. At the other end, 255 is brought down to 100.
    EXPECT_EQ(JpegQualityFlags(0), 1);
    EXPECT_EQ(JpegQualityFlags(255), 100);
}

}  // namespace
}  // namespace tavrel
