// File groups with one member of each kind (image, TIFF, text, PDF) printed
// as one document on the capture queue: page numbers running through the
// members, PDF pages drawn as vectors at their place on the sheet, the
// errors of broken groups, groups named alike, two PDFs at once.
#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <cairo.h>

#include <filesystem>
#include <thread>

#include "jobs/DrawnFileFixture.h"
#include "jobs/ErrorText.h"
#include "jobs/FileGroup.h"
#include "jobs/JobPayloads.h"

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
        MakeTiff(scratch / "three.tif", {MakeBmpAtDpi(300, 200, 100, 100, Solid(kRed)),
                                         MakeBmpAtDpi(200, 300, 100, 100, Solid(kGreen)),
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
        {"2-4,6,7", {{kRed, 0, 0, 150, 100}, {kGreen, 0, 0, 100, 150}, {kBlue, 0, 0, 50, 50}, {0, 0, 0, 0, 0},
                     {kCyan, 50, 50, 100, 100}}},
        // The image, the PDF's Letter page (no match for A4: from the printable corner), TIFF page 1.
        {"1,8,2", {{kMagenta, 12.5, 12.5, 12.5 + 388.2, 12.5 + 194.1}, {kYellow, 62.5, 62.5, 112.5, 112.5},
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
    MakeGroup("vector.zip", {{"metadata.json", R"([{"file_name": "v.pdf", "file_type": 5}])"},
                             {"v.pdf", ReadFile(Path("v.pdf"))}});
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
        {"metadata that is no array", {{"metadata.json", R"({"file_name": "x.bmp"})"}, {"x.bmp", bmp}}, "",
         {"Corrupted File range. Metadata corrupt"}},
        {"an element without file_type", {{"metadata.json", R"([{"file_name": "x.bmp"}])"}, {"x.bmp", bmp}}, "",
         {"Corrupted File range. Metadata corrupt"}},
        {"a missing member", {{"metadata.json", R"([{"file_name": "y.bmp", "file_type": 0}])"}}, "",
         {"Corrupted file range. ", "/y.bmp not found"}},
        {"an office document", {{"metadata.json", R"([{"file_name": "x.bmp", "file_type": 2}])"}, {"x.bmp", bmp}},
         "",
         {"Invalid File Range. File ", "/x.bmp not supported"}},
        {"a page past the end", {{"metadata.json", R"([{"file_name": "x.bmp", "file_type": 0}])"}, {"x.bmp", bmp}},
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

}  // namespace
}  // namespace tavrel
