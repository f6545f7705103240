// A page's road through the real connection server: TLS, the upgrade, the
// site lists, the headless answer for unknown sites and the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/CommonUtils.h"
#include "core/Process.h"
#include "core/UserInterface.h"
#include "dispatch/SubscriberManager.h"
#include "server/HTTPSServerListeningThread.h"
#include "support/HttpTestServer.h"
#include "support/MainLoop.h"
#include "support/ScopedConfigHome.h"
#include "support/TestPageServer.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

// Drives the real server from outside: the fixture writes the site lists, starts the server on
// them, and runs a Python client as a separate process that plays the pages. The client prints one
// JSON line per visit, and the test compares those lines with what each origin should have got.
class PageRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetUI(nullptr);  // headless: unknown sites are refused
        // Both lists are on disk before the server is built, so no visit can meet a missing list.
        test::WriteFile(home_.ConfigDir() + "allow_list", "allowed.example:8443\n");
        test::WriteFile(home_.ConfigDir() + "block_list", "*.blocked.example:*\n");
        TDispatcherContext context;
        context.logger = logger_;
        server_ = std::make_unique<test::PageServer>(context);
    }
    void TearDown() override { server_.reset(); }

    // One JSON line per visit, in order.
    std::vector<Json> Visit(const Json& specs) {
        ProcessResult r = RunProcess({"/usr/bin/python3",
                                      std::string(TAVREL_SOURCE_DIR) + "/tests/dispatch/clients/page_client.py",
                                      std::to_string(server_->Port()), specs.dump()});
        // A failed exit code does not stop the helper; the lines are still parsed, and one that is
        // not JSON makes the parse throw, which also fails the test.
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::vector<Json> out;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
        return out;
    }

    test::ScopedConfigHome home_{"tavrel-road"};
    test::TempDir certs_{"tavrel-road-certs"};
    // The log path is built from certs_, so this member must stay declared after it.
    TEventLogPtr logger_ = std::make_shared<TEventLog>(certs_ / "road.log");
    test::MainLoop loop_;
    std::unique_ptr<test::PageServer> server_;
};

TEST_F(PageRoadTest, SitesAreDecidedAndAllowedPagesReachTheDispatcher) {
    // The first origin differs from its list entry in letter case and must still match. Its 3
    // expected frames are the greeting, the error for id 9 and the NO_ID error.
    const Json specs = Json::array({
        Json{{"origin", "https://Allowed.Example:8443"},
             {"send",
              {R"({"id":"9","type":"no_such_type","data":"{}"})", R"({"type":"ping"})",
               R"({"id":"10","type":"usb","data":"{}"})"}},
             {"expect", 3}},
        Json{{"origin", "https://www.blocked.example"}, {"expect", 0}},
        Json{{"origin", "https://unknown.example"}, {"expect", 0}},
    });
    const std::vector<Json> visits = Visit(specs);
    // Stops here on a short result, since indexing past the end below would be undefined.
    ASSERT_EQ(visits.size(), 3u);

    const Json& allowed = visits[0];
    ASSERT_EQ(allowed["received"].size(), 3u) << allowed.dump();
    EXPECT_EQ(allowed["received"][0], R"({ "version" : ")" + GetAppVersion() + R"(", "connection" : "CONNECTED" })");
    EXPECT_EQ(
        allowed["received"][1],
        R"({ "id" : "9", "type" : "error", "data" : "Error: Malformed message. Operation not supported or invalid message" })");
    EXPECT_EQ(allowed["received"][2],
              R"({ "id" : "NO_ID", "type" : "error", "data" : "Error: Malformed message. ID not found" })");

    // One origin matches the block list and the other is on neither list, yet both pages see the
    // same 403 and no frames.
    for (const Json& refused : {visits[1], visits[2]}) {
        EXPECT_EQ(refused["close"], 403) << refused.dump();
        EXPECT_TRUE(refused["received"].empty()) << refused.dump();
    }
    // A refusal by default is not remembered.
    EXPECT_EQ(test::ReadFile(home_.ConfigDir() + "allow_list"), "allowed.example:8443\n");
    EXPECT_EQ(test::ReadFile(home_.ConfigDir() + "block_list"), "*.blocked.example:*\n");
}

}  // namespace
}  // namespace tavrel
