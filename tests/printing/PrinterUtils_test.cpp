// The printer helper routines against the private cupsd of the fixture.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/Process.h"
#include "printing/KivPrinters.h"
#include "printing/OSPrinters.h"
#include "printing/PrinterUtils.h"
#include "support/CupsTestFixture.h"
#include "support/ErrorOf.h"

namespace tavrel {
namespace {

using test::CupsEnv;

using test::ErrorOf;

TEST(PrinterUtils, RequestsWithoutPrinterName) {
    // None of these reach the printing service (they need no fixture).
    const Json cases[] = {Json::object(), Json{{"printer_name", 5}}, Json{{"paper_name", "A4"}}};
    for (const Json& data : cases) {
        EXPECT_EQ(GetDefaultPaperName(data), "");
        EXPECT_EQ(GetDefaultTrayName(data), "");
        // An empty object, not an empty optional: a request without a printer name is told apart
        // from one that names an unknown printer.
        EXPECT_EQ(GetPaperInfoJSON(data), Json::object());
        EXPECT_EQ(GetPapersJSON(data), Json::object());
        EXPECT_EQ(GetTraysJSON(data), Json::object());
        EXPECT_EQ(GetMediaTypesJSON(data), Json::object());
        EXPECT_NO_THROW(PurgePrinterJobs(data));
    }
}

TEST(PrinterUtils, PapersTraysAndMediaOfANamedOrTheDefaultPrinter) {
    TAVREL_REQUIRE_CUPS();
    // The default printer must offer the same papers, trays and media as the capture queue, since
    // both are compared with the same texts.
    for (const std::string& name : {CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"), std::string("default")}) {
        const Json data{{"printer_name", name}};
        EXPECT_EQ(GetDefaultPaperName(data), "A4") << name;
        EXPECT_EQ(GetDefaultTrayName(data), "Tray 1") << name;
        const Json papers = GetPapersJSON(data);
        ASSERT_TRUE(papers.contains("papers")) << name;
        EXPECT_EQ(papers["papers"][0], "A4");
        EXPECT_EQ(papers["papers"].size(), 4u);
        EXPECT_EQ(JsonText(GetTraysJSON(data)), R"({ "trays" : ["Tray 1", "Tray 2", "Manual Feed"] })");
        EXPECT_EQ(JsonText(GetMediaTypesJSON(data)), R"({ "mediaTypes" : ["Plain Paper", "Glossy Photo", "Labels"] })");
    }
    // "Default" with a capital letter is a printer's name.
    const Json capital{{"printer_name", "Default"}};
    EXPECT_EQ(ErrorOf([&] { GetPapersJSON(capital); }), "Printer \"Default\" doesn't exist.");
    EXPECT_EQ(ErrorOf([&] { GetDefaultPaperName(capital); }), "Printer \"Default\" doesn't exist.");
}

TEST(PrinterUtils, PaperInfo) {
    TAVREL_REQUIRE_CUPS();
    const std::string queue = CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE");
    // The paper name is matched without regard to case: "a4" finds "A4".
    const std::optional<Json> info = GetPaperInfoJSON({{"printer_name", queue}, {"paper_name", "a4"}});
    ASSERT_TRUE(info.has_value());
    // A4 is 595 x 842 points, so 595 * 600 / 72 = 4958.3 gives 4958 and 842 * 600 / 72 = 7016.7
    // gives 7017. The margin of 150 dots is a quarter inch: right is 4958 - 150, bottom 7017 -
    // 150.
    EXPECT_EQ(JsonText(*info), R"({ "dpi" : 600, "width" : 4958, "height" : 7017, )"
                               R"("printableArea" : { "left" : 150, "top" : 150, "right" : 4808, "bottom" : 6867 } })");
    // A missing paper name gives an empty object, an unknown paper or printer no value at all. The
    // unknown printer doesn't throw here, unlike in GetPapersJSON.
    EXPECT_EQ(GetPaperInfoJSON({{"printer_name", queue}}), Json::object());
    EXPECT_FALSE(GetPaperInfoJSON({{"printer_name", queue}, {"paper_name", "B5"}}).has_value());
    EXPECT_FALSE(GetPaperInfoJSON({{"printer_name", "no-such-queue"}, {"paper_name", "A4"}}).has_value());
}

// A printer whose papers are given by the test.
class PaperListPrinter : public TPrinter {
public:
    std::vector<std::string> papers;
    bool fail = false;
    ~PaperListPrinter() override {
        // Done here and not left to the base class, whose destructor can no longer reach this
        // class's overrides.
        SetDestroying();
        DoRelease();
    }

protected:
    void DoListPrinters(std::vector<std::string>& list) override { list = {"P"}; }
    int DoSelectPrinter(const std::string&) override { return 0; }
    void DoListPapers(std::vector<std::string>& list) override {
        if (fail) throw EPrinter("listing failed");
        list = papers;
    }
};

TEST(PrinterUtils, SupportsCustomPaper) {
    PaperListPrinter plain;
    // "custom-ish" merely resembles the entry that counts, so a loose match on the word would fail
    // here.
    plain.papers = {"A4", "custom-ish", "Letter"};
    EXPECT_FALSE(SupportsCustomPaper(plain));
    PaperListPrinter custom;
    custom.papers = {"A4", "Custom.WIDTHxHEIGHT"};
    EXPECT_TRUE(SupportsCustomPaper(custom));
    PaperListPrinter failing;
    // A failed listing is answered with false; the exception must not reach the caller.
    failing.fail = true;
    EXPECT_FALSE(SupportsCustomPaper(failing));

    // Placed here because the checks above need no printing service.
    TAVREL_REQUIRE_CUPS();
    TCUPSPrinter cups;
    cups.SetPrinter(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));
    EXPECT_TRUE(SupportsCustomPaper(cups));
}

TEST(PrinterUtils, PurgePrinterJobsEmptiesAQueue) {
    TAVREL_REQUIRE_CUPS();
    // Disabled, so pending jobs stay put.
    test::TestQueue queue("purge", {}, true);
    ASSERT_TRUE(queue.ok());
    for (int i = 0; i < 2; ++i) {
        TCUPSPrinter p;
        p.SetPrinter(queue.name());
        p.SetRawMode(true);
        p.BeginDoc();
        size_t written = 0;
        p.Write("data", 4, written);
        ASSERT_GT(p.EndDoc(), 0);
    }
    // Without two waiting jobs the 0 after the purge would prove nothing.
    ASSERT_EQ(test::ActiveJobCount(queue.name()), 2);
    PurgePrinterJobs({{"printer_name", queue.name()}});
    EXPECT_EQ(test::ActiveJobCount(queue.name()), 0);

    // An unknown name is an error, whereas a missing one is quietly ignored, as the first test
    // shows.
    EXPECT_EQ(ErrorOf([] {
                  PurgePrinterJobs({{"printer_name", "no-such-queue"}});
              }),
              "Printer \"no-such-queue\" doesn't exist.");
}

}  // namespace
}  // namespace tavrel
