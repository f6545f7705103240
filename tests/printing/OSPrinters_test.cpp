// The printing-service printer against the private cupsd of the fixture
// (tests/fixtures/cups): its queues share one hand-written PPD.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include "core/Process.h"
#include "core/SessionIdentity.h"
#include "printing/OSPrinters.h"
#include "support/CupsTestFixture.h"
#include "support/ErrorOf.h"

namespace tavrel {
namespace {

using test::CupsEnv;

using test::ErrorOf;

// Runs TCUPSPrinter against a real print service and checks what reaches it. Tests that need the
// service start with TAVREL_REQUIRE_CUPS and then select one of the fixture's queues by an
// environment variable. Choices made on the printer become job options, BeginDoc starts a spool
// file, and EndDoc submits it and returns the job number, with which WaitForCapture fetches the
// bytes and options that the capture queue received. The null queue serves where the output does
// not matter. Later tests follow the spool file itself: who owns its folder, when it is deleted
// and whether child programs can see it.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Collects the debug messages written while f runs. The sink is shared by the whole program and is
// cleared afterwards, not put back to an earlier one, so calls must not be nested. f must not
// throw, because the sink refers to the local list until it is cleared.
std::vector<std::string> Diagnostics(const std::function<void()>& f) {
    std::vector<std::string> lines;
    SetPrinterDebugSink([&](const std::string& s) { lines.push_back(s); });
    f();
    SetPrinterDebugSink(nullptr);
    return lines;
}

TEST(CupsPrinterList, DefaultDestinationComesFirst) {
    TAVREL_REQUIRE_CUPS();
    TCUPSPrinter p;
    const std::vector<std::string>& list = p.Printers();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
    // An absent queue would give -1 and the default destination 0, so an index of at least 1 means
    // that the queue is listed and is not the default.
    for (const char* q : {"TAVREL_CUPS_CAPTURE_QUEUE", "TAVREL_CUPS_FAIL_QUEUE"})
        EXPECT_GE(IndexOfText(list, CupsEnv(q)), 1) << q;
    EXPECT_EQ(p.GetPrinterName(), CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
    // A failed selection leaves the current printer selected, as the next check shows.
    EXPECT_EQ(ErrorOf([&] { p.SetPrinter("no-such-queue"); }), "Printer \"no-such-queue\" doesn't exist.");
    EXPECT_EQ(p.GetPrinterName(), CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
}

TEST(CupsPrinterPpd, ListsAndDefaultsFromThePpd) {
    TAVREL_REQUIRE_CUPS();
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));
    // The papers keep the order of the PPD, and an entry whose name starts with Custom comes last.
    // Sizes in between may be added without breaking the test.
    const std::vector<std::string> papers = p.PaperSize().GetPaperNames();
    ASSERT_GE(papers.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(papers.begin(), papers.begin() + 3),
              (std::vector<std::string>{"A4", "Letter", "A5"}));
    EXPECT_EQ(papers.back().rfind("Custom", 0), 0u) << papers.back();
    EXPECT_EQ(p.PaperSize().GetDefaultPaperName(), "A4");
    EXPECT_EQ(p.PaperSize().GetPaperName(), "A4");
    // Trays and media types are listed by their readable texts. The job options use the PPD's
    // keywords instead, such as Tray2 for \"Tray 2\".
    EXPECT_EQ(p.GetBins(), (std::vector<std::string>{"Tray 1", "Tray 2", "Manual Feed"}));
    EXPECT_EQ(p.GetDefaultBinName(), "Tray 1");
    EXPECT_EQ(p.GetBinName(), "Tray 1");
    EXPECT_EQ(p.GetMediaTypes(), (std::vector<std::string>{"Plain Paper", "Glossy Photo", "Labels"}));
    EXPECT_EQ(p.GetMediaType(), "");
    EXPECT_EQ(p.GetDuplex(), TDuplexOption::doDuplexLongEdge);
    EXPECT_EQ(p.GetXDPI(), 600);
    EXPECT_EQ(p.GetYDPI(), 600);
    EXPECT_EQ(p.GetManufacturer(), "Tavrel Test Works");
}

TEST(CupsPrinterPpd, PaperRectanglesFollowResolutionAndOrientation) {
    TAVREL_REQUIRE_CUPS();
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));
    // A4 595 x 842 pt, printable 18 18 577 824, at 600 dpi.
    TPaperRect r = p.PaperSize().RectOfPaper("a4");
    // Points become dots by 600 / 72: 595 gives 4958.33 and 842 gives 7016.67, rounded to 4958 and
    // 7017.
    EXPECT_EQ(r.PhysicalRect, (TRect32{0, 0, 4958, 7017}));
    // The margin of 18 points is 150 dots, and the far edges 577 and 824 give 4808 and 6867.
    // PageWidth and PageHeight measure this printable area, not the sheet: 4808 - 150 = 4658 and
    // 6867 - 150 = 6717.
    EXPECT_EQ(r.WorkRect, (TRect32{150, 150, 4808, 6867}));
    EXPECT_EQ(p.PageWidth(), 4658);
    EXPECT_EQ(p.PageHeight(), 6717);

    p.SetOrientation(TPrinterOrientation::poLandscape);
    r = p.PaperSize().GetPaperRect();
    EXPECT_EQ(r.PhysicalRect, (TRect32{0, 0, 7017, 4958}));
    EXPECT_EQ(r.WorkRect, (TRect32{150, 150, 6867, 4808}));

    // A custom size is used as given, whatever the orientation.
    p.UseCustomPaperSize(283.46, 425.2);
    r = p.PaperSize().GetPaperRect();
    // 283.46 points give 2362.17 dots and 425.2 give 3543.33. The printer is still set to
    // landscape here, yet the sides are not swapped, and no margins are taken off.
    EXPECT_EQ(r.PhysicalRect, (TRect32{0, 0, 2362, 3543}));
    EXPECT_EQ(r.WorkRect, r.PhysicalRect);

    TCUPSPrinter q;
    q.SetPrinter(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));
    // A Resolution job option takes precedence over the PPD's default of 600 dpi, and the paper
    // rectangles follow it: 612 points at 1200 dpi are 10200 dots.
    q.PutJobOption("Resolution", "1200x600dpi");
    EXPECT_EQ(q.GetXDPI(), 1200);
    EXPECT_EQ(q.GetYDPI(), 600);
    EXPECT_EQ(q.PaperSize().RectOfPaper("Letter").PhysicalRect, (TRect32{0, 0, 10200, 6600}));
}

TEST(CupsPrinterPpd, ResolutionTexts) {
    // A single number counts for both axes, and spaces and letter case do not matter. A text
    // without a leading number gives 0 for both.
    struct Case {
        const char* text;
        int x, y;
    } cases[] = {{"600x600dpi", 600, 600}, {"1200x600dpi", 1200, 600},   {"300dpi", 300, 300},
                 {"300", 300, 300},        {" 600 X 300 DPI", 600, 300}, {"fine", 0, 0},
                 {"x600dpi", 0, 0}};
    for (const Case& c : cases) {
        // Starting from -1 shows that the zeros expected for unreadable texts are really stored by
        // the call.
        int x = -1, y = -1;
        TCUPSPrinter::ResolutionFromText(c.text, x, y);
        EXPECT_EQ(x, c.x) << c.text;
        EXPECT_EQ(y, c.y) << c.text;
    }
    int x = -1, y = -1;
    TCUPSPrinter::ResolutionFromText("", x, y);
    EXPECT_EQ(x, -1);
}

TEST(CupsPrinterOptions, TraysMediaDuplexAndCopiesBecomeJobOptions) {
    TAVREL_REQUIRE_CUPS();
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));

    // Trays and media types are chosen by their text exactly as listed.
    EXPECT_EQ(Diagnostics([&] { p.SetBinName("tray 2"); }),
              (std::vector<std::string>{"Warning: bin tray 2 is not allowed"}));
    EXPECT_EQ(p.JobOptionValue("InputSlot"), "");
    p.SetBinName("Tray 2");
    EXPECT_EQ(p.JobOptionValue("InputSlot"), "Tray2");
    EXPECT_EQ(p.GetBinName(), "Tray 2");
    // Going back to the default writes the default tray into the options and does not just remove
    // the choice.
    p.ResetToDefaultBin();
    EXPECT_EQ(p.JobOptionValue("InputSlot"), "Tray1");
    EXPECT_EQ(Diagnostics([&] { p.SetMediaType("Cardboard"); }),
              (std::vector<std::string>{"Warning: media type Cardboard is not allowed"}));
    p.SetMediaType("Labels");
    EXPECT_EQ(p.JobOptionValue("MediaType"), "Labels");
    EXPECT_EQ(p.GetMediaType(), "Labels");

    p.SetDuplex(TDuplexOption::doSimplex);
    EXPECT_EQ(p.JobOptionValue("Duplex"), "None");
    // doDefault leaves an earlier choice alone, so the option is still None from the call before.
    p.SetDuplex(TDuplexOption::doDefault);
    EXPECT_EQ(p.JobOptionValue("Duplex"), "None");
    p.SetDuplex(TDuplexOption::doDuplexShortEdge);
    EXPECT_EQ(p.JobOptionValue("Duplex"), "DuplexTumble");

    p.SetCopies(3);
    EXPECT_EQ(p.JobOptionValue("copies"), "3");
    EXPECT_EQ(p.GetCopies(), 3);
    // Paper names are matched without regard to case, and the option gets the PPD's spelling.
    p.PaperSize().SetPaperName("letter");
    EXPECT_EQ(p.JobOptionValue("PageSize"), "Letter");
    EXPECT_EQ(p.PaperSize().GetPaperName(), "Letter");

    // Selecting another printer drops what was chosen for the first.
    p.SetPrinter(CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
    EXPECT_EQ(p.JobOptionValue("InputSlot"), "");
    // The 3 copies chosen above belonged to the other queue, so the count is back at 1.
    EXPECT_EQ(p.GetCopies(), 1);
}

TEST(CupsPrinterOptions, PrintDialogCloneAndMerge) {
    TAVREL_REQUIRE_CUPS();
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));
    p.SetBinName("Manual Feed");
    cups_option_t* options = nullptr;
    int n = p.CloneJobOptions(&options);
    // Only what was explicitly chosen is in the copy, here the tray; the defaults of the PPD are
    // not added.
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(cupsGetOption("InputSlot", n, options), "Manual");
    // cupsAddOption may move the array and returns the new count, so both must be carried on. An
    // existing name is replaced, which makes the counts 1, 2 and 3 after these calls.
    n = cupsAddOption("InputSlot", "Tray2", n, &options);
    n = cupsAddOption("MediaType", "Cardboard", n, &options);
    n = cupsAddOption("job-sheets", "none,none", n, &options);
    // The merge has to sort out three cases: a tray given by its keyword, a media type that the
    // PPD does not list, and job-sheets, which is no tray or media choice but is taken over as
    // given.
    p.MergeJobOptions(options, n);
    EXPECT_EQ(p.JobOptionValue("InputSlot"), "Tray2");
    EXPECT_EQ(p.JobOptionValue("MediaType"), "");
    EXPECT_EQ(p.JobOptionValue("job-sheets"), "none,none");
}

TEST(CupsPrinterAttributes, StatePortTypeAndLists) {
    TAVREL_REQUIRE_CUPS();
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
    EXPECT_EQ(p.GetPrinterState(), TPrinterState::psReady);
    EXPECT_TRUE(p.GetAcceptsJobs());
    EXPECT_EQ(p.GetPort(), "file:///dev/null");
    EXPECT_EQ(p.GetPrinterType(), TPrinterType::ptLocal);
    EXPECT_EQ(p.GetOrientation(), TPrinterOrientation::poPortrait);
    EXPECT_EQ(p.GetAttributeString("printer-name", ""), CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
    // A missing attribute gives the caller's fallback value. The string version below also reports
    // the miss to the debug sink.
    EXPECT_EQ(p.GetAttributeInteger("no-such-attribute", 42), 42);
    EXPECT_EQ(Diagnostics([&] { EXPECT_EQ(p.GetAttributeString("no-such-attribute", "d"), "d"); }),
              (std::vector<std::string>{"TCUPSPrinter.GetAttributeString failed: aName=\"no-such-attribute\""}));

    std::vector<std::string> list;
    p.GetEnumAttributeString("printer-state-reasons", &list);
    EXPECT_EQ(list, (std::vector<std::string>{"none"}));
    // Emptied so that the entry from the first attribute cannot make the next check pass.
    list.clear();
    p.GetEnumAttributeString("orientation-requested-supported", &list);
    EXPECT_FALSE(list.empty());
    // Numeric values are delivered as decimal text, so they are searched for as strings.
    EXPECT_NE(IndexOfText(list, "3"), -1);
    EXPECT_EQ(ErrorOf([&] { p.GetEnumAttributeString("printer-state", nullptr); }), "Lst must be assigned");
}

TEST(CupsPrinterDocument, DrawnTwoPageDocumentCarriesTheChosenFeatures) {
    TAVREL_REQUIRE_CUPS();
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));
    p.PaperSize().SetPaperName("Letter");
    p.SetBinName("Tray 2");
    p.SetMediaType("Glossy Photo");
    p.SetDuplex(TDuplexOption::doDuplexLongEdge);
    p.Title = "Two pages";
    p.BeginDoc();
    // The name is kept while the document is open, so that the deletion can be checked after
    // EndDoc.
    const std::string spool = p.SpoolFileName();
    EXPECT_NE(spool.find("/OutPrinter_"), std::string::npos);
    EXPECT_EQ(spool.substr(spool.size() - 3), ".ps");
    p.Canvas().TextOut(100, 100, "Page one");
    p.NewPage();
    p.Canvas().TextOut(100, 100, "Page two");
    const int job = p.EndDoc();
    // A submitted document has a positive job number; one written to a file gives 0.
    ASSERT_GT(job, 0);
    EXPECT_FALSE(Exists(spool)) << "the spool file is deleted after submission";

    std::string data, options;
    ASSERT_TRUE(test::WaitForCapture(job, data, &options));
    EXPECT_NE(options.find("PageSize=Letter"), std::string::npos) << options;
    // The choices also have to be in the PostScript itself, as PPD keywords: \"Glossy Photo\"
    // appears as Glossy and long-edge duplex as DuplexNoTumble. 612 by 792 points is the Letter
    // sheet.
    for (const char* feature :
         {"%%BeginFeature: *InputSlot Tray2", "%%BeginFeature: *MediaType Glossy",
          "%%BeginFeature: *Duplex DuplexNoTumble", "%%DocumentMedia: Letter 612 792", "%%PageMedia: Letter",
          "612 792 cairo_set_page_size", "%%Title: Two pages", "%%Pages: 2"})
        EXPECT_NE(data.find(feature), std::string::npos) << feature;
    // One NewPage makes two pages, and EndDoc must not add an empty third.
    EXPECT_EQ(data.find("%%Page: 3"), std::string::npos);
}

TEST(CupsPrinterDocument, RawBytesPassUnchanged) {
    TAVREL_REQUIRE_CUPS();
    // Printable label commands (which the service would otherwise take for
    // text) followed by binary receipt-printer bytes with NUL and ESC.
    const std::string first = "^XA^FO50,5";
    // The length is given because the text contains a NUL, at which the plain constructor would
    // stop. The five bytes are 0, ESC, @, NUL and a line feed. The first part ends in the middle
    // of a number, so the two writes must be joined with nothing between them.
    const std::string second = std::string("0\x1b@\0\n", 5);
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));
    p.SetRawMode(true);
    p.BeginDoc();
    EXPECT_EQ(p.SpoolFileName().substr(p.SpoolFileName().size() - 4), ".raw");
    size_t written = 0;
    ASSERT_TRUE(p.Write(first.data(), first.size(), written));
    EXPECT_EQ(written, 10u);
    ASSERT_TRUE(p.Write(second.data(), second.size(), written));
    EXPECT_EQ(written, 5u);
    const int job = p.EndDoc();
    ASSERT_GT(job, 0);
    std::string data;
    ASSERT_TRUE(test::WaitForCapture(job, data));
    EXPECT_EQ(data, first + second);

    // A text-only raw job, the case the service would type as plain text.
    const std::string zpl = "^XA^FO50,50^ADN,36,20^FDTavrel^FS^XZ\n";
    // Raw mode is still on after EndDoc, so the same printer can begin the next raw document
    // directly.
    p.BeginDoc();
    ASSERT_TRUE(p.Write(zpl.data(), zpl.size(), written));
    const int job2 = p.EndDoc();
    ASSERT_GT(job2, job);
    ASSERT_TRUE(test::WaitForCapture(job2, data));
    EXPECT_EQ(data, zpl);
}

TEST(CupsPrinterDocument, RawWithNothingWrittenAndWriteOutsideRawMode) {
    TAVREL_REQUIRE_CUPS();
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
    size_t written = 9;
    EXPECT_EQ(ErrorOf([&] { p.Write("x", 1, written); }), "Printer is not in Raw Mode");
    p.SetRawMode(true);
    // A raw document can be begun without data, but EndDoc then fails and names the spool file,
    // whose name is therefore read first.
    p.BeginDoc();
    const std::string spool = p.SpoolFileName();
    EXPECT_EQ(ErrorOf([&] { p.EndDoc(); }), "Unable to write to \"" + spool + "\"");
    // The failed document keeps the printer in its printing state.
    EXPECT_TRUE(p.GetPrinting());
    EXPECT_EQ(ErrorOf([&] { p.BeginDoc(); }), "Printer is printing");
}

TEST(CupsPrinterDocument, FileNameGetsTheDocumentInsteadOfTheService) {
    TAVREL_REQUIRE_CUPS();
    test::TempDir dir;
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
    p.FileName = dir / "copy.ps";
    p.BeginDoc();
    p.Canvas().TextOut(0, 0, "to a file");
    // No job is submitted, so the answer is 0 and not a job number.
    EXPECT_EQ(p.EndDoc(), 0);
    EXPECT_EQ(test::ReadFile(dir / "copy.ps").rfind("%!PS-Adobe-3.0", 0), 0u);

    p.FileName = dir / "missing-folder/copy.ps";
    // BeginDoc succeeds although the target folder is missing; the error comes only from EndDoc,
    // when the document is put in its place. Just the start of the message is compared, since more
    // text may follow.
    p.BeginDoc();
    EXPECT_EQ(ErrorOf([&] { p.EndDoc(); }).rfind("Unable to write to \"" + p.FileName + "\"", 0), 0u)
        << "a copy that fails is reported, not lost silently";
}

TEST(CupsPrinterDocument, CustomPaperTravelsWithTheJobAndTheDefaultReturns) {
    TAVREL_REQUIRE_CUPS();
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));
    // The size is given in points and written with two decimals, so 425.2 becomes 425.20 in both
    // PageSize and media.
    p.UseCustomPaperSize(283.46, 425.2);
    p.BeginDoc();
    p.Canvas().TextOut(10, 10, "custom");
    const int job = p.EndDoc();
    ASSERT_GT(job, 0);
    std::string data, options;
    ASSERT_TRUE(test::WaitForCapture(job, data, &options));
    EXPECT_NE(options.find("PageSize=Custom.283.46x425.20"), std::string::npos) << options;
    EXPECT_NE(options.find("media=Custom.283.46x425.20"), std::string::npos) << options;
    // The custom size holds for one document only. Printing another one on it needs a new call to
    // UseCustomPaperSize.
    EXPECT_EQ(p.JobOptionValue("PageSize"), "A4");
    EXPECT_EQ(p.JobOptionValue("media"), "A4");
}

TEST(CupsPrinterDocument, AbortAndDestructionLeaveNoSpoolFile) {
    TAVREL_REQUIRE_CUPS();
    std::string spool1, spool2;
    {
        // Both documents are open at once, so their file names cannot depend on the time alone.
        // The first is aborted and the second is left to the destructor.
        TCUPSPrinter a, b;
        a.SetPrinter(CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
        b.SetPrinter(CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
        a.BeginDoc();
        b.BeginDoc();
        spool1 = a.SpoolFileName();
        spool2 = b.SpoolFileName();
        EXPECT_NE(spool1, spool2) << "two documents begun in the same second";
        struct stat st {};
        const std::string folder = spool1.substr(0, spool1.rfind('/'));
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        // Only the owner may enter the spool folder, so other users can neither read nor replace
        // what is in it.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        a.Canvas().TextOut(0, 0, "aborted");
        EXPECT_EQ(a.Abort(), 0);
        EXPECT_FALSE(Exists(spool1));
        EXPECT_FALSE(a.GetPrinting());
        b.Canvas().TextOut(0, 0, "left open");
    }
    EXPECT_FALSE(Exists(spool2)) << "a printer destroyed with an open document cleans up";
}

// Root printing for a session user: a ~/tmp that the user may change must
// not hold the spool file the canvas reopens by name; one of our own does.
TEST(CupsPrinterDocument, SpoolFolderOnlyWhereNoOtherUserCanSwapIt) {
    TAVREL_REQUIRE_CUPS();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a home to another user";
    struct Case {
        uid_t owner;
        bool spoolInHome;
    };
    // Root runs the test, so a home owned by user 0 is its own and is used, while one owned by
    // 65534 must be passed over for another folder.
    for (const Case& c : {Case{0, true}, Case{65534, false}}) {
        test::TempDir home;
        const std::string homeTmp = home / "tmp";
        ASSERT_EQ(mkdir(homeTmp.c_str(), 0755), 0);
        // The home and its tmp folder both change owner, since whoever owns the parent can rename
        // or replace what is inside.
        ASSERT_EQ(chown(home.path().c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chown(homeTmp.c_str(), c.owner, c.owner), 0);
        test::ScopedEnv user("USER", "tavrel-session");
        test::ScopedEnv homeEnv("HOME", home.path().c_str());

        TCUPSPrinter p;
        p.SetPrinter(CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
        p.SetRawMode(true);
        p.BeginDoc();
        const std::string spool = p.SpoolFileName();
        EXPECT_EQ(spool.rfind(homeTmp + "/", 0) == 0, c.spoolInHome) << "owner " << c.owner << ": " << spool;
        EXPECT_EQ(p.Abort(), 0);
        // The next case chooses its folder afresh.
        rmdir(spool.substr(0, spool.rfind('/')).c_str());
    }
}

// The administrator serving a desktop user spools as that user: the folder
// it made is its own and serves every document, not one folder each.  Runs in
// a copy of this program, since taking the user on cannot be undone.
TEST(CupsPrinterDocument, AdministratorForADesktopUserKeepsOneSpoolFolder) {
    TAVREL_REQUIRE_CUPS();
    // This branch is the child's part. The variable is set by the parent run below, and the return
    // at the end keeps the child from starting another one.
    if (std::getenv("TAVREL_ACTING_CHILD")) {
        // The user has to be taken on before any printer is made, so that the spool folder is
        // created under the new owner.
        ASSERT_TRUE(ActAsSessionUserForFiles()) << "SUDO_USER=nobody taken on";
        std::vector<std::string> folders;
        for (int i = 0; i < 2; ++i) {
            TCUPSPrinter p;
            p.SetPrinter(CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
            p.SetRawMode(true);
            p.BeginDoc();
            const std::string spool = p.SpoolFileName();
            folders.push_back(spool.substr(0, spool.rfind('/')));
            struct stat st {};
            // lstat looks at the entry itself, so a symbolic link to a folder of the right owner
            // would not be mistaken for one.
            ASSERT_EQ(lstat(folders.back().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(p.Abort(), 0);
        }
        // The folder outlives the first printer and its aborted document, and the second printer
        // finds and uses it again.
        EXPECT_EQ(folders[0], folders[1]);
        for (const auto& f : folders) rmdir(f.c_str());
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
    std::vector<std::string> env = {"TAVREL_ACTING_CHILD=1", "USER=root", "SUDO_USER=nobody"};
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The inherited USER and SUDO_USER are left out, since a second entry of the same name
        // could win over those set above. Everything else is passed on, including the variables
        // that lead to the fixture's service.
        if (entry.rfind("USER=", 0) != 0 && entry.rfind("SUDO_USER=", 0) != 0) env.push_back(entry);
    }
    ProcessOptions options;
    options.env = env;
    const ProcessResult r =
        RunProcess(tavrel::test::WithEmulator(
                       {std::filesystem::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=CupsPrinterDocument.AdministratorForADesktopUserKeepsOneSpoolFolder"}),
                   options);
    // The exit code alone is not enough: it is also 0 when the child skips the test or its filter
    // matches nothing. Only the line with one passed test proves that the child's part ran.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// A raw document keeps its spool file open until it ends; programs started
// meanwhile (lpr, LibreOffice, cancel) must not inherit it.
TEST(CupsPrinterDocument, OpenRawSpoolFileIsNotInheritedByChildPrograms) {
    TAVREL_REQUIRE_CUPS();
    TCUPSPrinter p;
    p.SetPrinter(CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
    p.SetRawMode(true);
    p.BeginDoc();
    const std::string spool = p.SpoolFileName();
    // ls lists its own descriptors with the files they point to, so an inherited spool file would
    // appear by name. It has to run before Abort, while the document is open.
    const ProcessResult child = RunProcess({"/bin/ls", "-l", "/proc/self/fd/"});
    // Without this check, a program that did not start would give no output and the search below
    // would pass for nothing.
    ASSERT_TRUE(child.started);
    EXPECT_EQ(child.output.find(spool), std::string::npos) << child.output;
    EXPECT_EQ(p.Abort(), 0);
}

}  // namespace
}  // namespace tavrel
