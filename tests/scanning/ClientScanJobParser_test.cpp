/*
 * Builds TClientScanJobParser from JSON scan requests and checks what the constructor refuses and
 * what it stores. Failure turns each construction into text, so one table can hold accepted and
 * refused requests side by side. The second test reads values back through the getters: defaults
 * for keys left out or of the wrong type, numbers cut or kept whole, and the converted rotation
 * angle.
 */
#include <gtest/gtest.h>

#include "scanning/ClientScanJobParser.h"

namespace tavrel {
namespace {

// Gives an empty string when construction succeeds and the message when it throws
// EScanJobParameters. An exception of another type is not caught here and fails the test.
std::string Failure(const Json& data) {
    try {
        TClientScanJobParser p(data);
        return "";
    } catch (const EScanJobParameters& e) {
        return e.what();
    }
}

TEST(ClientScanJobParser, ChecksInReadingOrder) {
    const Json ok = {{"scanner_name", "test:0"}, {"resolution", 300}};
    // Works on a copy, so one case's keys never leak into the next; update also replaces keys that
    // ok already has, as the case with resolution -5 needs.
    auto with = [&](Json extra) {
        Json j = ok;
        j.update(extra);
        return j;
    };
    struct Case {
        Json data;
        std::string error;
    };
    // 4294967596 is 2^32 + 300: cut to 32 bits it would pass as 300, so the range has to be
    // checked before narrowing. The empty object lacks both scanner keys and reports the name,
    // which is checked first.
    const std::vector<Case> cases = {
        {Json::object(), "Scanner name is required"},
        {Json::array(), "Scanner name is required"},
        {{{"scanner_name", "test:0"}}, "Resolution is required"},
        {{{"scanner_name", "test:0"}, {"resolution", "300"}}, "Resolution is required"},  // text counts as missing
        {{{"scanner_name", "test:0"}, {"resolution", 300.5}}, "Resolution is required"},
        {{{"scanner_name", "test:0"}, {"resolution", 4294967596LL}}, "Resolution is required"},  // beyond 32 bits
        {{{"scanner_name", 7}, {"resolution", 300}}, "Scanner name is required"},
        {with({{"pixel_mode", 3}}), "Invalid pixel mode"},
        {with({{"pixel_mode", -1}}), ""},
        {with({{"output_image_format", 4}}), "Invalid output image format"},
        {with({{"output_image_format", -1}}), ""},
        {with({{"resolution", -5}}), ""},
        {with({{"pixel_mode", 2}, {"dither", 8}}), "Invalid dither"},
        {with({{"pixel_mode", 2}, {"dither", 7}}), ""},
        {with({{"pixel_mode", 1}, {"dither", 8}}), ""},  // only black-and-white pages are dithered
        {{{"use_video_device", true}}, "Video device name is required"},
        // A video scan does not need the scanner keys.
        {{{"use_video_device", true}, {"video_device_name", "cam"}}, ""},
        {{{"use_video_device", "yes"}, {"video_device_name", "cam"}}, "Scanner name is required"},
    };
    for (const Case& c : cases) EXPECT_EQ(Failure(c.data), c.error) << c.data.dump();
}

TEST(ClientScanJobParser, DefaultsAndStoredValues) {
    TClientScanJobParser d({{"scanner_name", "test:0"}, {"resolution", 150}, {"feeder_count", "3"}});
    EXPECT_EQ(d.ScannerName(), "test:0");
    EXPECT_EQ(d.Resolution(), 150);
    EXPECT_EQ(d.PixelColorMode(), pmColor);
    EXPECT_EQ(d.ImageFormat(), ifJPG);
    // The request holds the text "3", which is neither converted nor refused: the default stays.
    EXPECT_EQ(d.FeederCount(), 1);
    EXPECT_EQ(d.JpgCompressionQuality(), 100);
    EXPECT_EQ(d.Threshold(), 128);
    EXPECT_EQ(d.Dither(), 0);
    EXPECT_TRUE(d.ShowProgressUI());
    EXPECT_FALSE(d.ShowUI());
    EXPECT_FALSE(d.EnableFeeder());
    EXPECT_FALSE(d.EnableDuplex());
    EXPECT_EQ(d.RotAngle(), 0);
    EXPECT_EQ(d.PdfTitle(), "");

    TClientScanJobParser v({{"scanner_name", "s"},
                            {"resolution", 1},
                            {"threshold", 300},
                            {"enable_feeder", true},
                            {"feeder_count", 0},
                            {"pdf_title", "T"},
                            {"tiff_compression", 4},
                            {"png_compression", 9},
                            {"jpg_compression_quality", 356}});
    // Only the low 8 bits are kept: 300 - 256 = 44.
    EXPECT_EQ(v.Threshold(), 44);
    EXPECT_TRUE(v.EnableFeeder());
    EXPECT_EQ(v.FeederCount(), 0);
    EXPECT_EQ(v.PdfTitle(), "T");
    EXPECT_EQ(v.TiffCompression(), 4);
    EXPECT_EQ(v.PngCompression(), 9);
    // Cut to 8 bits, 356 would read as 100.
    EXPECT_EQ(v.JpgCompressionQuality(), 356);  // kept whole

    // Clockwise degrees asked for become the library's counter-clockwise angle.
    const std::pair<int, int> angles[] = {{90, 270}, {180, 180}, {1, 359}, {359, 1},
                                          {360, 0},  {720, 0},   {0, 0},   {-90, -90}};
    // Positive angles follow (360 - asked % 360) % 360, so 90 gives 270 and 720 gives 0; a
    // negative angle is stored as it came.
    for (auto [asked, stored] : angles) {
        TClientScanJobParser p({{"scanner_name", "s"}, {"resolution", 1}, {"rot_angle", asked}});
        EXPECT_EQ(p.RotAngle(), stored) << asked;
    }
}

}  // namespace
}  // namespace tavrel
