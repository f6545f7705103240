// The printer abstraction over a small back end of the test's own: selection,
// the internal paper table, the document cycle and its guards.
#include <gtest/gtest.h>

#include <stdexcept>

#include "printing/KivPrinters.h"
#include "support/ErrorOf.h"

namespace tavrel {
namespace {

// Checks the rules that TPrinter, TPaperSize and TPrinterCanvas keep by themselves, with no print
// service behind them. The back end answers the virtual calls from plain public fields, so a test
// sets a field, calls a public method and then checks the answer, the exact error text or the
// fields that the call changed. Counters and the finished list record which hooks ran and how
// often. An open document that is aborted or destroyed ends in DoFinishDoc with true. The last
// tests use a canvas that has no printer at all.
class FakePrinter : public TPrinter {
public:
    std::vector<std::string> names{"B", "A"};
    std::vector<std::string> papers;  // empty: the internal papers
    int xdpi = 300, ydpi = 300;
    TPrinterOrientation orientation = TPrinterOrientation::poPortrait;
    int copies = 1;
    std::string refuse;  // DoSelectPrinter answers -1 for this name ...
    int refuseSkip = 0;  // ... after this many successful selections of it
    int afterSelect = 0;
    int listings = 0;
    std::vector<bool> finished;  // aborted flag of each DoFinishDoc
    bool failFinish = false;
    // Points to a list outside the printer, because finished dies with the object and cannot be
    // read after the destructor has run.
    std::vector<bool>* finishLog = nullptr;
    bool failPapers = false;

    // An open document has to be closed here and not in the base destructor: once this class is
    // gone, virtual calls no longer reach its overrides, and DoFinishDoc could not record
    // anything.
    ~FakePrinter() override {
        SetDestroying();
        DoRelease();
    }
    using TPrinter::SelectKeptOrDefaultPrinter;

    int GetXDPI() override { return xdpi; }
    int GetYDPI() override { return ydpi; }

protected:
    void DoListPrinters(std::vector<std::string>& list) override {
        ++listings;
        list = names;
    }
    int DoSelectPrinter(const std::string& name) override {
        // refuseSkip is counted down only when the name matches. With refuseSkip at 1, the first
        // selection passes because 1 <= 0 is false, and the second finds 0 and answers -1.
        if (name == refuse && refuseSkip-- <= 0) return -1;
        return IndexOfText(names, name);
    }
    void AfterPrinterSelect() override { ++afterSelect; }
    void DoListPapers(std::vector<std::string>& list) override {
        if (failPapers) throw EPrinter("papers failed");
        list = papers;
    }
    int DoReadCopies() override { return copies; }
    void DoWriteCopies(int n) override { copies = n; }
    TPrinterOrientation DoReadOrientation() override { return orientation; }
    void DoWriteOrientation(TPrinterOrientation o) override { orientation = o; }
    int DoFinishDoc(bool aborted) override {
        // The call is recorded before the throw below, so a finish that fails still shows up in
        // the logs.
        finished.push_back(aborted);
        if (finishLog) finishLog->push_back(aborted);
        if (failFinish) throw std::runtime_error("finish failed");
        return 0;
    }
};

using test::ErrorOf;

TEST(PrinterRounding, HalvesGoToEven) {
    // A tie goes to the even neighbour, so 12.5 gives 12 but 3507.5 gives 3508. Other values go to
    // the nearest integer, such as 2479.16 to 2479.
    const std::pair<double, int> cases[] = {{0.5, 0},  {1.5, 2},        {2.5, 2},      {12.5, 12},
                                            {-0.5, 0}, {2479.16, 2479}, {3507.5, 3508}};
    for (const auto& [value, expected] : cases) EXPECT_EQ(RoundHalfEven(value), expected) << value;
}

TEST(PrinterSelection, DefaultFirstAndSelectionByName) {
    FakePrinter p;
    EXPECT_EQ(p.Printers(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(p.GetPrinterIndex(), 0);
    EXPECT_EQ(p.GetPrinterName(), "B");

    p.SetPrinter("a");  // names are matched without regard to case
    EXPECT_EQ(p.GetPrinterName(), "A");
    // Index -1 asks for the default printer, which is entry 0 of the list.
    p.SetPrinterIndex(-1);
    EXPECT_EQ(p.GetPrinterIndex(), 0);
    EXPECT_EQ(p.GetPrinterName(), "B");

    const int before = p.afterSelect;
    p.SetPrinter("");
    EXPECT_EQ(p.afterSelect, before + 1);
    EXPECT_EQ(p.GetPrinterIndex(), 0);
    EXPECT_EQ(p.listings, 2) << "the list is enumerated once, and again only by the default-printer refresh";
}

TEST(PrinterSelection, Failures) {
    FakePrinter p;
    EXPECT_EQ(ErrorOf([&] { p.SetPrinter("nope"); }), "Printer \"nope\" doesn't exist.");
    EXPECT_EQ(ErrorOf([&] { p.SetPrinterIndex(2); }), "Printer index out of range!");
    // Since -1 is a valid request, -2 is the first index below the range, just as 2 is the first
    // above it in a list of two.
    EXPECT_EQ(ErrorOf([&] { p.SetPrinterIndex(-2); }), "Printer index out of range!");

    FakePrinter none;
    none.names.clear();
    EXPECT_EQ(ErrorOf([&] { none.SetPrinterIndex(0); }), "No printers defined!");
    EXPECT_EQ(ErrorOf([&] { none.SetCopies(2); }), "No printers found.");
    EXPECT_EQ(none.GetPrinterName(), "");
    EXPECT_EQ(none.PageWidth(), 0);
}

TEST(PrinterSelection, DefaultThatCannotBeSelectedKeepsTheEarlierPrinter) {
    FakePrinter p;
    p.SetPrinter("A");
    // The refresh's own selection of the default succeeds, the explicit one fails.
    p.refuse = "B";
    p.refuseSkip = 1;
    EXPECT_EQ(ErrorOf([&] { p.SetPrinter("*"); }), "Unable to set default printer!");
    EXPECT_EQ(p.GetPrinterName(), "A");

    // The earlier index is checked against the refreshed list: here the
    // list shrank to one printer and index 1 no longer exists.
    FakePrinter q;
    // C is the last of three entries, and after the refresh only entry 0 is left, so the earlier
    // index cannot simply be taken again. The caller still gets the message about the default
    // printer, not one about an index.
    q.names = {"B", "A", "C"};
    q.SetPrinter("C");
    q.names = {"B"};
    q.refuse = "B";
    q.refuseSkip = 1;
    EXPECT_EQ(ErrorOf([&] { q.SetPrinter("*"); }), "Unable to set default printer!");
}

TEST(PrinterPapers, InternalTableWhenThePrinterListsNone) {
    FakePrinter p;
    TPaperSize& papers = p.PaperSize();
    EXPECT_EQ(papers.GetPaperNames(), (std::vector<std::string>{"Letter", "A4", "Legal"}));
    EXPECT_EQ(papers.GetDefaultPaperName(), "Letter");
    EXPECT_EQ(papers.GetPaperName(), "Letter");

    // The paper is found without regard to case and read back in the spelling of the table.
    papers.SetPaperName("a4");
    EXPECT_EQ(papers.GetPaperName(), "A4");
    TPaperRect r = papers.GetPaperRect();
    // A4 is 595 by 842 points, which at 300 dpi gives 2479.17 by 3508.33 dots before rounding. The
    // internal papers have no margins, so the work area is the whole sheet.
    EXPECT_EQ(r.PhysicalRect, (TRect32{0, 0, 2479, 3508}));
    EXPECT_EQ(r.WorkRect, r.PhysicalRect);
    EXPECT_EQ(p.PageWidth(), 2479);
    EXPECT_EQ(p.PageHeight(), 3508);

    p.SetOrientation(TPrinterOrientation::poLandscape);
    // Landscape swaps width and height when the rectangle is asked for. The chosen paper stays A4,
    // and GetWidth follows the swap too.
    r = papers.RectOfPaper("A4");
    EXPECT_EQ(r.PhysicalRect, (TRect32{0, 0, 3508, 2479}));
    EXPECT_EQ(r.WorkRect, (TRect32{0, 0, 3508, 2479}));
    EXPECT_EQ(papers.GetWidth(), 3508);

    EXPECT_EQ(ErrorOf([&] { papers.SetPaperName("B5"); }), "Paper \"B5\" not supported!");
    EXPECT_EQ(ErrorOf([&] { papers.RectOfPaper("B5"); }), "Paper \"B5\" not supported!");
}

TEST(PrinterPapers, ListedPaperWithoutRectangleAndTableAtOtherResolution) {
    FakePrinter p;
    // Roll is in the printer's own list, so it passes the check for unsupported papers and fails
    // only when its rectangle is looked up. The message repeats the caller's spelling, not the
    // listed one.
    p.papers = {"Roll"};
    EXPECT_EQ(ErrorOf([&] { p.PaperSize().RectOfPaper("roll"); }), "The paper \"roll\" has no defined rectangle!");

    FakePrinter q;
    // Each axis is scaled by its own resolution: 8.5 in at 1200 dpi gives 10200 dots, and 11 in at
    // 600 dpi gives 6600.
    q.xdpi = 1200;
    q.ydpi = 600;
    EXPECT_EQ(q.PaperSize().RectOfPaper("Letter").PhysicalRect, (TRect32{0, 0, 10200, 6600}));
}

TEST(PrinterDocument, GuardsOfTheCycle) {
    FakePrinter p;
    EXPECT_EQ(ErrorOf([&] { p.BeginPage(); }), "Printer is not printing");
    EXPECT_EQ(ErrorOf([&] { p.EndDoc(); }), "Printer is not printing");
    EXPECT_EQ(ErrorOf([&] { p.Canvas().TextOut(0, 0, "x"); }), "Printer is not printing");

    p.BeginDoc();
    EXPECT_TRUE(p.GetPrinting());
    EXPECT_EQ(ErrorOf([&] { p.BeginDoc(); }), "Printer is printing");
    EXPECT_EQ(ErrorOf([&] { p.SetRawMode(true); }), "Printer is printing");
    EXPECT_EQ(ErrorOf([&] { p.SetCopies(2); }), "Printer is printing");
    EXPECT_EQ(ErrorOf([&] { p.SetBinName("x"); }), "Printer is printing");
    EXPECT_EQ(ErrorOf([&] { p.Refresh(); }), "Printer is printing");
    p.SetPrinterIndex(0);  // unchanged index: no printing check
    p.Canvas().TextOut(0, 0, "drawing while printing is allowed");
    p.NewPage();
    EXPECT_EQ(p.EndDoc(), 0);
    EXPECT_FALSE(p.GetPrinting());
    EXPECT_EQ(p.PageNumber(), 0);

    // The count starts at 7 so that the check below proves Write itself stores the 0.
    size_t written = 7;
    EXPECT_FALSE(p.Write("abc", 3, written));
    EXPECT_EQ(written, 0u);
}

TEST(PrinterDocument, RawModeHasNoCanvas) {
    FakePrinter p;
    // The argument is the mode the caller needs, and a printer in the other mode raises the error.
    EXPECT_EQ(ErrorOf([&] { p.EnsureRawModeState(true); }), "Printer is not in Raw Mode");
    p.SetRawMode(true);
    EXPECT_EQ(ErrorOf([&] { p.EnsureRawModeState(false); }), "Printer is in Raw Mode");
    EXPECT_EQ(p.GetCanvasClass(), nullptr);
    EXPECT_EQ(ErrorOf([&] { p.Canvas(); }), "Canvas not allowed in Raw Mode");
    p.BeginDoc();
    EXPECT_EQ(p.Abort(), 0);
    EXPECT_EQ(p.finished, (std::vector<bool>{true}));
    // The aborted flag does not outlast the document, although DoFinishDoc was told of the abort.
    EXPECT_FALSE(p.GetAborted());
}

TEST(PrinterDocument, CopiesNeverBelowOne) {
    FakePrinter p;
    p.SetCopies(0);
    EXPECT_EQ(p.copies, 1);
    // A bad count from the back end is corrected on reading as well, so -3 is reported as 1.
    p.copies = -3;
    EXPECT_EQ(p.GetCopies(), 1);
    p.SetCopies(4);
    EXPECT_EQ(p.GetCopies(), 4);
}

TEST(PrinterDocument, DestructionAbortsAnOpenDocumentWithoutThrowing) {
    std::vector<std::string> debug;
    SetPrinterDebugSink([&](const std::string& s) { debug.push_back(s); });
    std::vector<bool> finished;
    {
        FakePrinter p;
        p.finishLog = &finished;
        p.BeginDoc();
        // An exception that left a destructor would end the program, so the failure has to arrive
        // in the debug sink instead.
        p.failFinish = true;
    }
    // The sink refers to the local debug list and must be removed before that list goes out of
    // scope.
    SetPrinterDebugSink(nullptr);
    EXPECT_EQ(finished, (std::vector<bool>{true}));
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("finish failed"), std::string::npos);
}

TEST(PrinterCanvasAlone, SizesWithoutPrinter) {
    TPrinterCanvas canvas(nullptr);
    EXPECT_EQ(canvas.GetXDPI(), 300);
    EXPECT_EQ(canvas.GetPaperWidth(), 2479);
    EXPECT_EQ(canvas.GetPaperHeight(), 3508);
    // The default width follows the new resolution, from 2479 to 4958 dots, while a height set by
    // hand is kept as given.
    canvas.SetXDPI(600);
    canvas.SetPaperHeight(100);
    EXPECT_EQ(canvas.GetPaperWidth(), 4958);
    EXPECT_EQ(canvas.GetPaperHeight(), 100);
    // Without a printer nothing guards drawing and there is no surface.
    canvas.TextOut(0, 0, "x");
    EXPECT_EQ(canvas.PageContext(), nullptr);
}

TEST(PrinterCanvasAlone, TextIsMeasuredInDotsOfEachAxis) {
    TPrinterCanvas canvas(nullptr);
    canvas.Font().Size = 12;
    canvas.SetXDPI(600);
    canvas.SetYDPI(600);
    const int w600 = canvas.TextWidth("Measured text");
    const int h600 = canvas.TextHeight("Measured text");
    // Only the horizontal resolution doubles, so the width doubles, give or take one dot of
    // rounding, and the height stays the same.
    canvas.SetXDPI(1200);
    const int w1200 = canvas.TextWidth("Measured text");
    EXPECT_GT(w600, 0);
    EXPECT_NEAR(w1200, 2 * w600, 1);
    EXPECT_EQ(canvas.TextHeight("Measured text"), h600);
    // The font is changed in place, and the next measurement has to notice it without any further
    // call.
    canvas.Font().Bold = true;
    EXPECT_GT(canvas.TextWidth("Measured text"), w1200);
}

}  // namespace
}  // namespace tavrel
