// The PostScript canvas rendered by ghostscript: text, a stretched picture
// and a landscape page come out where the dot coordinates put them, square
// things stay square at 1200 x 600 dpi.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <thread>

#include "core/Process.h"
#include "printing/OSPrinters.h"
#include "support/CupsTestFixture.h"
#include "support/TestRenderedPages.h"

namespace tavrel {
namespace {

using test::CupsEnv;

using test::Png;

TEST(PrinterCanvas, RenderedPagesShowTextPictureAndOrientation) {
    TAVREL_REQUIRE_CUPS();
    test::TempDir dir;
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));
    p.PutJobOption("Resolution", "1200x600dpi");
    ASSERT_EQ(p.GetXDPI(), 1200);
    ASSERT_EQ(p.GetYDPI(), 600);
    p.FileName = dir / "doc.ps";

    // A 2 x 2 picture, bottom-up rows as an image library stores them:
    // red, green on top; blue, black below.
    const uint8_t bgr[] = {255, 0, 0,   0, 0,   0, 0, 0,   // bottom row: blue, black (+ padding)
                           0,   0, 255, 0, 255, 0, 0, 0};  // top row: red, green
    TPixelBuffer picture{bgr, 2, 2, 8, TPixelFormat::BGR24, true};

    p.BeginDoc();
    TPrinterCanvas& c = p.Canvas();
    c.Font().Size = 36;
    c.Font().Bold = true;
    c.Font().Color = 0x0000FF;
    c.TextOut(0, 0, "Tavrel");
    const int textWidthDots = c.TextWidth("Tavrel");
    // One inch square, one inch right and down from the printable corner.
    c.StretchDraw({1200, 600, 2400, 1200}, picture);

    p.SetOrientation(TPrinterOrientation::poLandscape);
    p.NewPage();
    c.Font().Color = 0x000000;
    c.TextOut(0, 0, "Landscape");
    c.FillRect({2400, 1200, 3600, 1800}, 0x000000);
    ASSERT_EQ(p.EndDoc(), 0);

    const std::string ps = test::ReadFile(dir / "doc.ps");
    EXPECT_NE(ps.find("%%PageOrientation: Landscape"), std::string::npos);
    ProcessOptions o;
    o.searchPath = true;
    const ProcessResult gs = RunProcess({"gs", "-q", "-dSAFER", "-sDEVICE=png16m", "-r50", "-o", dir / "page%d.png",
                                         dir / "doc.ps"},
                                        o);
    ASSERT_EQ(gs.exitCode, 0) << gs.output;

    // 50 pixels per inch; A4 is 413 x 585; the printable area starts 0.25 inch in.
    Png one(dir / "page1.png");
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.width(), 413);
    EXPECT_EQ(one.height(), 585);
    int l, t, r, b;
    ASSERT_TRUE(one.bounds(0x0000FF, 0, 0, 413, 60, l, t, r, b)) << "blue text at the top left";
    EXPECT_NEAR(l, 13, 4);
    EXPECT_NEAR(t, 12 + 4, 8);
    EXPECT_NEAR(r - l + 1, textWidthDots * 50.0 / 1200, 6) << "text keeps its width at 1200 x 600 dpi";
    EXPECT_NEAR(b - t + 1, 36 * 50.0 / 72 * 0.72, 6) << "cap height of 36 pt text, not squashed";
    EXPECT_TRUE(Png::Near(one.at(75, 75), 0xFF0000));
    EXPECT_TRUE(Png::Near(one.at(100, 75), 0x00FF00));
    EXPECT_TRUE(Png::Near(one.at(75, 100), 0x0000FF));
    EXPECT_TRUE(Png::Near(one.at(100, 100), 0x000000));
    // An enlarged picture keeps hard pixel edges (its halves meet at x 87.5).
    EXPECT_TRUE(Png::Near(one.at(85, 70), 0xFF0000));
    EXPECT_TRUE(Png::Near(one.at(90, 70), 0x00FF00));
    EXPECT_EQ(one.inked(0, 120, 413, 585), 0) << "nothing below the picture";
    EXPECT_EQ(one.inked(120, 60, 413, 120), 0) << "nothing right of the picture";

    // The landscape page lies turned on the same sheet: the content's top
    // runs along the sheet's left edge, its left edge along the bottom.
    Png two(dir / "page2.png");
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two.width(), 413);
    EXPECT_EQ(two.height(), 585);
    ASSERT_TRUE(two.bounds(0x000000, 100, 380, 200, 500, l, t, r, b)) << "the square";
    EXPECT_NEAR(l, 112, 2);
    EXPECT_NEAR(r + 1, 162, 2);
    EXPECT_NEAR(t, 422, 2);
    EXPECT_NEAR(b + 1, 472, 2);
    EXPECT_GT(two.inked(12, 400, 45, 573), 100) << "text running up the left edge";
    EXPECT_EQ(two.inked(0, 0, 413, 380), 0);
    EXPECT_EQ(two.inked(200, 0, 413, 585), 0);
}

// Printer objects on different threads draw at the same time; each page
// takes the paper chosen before it.
TEST(PrinterCanvas, DocumentsOnTwoThreadsWithPaperPerPage) {
    TAVREL_REQUIRE_CUPS();
    test::TempDir dir;
    const uint8_t grey[] = {0, 128, 255, 64};
    auto print = [&](const std::string& file, std::string& error) {
        try {
            TCUPSPrinter p;
            p.SetPrinter(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));
            p.FileName = file;
            p.BeginDoc();
            for (int page = 0; page < 3; ++page) {
                if (page > 0) {
                    p.PaperSize().SetPaperName(page == 1 ? "A5" : "Letter");
                    p.NewPage();
                }
                for (int line = 0; line < 40; ++line) {
                    p.Canvas().Font().Italic = line % 2;
                    p.Canvas().TextOut(0, line * 100, "Line " + std::to_string(line));
                }
                p.Canvas().StretchDraw({0, 4000, 600, 4600}, TPixelBuffer{grey, 2, 2, 2, TPixelFormat::Grey8, false});
            }
            if (p.EndDoc() != 0) error = "EndDoc did not answer 0";
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    std::string e1, e2;
    std::thread t1(print, dir / "one.ps", std::ref(e1));
    std::thread t2(print, dir / "two.ps", std::ref(e2));
    t1.join();
    t2.join();
    EXPECT_EQ(e1, "");
    EXPECT_EQ(e2, "");
    for (const char* name : {"one.ps", "two.ps"}) {
        const std::string ps = test::ReadFile(dir / name);
        EXPECT_NE(ps.find("%%Pages: 3"), std::string::npos) << name;
        const size_t a4 = ps.find("%%PageMedia: A4"), a5 = ps.find("%%PageMedia: A5"),
                     letter = ps.find("%%PageMedia: Letter");
        ASSERT_NE(a4, std::string::npos) << name;
        ASSERT_NE(a5, std::string::npos) << name;
        ASSERT_NE(letter, std::string::npos) << name;
        EXPECT_LT(a4, a5);
        EXPECT_LT(a5, letter);
    }
}

}  // namespace
}  // namespace tavrel
