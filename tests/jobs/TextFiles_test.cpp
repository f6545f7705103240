// Plain-text files laid out and printed on the capture queue: colours,
// wrapping within the margins in portrait and landscape, alignment and
// justification, page ranges in reverse, empty files.
#include <gtest/gtest.h>

#include "jobs/FileWTXT.h"
#include "support/DrawnFileTestFixture.h"
#include "support/ErrorOf.h"

namespace tavrel {
namespace {

using namespace test;

TEST(HtmlColor, ParsedLikeTheJobFormatSays) {
    struct Case {
        const char* text;
        uint32_t colour;  // red in the low byte
    } cases[] = {
        {"#000000", 0},
        {"#abc", 0xCCBBAA},
        {"#aabbcc", 0xCCBBAA},
        {"#AbC0eF", 0xEFC0AB},
        {"ff0000", 0x0000FF},
        {"#12345", 0},
        {"#12345G", 0},
        {"red", 0},
        {"", 0},
        {" #ff0000", 0},
        {"#ff0000 text", 0x0000FF},
        {"#ff0000;x", 0x0000FF},
        {"##ff0000", 0},
    };
    for (const Case& c : cases) {
        int length = -1;
        EXPECT_EQ(ParseHtmlColor(c.text, length, 0), c.colour) << c.text;
    }
    int length = 0;
    EXPECT_EQ(ParseHtmlColor("#12345G", length, 0x42), 0x42u);
    EXPECT_EQ(length, 6);
}

// Words of a paragraph, each line of the file one paragraph.
std::string Paragraphs(int count, int words) {
    static const char* const kWords[] = {"tavrel", "prints", "plain", "text", "on", "paper", "with", "margins"};
    std::string text;
    for (int p = 0; p < count; ++p) {
        for (int w = 0; w < words; ++w) text += std::string(w ? " " : "") + kWords[(p + w) % 8];
        text += "\n";
    }
    return text;
}

class TextFiles : public DrawnFiles {
protected:
    // The laid-out file as the printer target would make it.
    std::unique_ptr<TFileBase> Laid(TJobFileInfo& info) {
        printer_.SetPrinter(capture_);
        return info.CreateFile(printer_);
    }
    TCUPSPrinter printer_;
};

// Landscape lines are laid out across the long side of the sheet and pages
// hold fewer of them; nothing is cut to the portrait width.
TEST_F(TextFiles, LongLinesWrapWithinTheMarginsInBothOrientations) {
    WriteFile(Path("long.txt"), Paragraphs(6, 300));
    size_t portraitLines = 0;
    for (int orientation : {0, 1}) {
        SCOPED_TRACE(orientation ? "landscape" : "portrait");
        jobs_.clear();
        auto info = Info({{"file_name", "long.txt"}, {"file_type", 6}, {"orientation", orientation}});
        auto laid = Laid(*info);
        auto& text = dynamic_cast<TFileWTXT&>(*laid);
        const size_t lines = text.Lines().size();
        const int32_t perPage = text.LinesPerPage();
        EXPECT_EQ(text.PageCount(), static_cast<int32_t>((lines + perPage - 1) / perPage));
        if (orientation == 0) {
            portraitLines = lines;
        } else {
            // Usable widths 3758 and 5817 dots: about 0.65 times the lines.
            EXPECT_NEAR(static_cast<double>(lines) / portraitLines, 3758.0 / 5817, 0.08);
        }

        Print(*info);
        const Pages pages = OnlyJob();
        ASSERT_EQ(static_cast<int32_t>(pages.size()), text.PageCount());
        int l, t, r, b;
        ASSERT_TRUE(pages[0]->inkBounds(l, t, r, b));
        if (orientation == 0) {
            // Margins 0.5 inch inside the printable area (12.5 px in).
            EXPECT_NEAR(l, 37.5, 2);
            EXPECT_NEAR(t, 37.5, 4);
            EXPECT_LE(r + 1, 12.5 + 388.2 - 25 + 1);
            EXPECT_GT(r + 1, 12.5 + 388.2 - 25 - 40) << "lines fill the usable width";
        } else {
            // Turned onto the sheet: lines run up the page, across the sheet's long side.
            EXPECT_GT(b - t, 560 - 50 - 45) << "landscape lines are as long as the sheet allows";
            EXPECT_LE(b + 1, 585 - 12.5 - 25 + 1);
            EXPECT_GE(t, 12.5 + 25 - 1);
        }
    }
}

// Right alignment ends every line at the right margin; justification pads
// every wrapped line to it except the paragraph's last.
TEST_F(TextFiles, AlignmentAndJustification) {
    WriteFile(Path("para.txt"), Paragraphs(1, 80));
    for (int alignment : {2, 3}) {
        SCOPED_TRACE(alignment == 2 ? "right" : "justified");
        jobs_.clear();
        auto info = Info({{"file_name", "para.txt"}, {"file_type", 6}, {"alignment", alignment}, {"font_size", 14}});
        auto laid = Laid(*info);
        auto& text = dynamic_cast<TFileWTXT&>(*laid);
        const auto& lines = text.Lines();
        ASSERT_GE(lines.size(), 3u);
        if (alignment == 3) {
            for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_NE(lines[i].find("  "), std::string::npos) << lines[i];
            EXPECT_EQ(lines.back().find("  "), std::string::npos) << "the last line is not padded";
        }
        Print(*info);
        const Pages pages = OnlyJob();
        ASSERT_EQ(pages.size(), 1u);
        const double lineHeight = text.LineHeight() / 12.0;
        const double rightMargin = 12.5 + 388.2 - 25;
        for (size_t i = 0; i < lines.size(); ++i) {
            const int top = static_cast<int>(37.5 + i * lineHeight + 1);
            const int bottom = static_cast<int>(37.5 + (i + 1) * lineHeight - 1);
            int l, t, r, b;
            ASSERT_TRUE(pages[0]->bounds(0x000000, 0, top, 413, bottom, l, t, r, b)) << "line " << i;
            if (alignment == 2 || i + 1 < lines.size())
                EXPECT_NEAR(r + 1, rightMargin, 5) << "line " << i << ": " << lines[i];
            else
                EXPECT_LT(r + 1, rightMargin - 20) << "the last line keeps its own length";
        }
    }
}

TEST_F(TextFiles, ColourStyleRangeAndReverse) {
    // 2.5 pages at the given size: the third page is half full.
    auto probe = Info({{"file_name", "probe.txt"}, {"file_type", 6}, {"font_size", 20}});
    WriteFile(Path("probe.txt"), "x\n");
    const int32_t perPage = dynamic_cast<TFileWTXT&>(*Laid(*probe)).LinesPerPage();
    ASSERT_GT(perPage, 10);
    std::string text;
    for (int i = 0; i < perPage * 5 / 2; ++i) text += "Line " + std::to_string(i + 1) + " WWWWWWWWWW\r\n";
    WriteFile(Path("pages.txt"), text);

    auto info = Info({{"file_name", "pages.txt"},
                      {"file_type", 6},
                      {"font_size", 20},
                      {"bold", true},
                      {"color", "#abc"},
                      {"range", "2-3"},
                      {"reverse", true}});
    Print(*info);
    const Pages pages = OnlyJob();
    ASSERT_EQ(pages.size(), 2u);
    int l, t, r, b;
    ASSERT_TRUE(pages[0]->bounds(0xAABBCC, l, t, r, b));
    ASSERT_TRUE(pages[1]->bounds(0xAABBCC, l, t, r, b));
    EXPECT_FALSE(pages[0]->bounds(0x000000, l, t, r, b)) << "all text in the colour asked for";
    // Page 3 (half full) comes first.
    int l0, t0, r0, b0, l1, t1, r1, b1;
    ASSERT_TRUE(pages[0]->bounds(0xAABBCC, l0, t0, r0, b0));
    ASSERT_TRUE(pages[1]->bounds(0xAABBCC, l1, t1, r1, b1));
    EXPECT_LT(b0 - t0, (b1 - t1) * 0.7);
}

TEST_F(TextFiles, EmptyFilePrintsOneEmptyPage) {
    WriteFile(Path("empty.txt"), "");
    auto info = Info({{"file_name", "empty.txt"}, {"file_type", 6}});
    Print(*info);
    const Pages pages = OnlyJob();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0]->inked(), 0);

    auto missing = Info({{"file_name", "missing.txt"}, {"file_type", 6}});
    EXPECT_NE(ErrorOf([&] { Print(*missing); }).find("missing.txt"), std::string::npos);
}

// Margins outside the paper are refused where the job is read; a line that
// cannot stand on an empty page fails the file before anything is sent,
// instead of a page of nothing reported as printed.
TEST_F(TextFiles, TextThatCannotFitFailsBeforeAnythingPrints) {
    WriteFile(Path("hundred.txt"), Paragraphs(100, 5));
    for (const char* key : {"margin_left", "margin_top", "margin_right", "margin_bottom"}) {
        for (double margin : {-0.01, -100000.0}) {
            EXPECT_EQ(ErrorOf([&] {
                          Info({{"file_name", "hundred.txt"}, {"file_type", 6}, {key, margin}});
                      }),
                      "FileInfo invalid. Margin out of range")
                << key << " " << margin;
        }
    }

    struct Case {
        const char* what;
        Json keys;
    } cases[] = {
        {"a huge font", {{"font_size", 900}}},
        {"top and bottom margins of 12 inches", {{"margin_top", 6.0}, {"margin_bottom", 6.0}}},
        {"left and right margins wider than the sheet", {{"margin_left", 5.0}, {"margin_right", 5.0}}},
        {"one margin of a million inches", {{"margin_right", 1e6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json keys = c.keys;
        keys["file_name"] = "hundred.txt";
        keys["file_type"] = 6;
        keys["doc_name"] = UniqueTitle("text-that-cannot-fit");
        auto info = Info(keys);
        EXPECT_EQ(ErrorOf([&] { Print(*info); }),
                  "hundred.txt: the text cannot be printed: a line does not fit on the page with this font size "
                  "and these margins");
        EXPECT_TRUE(jobs_.empty());
        EXPECT_EQ(JobsTitled(capture_, keys["doc_name"]), 0);
    }
}

}  // namespace
}  // namespace tavrel
