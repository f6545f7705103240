/*
 * Feeds request heads as plain strings to ParseUpgradeRequest and checks the verdict, the fields
 * and the answer it returns, with no socket or server involved. One complete head serves both for
 * the cuts that must ask for more and for the successful upgrade. A table covers the heads that
 * end in a refusal or are invalid.
 */
#include "server/UpgradeRequest.h"

#include <gtest/gtest.h>

#include <string>

using namespace tavrel::server;
using TVerdict = TUpgradeRequest::TVerdict;

namespace {

// Holds awkward but acceptable forms: a full URL with a query as the target, Upgrade as the second
// entry of the Connection list, and a tab and blanks around the origin. The test below expects the
// bare path and the trimmed origin.
const std::string kHead =
    "GET http://localhost:29443/getInstances?x=1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
    "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\nOrigin: \t https://page.example \r\n\r\n";

}  // namespace

// The connection hands over whatever has arrived: a head cut anywhere asks
// for more, and bytes after a whole head are the page's first frames.
TEST(UpgradeRequest, HeadCutAnywhereWaitsAndWhatFollowsIsLeftForTheWebSocket) {
    // Runs from the empty input up to a head that lacks only its last newline; the whole head is
    // left to the check below.
    for (size_t cut = 0; cut < kHead.size(); ++cut)
        EXPECT_EQ(ParseUpgradeRequest(std::string_view(kHead).substr(0, cut)).verdict, TVerdict::NeedMore) << cut;

    // The length is given because the bytes include zeros, at which a plain C string would end.
    const std::string frames("\x81\x80\0\0\0\0", 6);
    const TUpgradeRequest req = ParseUpgradeRequest(kHead + frames);
    EXPECT_EQ(req.verdict, TVerdict::Upgrade);
    EXPECT_EQ(req.used, kHead.size());
    EXPECT_EQ(req.path, "/getInstances");
    EXPECT_EQ(req.origin, "https://page.example");
    EXPECT_EQ(req.answer,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(UpgradeRequest, VerdictsOfHeadsThatDoNotUpgrade) {
    struct Case {
        std::string head;
        TVerdict verdict;
        std::string status;  // first line of the answer, empty: none
    } cases[] = {
        {"\x16\x03\x01 not http\r\n\r\n", TVerdict::Invalid, ""},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", TVerdict::Invalid, ""},  // no Origin: no answer at all
        {"GET / HTTP/1.1\r\nOrigin: o\r\n\r\n", TVerdict::Refused, "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.0\r\nOrigin: o\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: k\r\n\r\n",
         TVerdict::Refused, "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nOrigin: o\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: k\r\n"
         "Sec-WebSocket-Version: 8\r\n\r\n",
         TVerdict::Refused, "HTTP/1.1 426 Upgrade Required"},
    };
    for (const Case& c : cases) {
        const TUpgradeRequest req = ParseUpgradeRequest(c.head);
        EXPECT_EQ(req.verdict, c.verdict) << c.head;
        // An empty answer has no line end, so find gives npos and substr returns the empty string,
        // which matches a case whose status is empty.
        EXPECT_EQ(req.answer.substr(0, req.answer.find("\r\n")), c.status) << c.head;
    }
}
