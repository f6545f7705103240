// Printer names and descriptions against the private cupsd of the fixture:
// every member comes from the real queue and its PPD.
#include "printing/PrinterInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/CommonUtils.h"
#include "printing/OSPrinters.h"
#include "support/CupsTestFixture.h"
#include "support/ErrorOf.h"

namespace tavrel {
namespace {

using test::CupsEnv;

// What the fixture's PPD gives every queue that uses it.
std::string PpdMembers() {
    return R"("trays" : ["Tray 1", "Tray 2", "Manual Feed"], )"
           R"("papers" : ["A4", "Letter", "A5", "Custom"], )";
}

TEST(PrinterInfo, DescriptionOfSharedStoppedAndPrivateRunningQueues) {
    TAVREL_REQUIRE_CUPS();
    test::TestQueue shared("info-shared", {"-o", "printer-is-shared=true"}, true);
    test::TestQueue unshared("info-private", {"-o", "printer-is-shared=false"});
    ASSERT_TRUE(shared.ok());
    ASSERT_TRUE(unshared.ok());

    struct Case {
        const test::TestQueue& queue;
        bool shared, connected;
    } cases[] = {{shared, true, false}, {unshared, false, true}};
    for (const Case& c : cases) {
        const Json list = PrintersCompleteListJSON(c.queue.name());
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(
            JsonText(list[0]),
            R"({ "name" : ")" + c.queue.name() +
                R"(", "default" : false, "XDPI" : 600, "YDPI" : 600, "isLocal" : true, "isNetwork" : false, )"
                R"("connected" : )" +
                BoolToText(c.connected) + R"(, "BIDIEnabled" : false, )" + PpdMembers() + R"("isShared" : )" +
                BoolToText(c.shared) +
                R"(, "port" : "file:///dev/null", "duplex" : true, "customPaperSupport" : true, )"
                R"("mediaTypes" : ["Plain Paper", "Glossy Photo", "Labels"], "manufacturer" : "Tavrel Test Works" })");
    }
}

TEST(PrinterInfo, AllPrintersInListOrderWithTheDefaultMarked) {
    TAVREL_REQUIRE_CUPS();
    const Json names = PrinterNamesJSON();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], CupsEnv("TAVREL_CUPS_NULL_QUEUE"));

    const Json all = PrintersCompleteListJSON("");
    // Queues other tests add meanwhile may change the list: compare the
    // fixture's own three.
    std::vector<std::string> described;
    for (const Json& d : all) {
        ASSERT_TRUE(d.contains("name")) << JsonText(d);
        ASSERT_FALSE(d.contains("error")) << JsonText(d);
        described.push_back(d["name"]);
        EXPECT_EQ(d["default"], d["name"] == CupsEnv("TAVREL_CUPS_NULL_QUEUE")) << JsonText(d);
        EXPECT_EQ(d["BIDIEnabled"], false);
        EXPECT_EQ(d.size(), 16u) << JsonText(d);
    }
    EXPECT_EQ(described.front(), CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
    for (const char* q : {"TAVREL_CUPS_CAPTURE_QUEUE", "TAVREL_CUPS_FAIL_QUEUE"})
        EXPECT_NE(std::find(described.begin(), described.end(), CupsEnv(q)), described.end()) << q;

    // A device URI with a path of the fixture's own.
    const Json capture = PrintersCompleteListJSON(CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE"));
    EXPECT_EQ(capture[0]["port"], "capture:" + CupsEnv("TAVREL_CUPS_CAPTURE_DIR"));
}

TEST(PrinterInfo, WithoutASystemDefaultNoPrinterIsTheDefault) {
    TAVREL_REQUIRE_CUPS();
    // A default naming no queue leaves the machine without one; the list
    // then starts with any printer, which is no reason to call it the default.
    test::ScopedEnv lpdest("LPDEST", nullptr);
    test::ScopedEnv printer("PRINTER", "tavrel-no-such-queue");
    Json all;
    std::thread([&] { all = PrintersCompleteListJSON(""); }).join();
    ASSERT_GE(all.size(), 3u) << JsonText(all);
    for (const Json& d : all) EXPECT_EQ(d["default"], false) << JsonText(d);
}

TEST(PrinterInfo, UnknownPrinterIsAnElementWithItsError) {
    TAVREL_REQUIRE_CUPS();
    EXPECT_EQ(JsonText(PrintersCompleteListJSON("no-such-queue")),
              R"([{ "name" : "no-such-queue", "error" : "Printer \"no-such-queue\" doesn't exist." }])");
}

TEST(PrinterInfo, NoPrintingServiceIsAnErrorNotAnEmptyList) {
    // A port nobody listens on: no list, no default printer.
    // libcups reads CUPS_SERVER once per thread: a new thread sees this one.
    test::ScopedEnv server("CUPS_SERVER", "127.0.0.1:1");
    std::string complete, names;
    std::thread([&] {
        complete = test::ErrorOf([] { PrintersCompleteListJSON(""); });
        names = test::ErrorOf([] { PrinterNamesJSON(); });
    }).join();
    EXPECT_EQ(complete.rfind("Could not get the printers info. Error: Unable to read the printer list: ", 0), 0u)
        << complete;
    EXPECT_EQ(names.rfind("Unable to read the printer list: ", 0), 0u) << names;
}

}  // namespace
}  // namespace tavrel
