// Page ranges, page lists with reverse order and manual duplex, and the print
// driver that runs the passes and reports their jobs.
#include <gtest/gtest.h>

#include "jobs/FileBase.h"
#include "jobs/detail/FileOffice.h"
#include "printing/OSPrinters.h"

namespace tavrel {
namespace {

using Pages = std::vector<std::string>;

TEST(PageRange, Grammar) {
    struct Case {
        const char* range;
        bool valid;
    };
    // All rows are judged against a document of 10 pages. Blank text is valid and spaces around
    // numbers and the dash are ignored, but empty items, signs, page 0 and backward ranges are
    // not. The bounds are inclusive: 1-10 passes and 1-11 fails. 99999999999 does not fit 32 bits
    // and must be refused rather than wrap to some small page.
    const Case cases[] = {
        {"1,3,5-7", true}, {" 2 - 4 ", true}, {"", true},     {"   ", true},   {"10", true},
        {"1-10", true},    {"4-4", true},     {"3-2", false}, {"1-11", false}, {"11", false},
        {"1-2-3", false},  {"1,,2", false},   {"a", false},   {"0", false},    {"1-", false},
        {"-3", false},     {",1", false},     {"1,", false},  {"+2", false},   {"99999999999", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidatePageRange(c.range, 10), c.valid) << '"' << c.range << '"';
}

TEST(PageRange, PageLists) {
    struct Case {
        const char* range;
        bool manualDuplex;
        bool reverse;
        int pass;
        Pages pages;
    };
    // With manual duplex, pass 0 takes the even pages and pass 1 the odd ones, running in opposite
    // directions. For 1-5 that is 4, 2 and then 1, 3, 5; reverse turns both round, giving 2, 4 and
    // then 5, 3, 1. A single page leaves pass 0 empty. Items keep their written order, so 3,1 is
    // not sorted. An empty range gives an empty list, which is why the driver has to fill in the
    // range first.
    const Case cases[] = {
        {"1,3,5-7", false, false, 0, {"1", "3", "5", "6", "7"}},
        {" 2 - 4 ", false, false, 1, {"2", "3", "4"}},  // the pass counts only with manual duplex
        {"1-5", false, true, 0, {"5", "4", "3", "2", "1"}},
        {"1-5", true, false, 0, {"4", "2"}},
        {"1-5", true, false, 1, {"1", "3", "5"}},
        {"1-5", true, true, 0, {"2", "4"}},
        {"1-5", true, true, 1, {"5", "3", "1"}},
        {"1", true, false, 0, {}},
        {"1", true, false, 1, {"1"}},
        {"3,1", false, false, 0, {"3", "1"}},
        {"", false, false, 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BuildPageList(c.range, c.manualDuplex, c.reverse, c.pass), c.pages)
            << c.range << " duplex " << c.manualDuplex << " reverse " << c.reverse << " pass " << c.pass;

    const Pages original = {"1", "2", "3"};
    // The reversed copy is returned and the argument stays untouched, as the next check confirms.
    EXPECT_EQ(ReverseStrings(original), (Pages{"3", "2", "1"}));
    EXPECT_EQ(original, (Pages{"1", "2", "3"}));
}

// A file of a fixed number of pages that records what the driver asks it to
// print; its passes answer job ids 100, 101, ...
class TRecordingFile : public TFileBase {
public:
    TRecordingFile(TPrinter& printer, TJobFileInfo& info, int32_t pages)
        : TFileBase("/nonexistent/file", printer, info), pages_(pages) {}
    int32_t PrintPages(const Pages& pages) override {
        Printed.push_back(pages);
        // The list was added just above, so the size is already 1 on the first call: 100 + 1 - 1 =
        // 100.
        return 100 + static_cast<int32_t>(Printed.size()) - 1;
    }
    // The driver takes this count as the upper bound for ranges and as the end of the range it
    // fills in when none is given.
    int32_t PageCount() override { return pages_; }
    std::vector<Pages> Printed;

private:
    int32_t pages_;
};

// Gives the driver tests an info with range and duplex fields but no real file type. They
// construct TRecordingFile themselves, so the null result of CreateFile is not used.
class TDuplexableInfo : public TJobFileInfoDuplexable {
public:
    std::unique_ptr<TFileBase> CreateFile(TPrinter&) override { return nullptr; }
};

class PrintDriver : public ::testing::Test {
protected:
    PrintDriver() {
        info.FileName = "doc.txt";
        // Both callbacks write to the same vector, so a test can check the order of job reports
        // and flip questions against each other. They capture the fixture, which outlives info
        // because info is its member.
        info.OnJobCreated = [this](int32_t id) { events.push_back("job " + std::to_string(id)); };
        info.OnManualDuplex = [this](const std::string& message) { events.push_back("flip " + message); };
    }
    TCUPSPrinter printer;
    TDuplexableInfo info;
    std::vector<std::string> events;
};

TEST_F(PrintDriver, EmptyRangePrintsAllAndIsStored) {
    TRecordingFile file(printer, info, 10);
    file.ExecutePrint();
    // The driver writes the range it filled in back to the info, so code that reads the info
    // afterwards sees the pages that were printed.
    EXPECT_EQ(info.Range, "1-10");
    ASSERT_EQ(file.Printed.size(), 1u);
    EXPECT_EQ(file.Printed[0].size(), 10u);
    EXPECT_EQ(events, (std::vector<std::string>{"job 100"}));
}

TEST_F(PrintDriver, InvalidRangeFailsBeforePrinting) {
    info.Range = "1-11";
    TRecordingFile file(printer, info, 10);
    try {
        file.ExecutePrint();
        // Leaves the test at once. An exception of another type is not caught here and fails the
        // test too, so the type is checked along with the text.
        FAIL();
    } catch (const EJobFile& e) {
        EXPECT_STREQ(e.what(), "doc.txt: Invalid Page Range");
    }
    EXPECT_TRUE(file.Printed.empty());
    EXPECT_TRUE(events.empty());
}

// A range that repeats pages past the bound is refused before any page list
// is built; up to the bound it prints (repeats are counted, ranges included).
TEST_F(PrintDriver, RepeatingRangesAreBoundedBeforeAnythingIsBuilt) {
    // Joins the item with commas and puts none before the first, so "1" three times gives "1,1,1";
    // a leading comma would make the range invalid for another reason.
    auto repeated = [](const std::string& item, int times) {
        std::string range;
        for (int i = 0; i < times; ++i) range += (i ? "," : "") + item;
        return range;
    };
    // The bound is 100 times the page count. With ten pages, 1-10 written 100 times names 1000
    // pages and prints, while 101 times names 1010 and is refused. The last row would name 50
    // million pages.
    struct Case {
        const char* what;
        int32_t pages;
        std::string range;
        bool refused;
    } cases[] = {
        {"one page named 100 times", 1, repeated("1", 100), false},
        {"one page named 5000 times", 1, repeated("1", 5000), true},
        {"all ten pages 100 times", 10, repeated("1-10", 100), false},
        {"all ten pages 101 times", 10, repeated("1-10", 101), true},
        {"a thousand pages fifty thousand times", 1000, repeated("1-1000", 50000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh info for each row keeps a range or state from one row out of the next. It has no
        // callbacks, so the accepted rows also show that printing works without them.
        TDuplexableInfo caseInfo;
        caseInfo.FileName = "doc.txt";
        caseInfo.Range = c.range;
        TRecordingFile file(printer, caseInfo, c.pages);
        if (!c.refused) {
            file.ExecutePrint();
            ASSERT_EQ(file.Printed.size(), 1u);
            // Both accepted rows name every page 100 times, which gives 100 entries for one page
            // and 1000 for ten.
            EXPECT_EQ(file.Printed[0].size(), static_cast<size_t>(c.pages) * 100);
            continue;
        }
        try {
            file.ExecutePrint();
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << "printed";
        } catch (const EJobFile& e) {
            EXPECT_EQ(std::string(e.what()), "doc.txt: Invalid Page Range. It names more than " +
                                                 std::to_string(c.pages * 100) +
                                                 " pages (use copies to print pages again)");
        }
        EXPECT_TRUE(file.Printed.empty());
    }
}

TEST_F(PrintDriver, ManualDuplexRunsTwoPassesAroundTheQuestion) {
    info.ManualDuplex = true;
    info.DuplexMessage = "Turn the sheets";
    info.Range = "1-5";
    info.Reverse = true;
    TRecordingFile file(printer, info, 5);
    file.ExecutePrint();
    EXPECT_EQ(file.Printed, (std::vector<Pages>{{"2", "4"}, {"5", "3", "1"}}));
    // The first job is reported before the user is asked to turn the sheets, and the second only
    // after it.
    EXPECT_EQ(events, (std::vector<std::string>{"job 100", "flip Turn the sheets", "job 101"}));

    // One page: the first pass prints nothing, yet both passes are reported.
    TDuplexableInfo single;
    // Neither a range nor a flip callback is set: the empty range covers the single page, and the
    // driver goes on to the second pass without asking.
    single.ManualDuplex = true;
    int reports = 0;
    single.OnJobCreated = [&](int32_t) { ++reports; };
    TRecordingFile one(printer, single, 1);
    one.ExecutePrint();
    // PrintPages is called even with an empty list, so an implementation has to cope with that and
    // still answer a job id.
    EXPECT_EQ(one.Printed, (std::vector<Pages>{{}, {"1"}}));
    EXPECT_EQ(reports, 2);
}

TEST(OfficeDocument, PdfNameReplacesOnlyTheLastExtension) {
    struct Case {
        const char* document;
        const char* pdf;
    };
    // Only the text after the last dot of the file name is replaced, so report.docx.docx keeps its
    // first .docx. A name without an extension gets .pdf appended, and the dot in the folder /j.d
    // is not taken for the start of one.
    const Case cases[] = {
        {"/j/report.docx", "/j/report.pdf"},
        {"/j/report.docx.docx", "/j/report.docx.pdf"},
        {"/j/noext", "/j/noext.pdf"},
        {"/j.d/noext", "/j.d/noext.pdf"},
        {"/j/we\"ird $;.odt", "/j/we\"ird $;.pdf"},
    };
    for (const Case& c : cases) EXPECT_EQ(TFileDocumentGeneric::PdfPathOf(c.document), c.pdf);
}

}  // namespace
}  // namespace tavrel
