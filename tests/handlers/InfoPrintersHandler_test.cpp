// The printer information requests through the dispatcher against the
// private cupsd of the fixture.
#include "handlers/detail/InfoPrintersHandler.h"

#include <gtest/gtest.h>

#include <thread>

#include "handlers/HandlerTestSupport.h"
#include "printing/PrinterInfo.h"
#include "printing/PrintersWatcher.h"
#include "support/CupsTestFixture.h"

namespace tavrel {
namespace {

using test::CupsEnv;

class InfoPrintersHandlerTest : public test::HandlerFixture {};

TEST_F(InfoPrintersHandlerTest, NamesAndDescriptionsWithTheirKeys) {
    TAVREL_REQUIRE_CUPS();
    test::TestQueue queue("handler-info");
    ASSERT_TRUE(queue.ok());

    // "locals_only" is accepted and changes nothing.  Other tests add and
    // remove queues on the same printing service meanwhile: an answer counts
    // when the list was the same before and after it.
    for (const Json& data : {Json::object(), Json{{"locals_only", true}}}) {
        for (int attempt = 0;; ++attempt) {
            const std::string before = JsonText(Json{{"result", PrinterNamesJSON()}});
            const auto answer = Ask("printers_list", data);
            if (before == JsonText(Json{{"result", PrinterNamesJSON()}}) || attempt == 4) {
                EXPECT_EQ(answer, Answer(before)) << data;
                break;
            }
        }
    }

    const std::string one = JsonText(Json{{"result", PrintersCompleteListJSON(queue.name())}});
    EXPECT_NE(one.find(R"("name" : ")" + queue.name() + R"(", "default" : false, "XDPI" : 600)"), std::string::npos)
        << one;
    // The accepted keys that change nothing, and keys of other JSON types.
    for (const Json& data :
         {Json{{"printer_name", queue.name()}},
          Json{{"printer_name", queue.name()}, {"detail_level", 1}, {"printer_icon", 1}, {"extended_attributes", "x"}}})
        EXPECT_EQ(Ask("printers_complete_list", data), Answer(one)) << data;

    // A printer_name that is no string means all printers.
    const Json all = DataOf(Ask("printers_complete_list", {{"printer_name", 5}}))["result"];
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0]["name"], CupsEnv("TAVREL_CUPS_NULL_QUEUE"));
    EXPECT_EQ(all[0]["default"], true);

    EXPECT_EQ(
        Ask("printers_complete_list", {{"printer_name", "no-such-queue"}}),
        Answer(
            R"({ "result" : [{ "name" : "no-such-queue", "error" : "Printer \"no-such-queue\" doesn't exist." }] })"));
}

TEST_F(InfoPrintersHandlerTest, NoPrintingServiceIsAnErrorReply) {
    // libcups reads CUPS_SERVER once per thread: a new thread sees this one.
    test::ScopedEnv server("CUPS_SERVER", "127.0.0.1:1");
    std::vector<std::string> complete, names;
    std::thread([&] {
        complete = Ask("printers_complete_list");
        names = Ask("printers_list");
    }).join();
    ASSERT_EQ(complete.size(), 2u);
    EXPECT_NE(complete[0].find(R"("type" : "error", "data" : "Could not get the printers info. Error: )"),
              std::string::npos)
        << complete[0];
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0].find(R"("type" : "error", "data" : "Unable to read the printer list: )"), std::string::npos)
        << names[0];
}

TEST_F(InfoPrintersHandlerTest, RefreshGoesThroughThePrintersWatcher) {
    EXPECT_EQ(Ask("refresh_printers"), Error("Failed to refresh printers."));
    THandlerContext context;
    context.printers = std::make_shared<TPrintersWatcher>(nullptr);
    int refreshes = 0;
    context.printers->PrintersManager()->SetOnRefresh([&] { ++refreshes; });
    StartDispatcher(context);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Ask("refresh_printers", Json::object(), std::to_string(i)),
                  Answer(R"({ "result" : "OK" })", std::to_string(i)));
    EXPECT_EQ(refreshes, 3);
}

TEST_F(InfoPrintersHandlerTest, SubscriptionsAnswerOnceAndEndOnlyOnACloseRequest) {
    struct Case {
        const char* type;
        const char* text;
    } cases[] = {{"on_printer_creation", "Not implemented"},
                 {"on_printer_modification", "Not implemented for UNIX systems"},
                 {"on_printer_deletion", "Not implemented for UNIX systems"}};
    for (const Case& c : cases) {
        const std::string id = c.type;
        EXPECT_EQ(Ask(c.type, Json::object(), id),
                  std::vector<std::string>{R"({ "id" : ")" + id + R"(", "type" : "message", "data" : { "result" : ")" +
                                           c.text + R"(" } })"});
        // Neither false, nor the text true, nor data that is no object ends it.
        EXPECT_TRUE(Ask(c.type, {{"close", false}}, id).empty());
        EXPECT_TRUE(Ask(c.type, {{"close", "true"}}, id).empty());
        EXPECT_TRUE(Ask(c.type, Json::array({1}), id).empty());
        EXPECT_EQ(Ask(c.type, {{"close", true}}, id), std::vector<std::string>{Last(id)});
    }
}

}  // namespace
}  // namespace tavrel
