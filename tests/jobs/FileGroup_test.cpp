// File groups with one member of each kind (image, TIFF, text, PDF) printed
// as one document on the capture queue: page numbers running through the
// members, PDF pages drawn as vectors at their place on the sheet, the
// errors of broken groups, groups named alike, two PDFs at once.
#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/FileUtils.h"
#include "core/Limits.h"
#include "jobs/detail/FileGroup.h"
#include "jobs/detail/FileWPDF.h"
#include "support/DrawnFileTestFixture.h"
#include "support/ErrorOf.h"
#include "support/TestJobPayloads.h"

namespace tavrel {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kMagenta = 0xFF00FF, kCyan = 0x00FFFF,
                   kYellow = 0xFFFF00;

struct PdfPage {
    double width, height;  // points
    uint32_t colour;       // a one-inch square one inch in from the top left
};

// A PDF made with cairo: per page a coloured square and a line of text.
void MakePdf(const std::string& path, const std::vector<PdfPage>& pages) {
    cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), pages[0].width, pages[0].height);
    cairo_t* cr = cairo_create(s);
    for (const PdfPage& p : pages) {
        cairo_pdf_surface_set_size(s, p.width, p.height);
        cairo_set_source_rgb(cr, (p.colour >> 16) / 255.0, ((p.colour >> 8) & 0xFF) / 255.0, (p.colour & 0xFF) / 255.0);
        cairo_rectangle(cr, 72, 72, 72, 72);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 24);
        cairo_move_to(cr, 72, 300);
        cairo_show_text(cr, "Vector text from a PDF");
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(s);
    cairo_surface_destroy(s);
}

// A PDF written by hand, for what cairo does not write (a page's /Rotate,
// forms nested in forms): the objects in order (object 1 is the catalog)
// and a cross-reference table with their offsets.
std::string HandPdf(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string PdfStream(const std::string& dictionary, const std::string& data) {
    return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// One page of width x height points, turned by rotate, drawing content with
// resources.
std::string OnePagePdf(int width, int height, int rotate, const std::string& content, const std::string& resources = "",
                       const std::vector<std::string>& more = {}) {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                                         std::to_string(height) + "] /Rotate " + std::to_string(rotate) +
                                         " /Resources << " + resources + " >> /Contents 4 0 R >>",
                                     PdfStream("", content)};
    objects.insert(objects.end(), more.begin(), more.end());
    return HandPdf(objects);
}

// A page whose form draws a form ten times, that one another ten times ...
// depth deep: 10^depth little squares from a file of a few kilobytes.
std::string NestedFormsPdf(int depth) {
    std::vector<std::string> forms;
    for (int level = 1; level <= depth; ++level) {
        const int self = 4 + level;  // objects 5, 6, ...
        std::string content, resources;
        if (level < depth) {
            for (int i = 0; i < 10; ++i) content += "q 1 0 0 1 0.1 0.1 cm /F Do Q\n";
            resources = "/Resources << /XObject << /F " + std::to_string(self + 1) + " 0 R >> >>";
        } else {
            content = "0 0 1 rg 10 10 5 5 re f\n";
        }
        forms.push_back(PdfStream("/Type /XObject /Subtype /Form /BBox [0 0 595 842] " + resources, content));
    }
    return OnePagePdf(595, 842, 0, "/F Do\n", "/XObject << /F 5 0 R >>", forms);
}

class FileGroups : public DrawnFiles {
protected:
    // A group archive in the test folder from (name, content) entries.
    void MakeGroup(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
        TempDir scratch{"tavrel-zip"};
        WriteFile(Path(name), MakeZip(scratch, entries));
    }

    // One member of each kind: image (1 page), TIFF (3), text (2), PDF (2).
    std::vector<std::pair<std::string, std::string>> EachKind() {
        TempDir scratch{"tavrel-members"};
        MakeTiff(scratch / "three.tif",
                 {MakeBmpAtDpi(300, 200, 100, 100, Solid(kRed)), MakeBmpAtDpi(200, 300, 100, 100, Solid(kGreen)),
                  MakeBmpAtDpi(100, 100, 100, 100, Solid(kBlue))});
        MakePdf(scratch / "two.pdf", {{595, 842, kCyan}, {612, 792, kYellow}});
        std::string text;
        for (int i = 0; i < 90; ++i) text += "Text line " + std::to_string(i + 1) + "\n";
        Json metadata = Json::array({{{"file_name", "picture.bmp"}, {"file_type", 0}},
                                     {{"file_name", "notes.bin"}, {"file_type", 1}},
                                     {{"file_name", "three.tif"}, {"file_type", 8}},
                                     {{"file_name", "sub/notes.txt"}, {"file_type", 6}},
                                     {{"file_name", "two.pdf"}, {"file_type", 5}}});
        return {{"metadata.json", metadata.dump()},
                {"picture.bmp", MakeBmpAtDpi(40, 20, 0, 0, Solid(kMagenta))},
                {"notes.bin", "not a picture: skipped"},
                {"three.tif", ReadFile(scratch / "three.tif")},
                {"sub/notes.txt", text},
                {"two.pdf", ReadFile(scratch / "two.pdf")}};
    }
};

TEST_F(FileGroups, PagesRunThroughTheMembersAsOneDocument) {
    MakeGroup("each.kind.zip", EachKind());
    {
        TCUPSPrinter printer;
        printer.SetPrinter(capture_);
        auto info = Info({{"file_name", "each.kind.zip"}, {"file_type", 7}});
        auto group = info->CreateFile(printer);
        EXPECT_EQ(dynamic_cast<TFileGroup&>(*group).MemberCount(), 4u) << "the file that is no image is skipped";
        EXPECT_EQ(group->PageCount(), 1 + 3 + 2 + 2);
    }

    struct Case {
        const char* range;
        std::vector<Box> pages;  // an empty colour: a text page
    } cases[] = {
        // TIFF pages 1-3, the text's page 2, the PDF's A4 page placed on the sheet itself.
        {"2-4,6,7",
         {{kRed, 0, 0, 150, 100},
          {kGreen, 0, 0, 100, 150},
          {kBlue, 0, 0, 50, 50},
          {0, 0, 0, 0, 0},
          {kCyan, 50, 50, 100, 100}}},
        // The image, the PDF's Letter page (no match for A4: from the printable corner), TIFF page 1.
        {"1,8,2",
         {{kMagenta, 12.5, 12.5, 12.5 + 388.2, 12.5 + 194.1},
          {kYellow, 62.5, 62.5, 112.5, 112.5},
          {kRed, 0, 0, 150, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        jobs_.clear();
        auto info = Info({{"file_name", "each.kind.zip"}, {"file_type", 7}, {"range", c.range}});
        Print(*info);
        const Pages pages = OnlyJob();
        ASSERT_EQ(pages.size(), c.pages.size());
        for (size_t i = 0; i < pages.size(); ++i) {
            if (c.pages[i].colour != 0) {
                ExpectBox(*pages[i], c.pages[i], 2);
                continue;
            }
            // Text from the corner of the printable area, no margins.
            int l, t, r, b;
            ASSERT_TRUE(pages[i]->inkBounds(l, t, r, b)) << "page " << i;
            EXPECT_NEAR(l, 12.5, 2);
            EXPECT_NEAR(t, 12.5, 3);
        }
    }
    for (const auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(e.path().filename().string().find("_files"), std::string::npos) << "left behind: " << e.path();
}

// The PDF's text and shapes reach the printer as vectors, not as a picture.
TEST_F(FileGroups, PdfPagesAreDrawnAsVectors) {
    MakePdf(Path("v.pdf"), {{595, 842, kBlue}});
    MakeGroup("vector.zip",
              {{"metadata.json", R"([{"file_name": "v.pdf", "file_type": 5}])"}, {"v.pdf", ReadFile(Path("v.pdf"))}});
    auto info = Info({{"file_name", "vector.zip"}, {"file_type", 7}});
    Print(*info);
    const Pages pages = OnlyJob();
    ASSERT_EQ(pages.size(), 1u);
    ExpectBox(*pages[0], {kBlue, 50, 50, 100, 100});
    EXPECT_GT(pages[0]->inked(50, 190, 350, 210), 300) << "the line of text one inch from the left at 300 pt";

    std::string data;
    ASSERT_TRUE(WaitForCapture(jobs_[0], data));
    EXPECT_EQ(data.find("/ImageType"), std::string::npos) << "no picture in the document";
    EXPECT_LT(data.size(), 200u * 1024) << "a page rendered as a picture would be megabytes";
}

TEST_F(FileGroups, BrokenGroupsFailWithTheirReason) {
    const std::string bmp = MakeBmpAtDpi(4, 4, 0, 0, Solid(kRed));
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string range;
        std::vector<std::string> expected;  // parts of the message
    } cases[] = {
        {"a damaged PDF",
         {{"metadata.json", R"([{"file_name": "bad.pdf", "file_type": 5}])"}, {"bad.pdf", "%PDF-1.4\nbroken"}},
         "",
         {"Could not open the PDF file bad.pdf: "}},
        {"a member leading out of the group",
         {{"metadata.json", R"([{"file_name": "../x.bmp", "file_type": 0}])"}, {"x.bmp", bmp}},
         "",
         {"Invalid file name \"../x.bmp\""}},
        {"no metadata", {{"x.bmp", bmp}}, "", {"Corrupted File range. Metadata file missing"}},
        {"metadata that is no array",
         {{"metadata.json", R"({"file_name": "x.bmp"})"}, {"x.bmp", bmp}},
         "",
         {"Corrupted File range. Metadata corrupt"}},
        {"an element without file_type",
         {{"metadata.json", R"([{"file_name": "x.bmp"}])"}, {"x.bmp", bmp}},
         "",
         {"Corrupted File range. Metadata corrupt"}},
        {"metadata nested past the limit",
         {{"metadata.json", std::string(limits::kMaxJsonDepth + 1, '[') + std::string(limits::kMaxJsonDepth + 1, ']')},
          {"x.bmp", bmp}},
         "",
         {"Corrupted File range. Metadata corrupt"}},
        {"a missing member",
         {{"metadata.json", R"([{"file_name": "y.bmp", "file_type": 0}])"}},
         "",
         {"Corrupted file range. ", "/y.bmp not found"}},
        {"an office document",
         {{"metadata.json", R"([{"file_name": "x.bmp", "file_type": 2}])"}, {"x.bmp", bmp}},
         "",
         {"Invalid File Range. File ", "/x.bmp not supported"}},
        {"a page past the end",
         {{"metadata.json", R"([{"file_name": "x.bmp", "file_type": 0}])"}, {"x.bmp", bmp}},
         "1-2",
         {"broken.zip: Invalid Page Range"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeGroup("broken.zip", c.entries);
        auto info = Info({{"file_name", "broken.zip"}, {"file_type", 7}, {"range", c.range}});
        const std::string error = ErrorOf([&] { Print(*info); });
        for (const std::string& part : c.expected) EXPECT_NE(error.find(part), std::string::npos) << error;
        EXPECT_TRUE(jobs_.empty());
    }
    EXPECT_FALSE(fs::exists(dir_.path() + "/../x.bmp"));
}

// A small archive with a large entry must not take the job folder's file
// system below its free-space margin, as the package's own entries may not.
TEST_F(FileGroups, UnpackingKeepsTheFreeSpaceMargin) {
    // A file system of its own that nothing else writes to, when there is one.
    const std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : dir_.path();
    std::string own = base + "/tavrel-group-free-XXXXXX";
    ASSERT_NE(mkdtemp(own.data()), nullptr);
    const std::string bmp = MakeBmpAtDpi(4, 4, 0, 0, Solid(kRed));
    {
        TempDir scratch{"tavrel-zip"};
        WriteFile(own + "/big.zip", MakeZip(scratch, {{"metadata.json", R"([{"file_name": "x.bmp", "file_type": 0}])"},
                                                      {"x.bmp", bmp},
                                                      {"filler.bin", std::string(16 << 20, '\0')}}));
    }
    const auto available = SpaceAboveMargin(own, 0);
    ASSERT_TRUE(available);
    auto info = Info({{"file_name", "big.zip"}, {"file_type", 7}});
    info->Folder = own + "/";
    auto& group = static_cast<TJobFileGroupInfo&>(*info);
    group.FreeSpaceMargin = *available - (4 << 20);  // about 4 MiB may still be used
    EXPECT_EQ(ErrorOf([&] { Print(*info); }),
              "Corrupted File range. \"filler.bin\" does not fit into the free space of the job folder's file "
              "system, which keeps " +
                  std::to_string(group.FreeSpaceMargin) + " bytes free");
    EXPECT_TRUE(jobs_.empty());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(own)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"big.zip"}) << "the group's folder is gone";

    // With room enough the same group prints.
    group.FreeSpaceMargin = 0;
    Print(*info);
    EXPECT_EQ(OnlyJob().size(), 1u);
    fs::remove_all(own);
}

// Two groups named alike ("a.1.zip", "a.2.zip") unpack into folders of their
// own and print their own pictures.
TEST_F(FileGroups, GroupsNamedAlikeKeepTheirOwnFolders) {
    for (auto [name, colour] : {std::pair{"a.1.zip", kRed}, std::pair{"a.2.zip", kBlue}})
        MakeGroup(name, {{"metadata.json", R"([{"file_name": "p.bmp", "file_type": 0}])"},
                         {"p.bmp", MakeBmpAtDpi(4, 4, 0, 0, Solid(colour))}});
    TCUPSPrinter printer;
    printer.SetPrinter(capture_);
    auto one = Info({{"file_name", "a.1.zip"}, {"file_type", 7}});
    auto two = Info({{"file_name", "a.2.zip"}, {"file_type", 7}});
    auto first = one->CreateFile(printer);
    auto second = two->CreateFile(printer);
    const std::string f1 = dynamic_cast<TFileGroup&>(*first).GroupFolder();
    const std::string f2 = dynamic_cast<TFileGroup&>(*second).GroupFolder();
    EXPECT_NE(f1, f2);
    first->ExecutePrint();
    second->ExecutePrint();
    first.reset();
    second.reset();
    EXPECT_FALSE(fs::exists(f1));
    EXPECT_FALSE(fs::exists(f2));

    ASSERT_EQ(jobs_.size(), 2u);
    int l, t, r, b;
    const Pages red = Rendered(jobs_[0]);
    const Pages blue = Rendered(jobs_[1]);
    ASSERT_EQ(red.size(), 1u);
    ASSERT_EQ(blue.size(), 1u);
    EXPECT_TRUE(red[0]->bounds(kRed, l, t, r, b));
    EXPECT_FALSE(red[0]->bounds(kBlue, l, t, r, b));
    EXPECT_TRUE(blue[0]->bounds(kBlue, l, t, r, b));
}

// Two pages printing PDFs at the same time: each document comes out whole.
TEST_F(FileGroups, TwoPdfsPrintingAtOnce) {
    std::vector<PdfPage> pages;
    for (int i = 0; i < 12; ++i) pages.push_back({595, 842, i % 2 ? kGreen : kBlue});
    MakePdf(Path("many.pdf"), pages);
    const std::string pdf = ReadFile(Path("many.pdf"));
    MakeGroup("g1.zip", {{"metadata.json", R"([{"file_name": "m.pdf", "file_type": 5}])"}, {"m.pdf", pdf}});
    MakeGroup("g2.zip", {{"metadata.json", R"([{"file_name": "m.pdf", "file_type": 5}])"}, {"m.pdf", pdf}});

    std::mutex jobsLock;
    auto run = [&](const std::string& name, std::string& error) {
        try {
            auto info = Info({{"file_name", name}, {"file_type", 7}});
            info->OnJobCreated = [&](int32_t id) {
                std::lock_guard<std::mutex> g(jobsLock);
                jobs_.push_back(id);
            };
            Print(*info);
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    std::string e1, e2;
    std::thread t1(run, "g1.zip", std::ref(e1));
    std::thread t2(run, "g2.zip", std::ref(e2));
    t1.join();
    t2.join();
    EXPECT_EQ(e1, "");
    EXPECT_EQ(e2, "");
    ASSERT_EQ(jobs_.size(), 2u);
    for (int32_t job : jobs_) {
        const Pages rendered = Rendered(job);
        ASSERT_EQ(rendered.size(), 12u);
        for (size_t i = 0; i < rendered.size(); ++i) {
            ExpectBox(*rendered[i], {i % 2 ? kGreen : kBlue, 50, 50, 100, 100}, 2);
            EXPECT_GT(rendered[i]->inked(50, 190, 350, 210), 300) << "page " << i;
        }
    }
}

// A landscape page, and an A4 page turned by /Rotate 90, match the A4 sheet
// the other way round: they are turned onto it and print whole.  The red
// frame stands half an inch in from every edge of the page.
TEST_F(FileGroups, LandscapePagesAreTurnedOntoTheSheetWhole) {
    const std::string frame = "1 0 0 rg 36 36 770 523 re f\n";         // 842 x 595
    const std::string uprightFrame = "1 0 0 rg 36 36 523 770 re f\n";  // 595 x 842
    struct Case {
        const char* what;
        std::string pdf;
    } cases[] = {
        {"an 842 x 595 page", OnePagePdf(842, 595, 0, frame)},
        {"an A4 page turned by /Rotate 90", OnePagePdf(595, 842, 90, uprightFrame)},
        {"an A4 page, upright", OnePagePdf(595, 842, 0, uprightFrame)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        jobs_.clear();
        MakeGroup("landscape.zip",
                  {{"metadata.json", R"([{"file_name": "l.pdf", "file_type": 5}])"}, {"l.pdf", c.pdf}});
        auto info = Info({{"file_name", "landscape.zip"}, {"file_type", 7}});
        Print(*info);
        const Pages pages = OnlyJob();
        ASSERT_EQ(pages.size(), 1u);
        // A4 at 50 dpi is 413.2 x 584.7 pixels; the frame is 25 pixels in.
        ExpectBox(*pages[0], {kRed, 25, 25, 388.2, 559.7}, 2);
    }
}

// A few kilobytes of forms nested in forms would render for hours: the page
// fails at its time limit, the service's own process renders nothing of it
// meanwhile, so another page's PDF prints at once; and a job whose page has
// gone stops without waiting for the limit.
TEST_F(FileGroups, APdfPageThatRendersForeverIsStopped) {
    // Elsewhere under the emulator PDF pages are drawn without the probe.
    TAVREL_SKIP_UNDER_EMULATION(
        "the PDF probe is a program of the emulated architecture, which the kernel cannot start");
    struct RestoreLimit {
        ~RestoreLimit() { SetPdfPageTimeLimit(limits::kPdfPageRenderTimeLimit); }
    } restore;
    SetPdfPageTimeLimit(std::chrono::seconds(5));
    MakeGroup("nested.zip", {{"metadata.json", R"([{"file_name": "nested.pdf", "file_type": 5}])"},
                             {"nested.pdf", NestedFormsPdf(8)}});
    MakePdf(Path("plain.pdf"), {{595, 842, kBlue}});
    MakeGroup("plain.zip", {{"metadata.json", R"([{"file_name": "plain.pdf", "file_type": 5}])"},
                            {"plain.pdf", ReadFile(Path("plain.pdf"))}});

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::string nestedError;
    Clock::time_point nestedEnd;
    std::thread nested([&] {
        auto info = Info({{"file_name", "nested.zip"}, {"file_type", 7}});
        info->OnJobCreated = nullptr;
        nestedError = ErrorOf([&] { Print(*info); });
        nestedEnd = Clock::now();
    });
    auto plain = Info({{"file_name", "plain.zip"}, {"file_type", 7}});
    Print(*plain);
    const auto plainEnd = Clock::now();
    nested.join();

    EXPECT_EQ(nestedError, "nested.pdf: page 1 of the PDF file takes longer than 5 seconds to render");
    EXPECT_LT(nestedEnd - start, std::chrono::seconds(30));
    EXPECT_LT(plainEnd, nestedEnd) << "the plain PDF waited for the endless one";
    const Pages pages = OnlyJob();
    ASSERT_EQ(pages.size(), 1u);
    ExpectBox(*pages[0], {kBlue, 50, 50, 100, 100}, 2);

    // Stopped: the page has gone; the limit is far away.
    SetPdfPageTimeLimit(std::chrono::seconds(600));
    auto gone = Info({{"file_name", "nested.zip"}, {"file_type", 7}});
    gone->ShouldStop = [] { return true; };
    const auto stopStart = Clock::now();
    EXPECT_EQ(ErrorOf([&] { Print(*gone); }), kJobStoppedText);
    EXPECT_LT(Clock::now() - stopStart, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tavrel
