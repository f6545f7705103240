// The registry frame and the lenient Base64 of the registry messages.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/CommonUtils.h"
#include "server/RegistryTestSupport.h"
#include "server/SocketUtils.h"
#include "support/TestSupport.h"

using namespace tavrel;
using namespace tavrel::test;
using Clock = std::chrono::steady_clock;

namespace {

// Owns both ends of one loopback connection and closes them when the test block ends. A test that
// closes an end itself must leave a value here that the destructor can handle: -1 for client, a
// fresh socket for server, which is closed unconditionally.
struct Pair {
    int client, server;
    Pair() { std::tie(client, server) = LoopbackPair(); }
    ~Pair() {
        if (client >= 0) close(client);
        close(server);
    }
    // Puts raw bytes on the wire past SendMessage, so a test can send broken or partial frames.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program.
    void Write(const std::string& bytes) const {
        ASSERT_EQ(send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
};

long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

TEST(RegistryFrame, OneByteTextIsSixBytesOnTheWireAndReadsBack) {
    Pair p;
    ASSERT_TRUE(TSocketJSONHelper::SendMessage(p.client, "x"));
    // The mark 0x02, the length 1 in four bytes with the highest first, then the text. The count 6
    // is passed because the literal has zero bytes, at which a plain C string would end.
    EXPECT_EQ(ReadAvailable(p.server, 200), std::string("\x02\x00\x00\x00\x01x", 6));

    ASSERT_TRUE(TSocketJSONHelper::SendMessage(p.client, "y"));
    std::string text;
    EXPECT_TRUE(TSocketJSONHelper::ReceiveMessage(p.server, text, kHeaderWithStart, 1000));
    EXPECT_EQ(text, "y");
}

TEST(RegistryFrame, LargestTextPassesAndOneByteMoreIsRefusedByBothSides) {
    const std::string largest(0x100000, 'a');
    {
        Pair p;
        // The frame is larger than the socket buffers: send while receiving.
        auto sent = std::async(std::launch::async, [&] { return TSocketJSONHelper::SendMessage(p.client, largest); });
        std::string text;
        EXPECT_TRUE(TSocketJSONHelper::ReceiveMessage(p.server, text, kHeaderWithStart, 5000));
        EXPECT_TRUE(sent.get());
        EXPECT_EQ(text, largest);
    }
    {
        Pair p;
        EXPECT_FALSE(TSocketJSONHelper::SendMessage(p.client, largest + "b"));
        EXPECT_FALSE(TSocketJSONHelper::SendMessage(p.client, ""));
        EXPECT_EQ(ReadAvailable(p.server, 100), "") << "a refused text sends nothing";
    }
    {
        Pair p;
        // The writer is cut off when the reader gives up: its result is moot.
        std::thread writer([&] {
            // SendMessage would refuse this text of 0x100001 bytes, so the frame goes out through
            // a plain send.
            const std::string f = Frame(largest + "b");
            (void)!send(p.client, f.data(), f.size(), MSG_NOSIGNAL);
        });
        // Starts non-empty to show that a failed receive clears the caller's string.
        std::string text = "stale";
        EXPECT_FALSE(TSocketJSONHelper::ReceiveMessage(p.server, text, kHeaderWithStart, 1000));
        EXPECT_EQ(text, "");
        close(p.server);  // lets the writer finish
        // ~Pair closes server without a check; the old number is already closed and could by then
        // belong to another descriptor.
        p.server = socket(AF_INET, SOCK_STREAM, 0);
        writer.join();
    }
}

TEST(RegistryFrame, HeaderModesAndMalformedHeaders) {
    struct Case {
        const char* name;
        std::string bytes;
        int mode;
        bool ok;
        std::string text;
    };
    // Kept apart from the text that follows: a, b and c are hex digits, so written in one literal
    // they would be read as part of the last \x escape.
    const std::string len3("\x00\x00\x00\x03", 4);
    // Read as signed 32-bit numbers, the two huge lengths would be -2147483648 and -1, which would
    // slip under a bare upper limit.
    const Case cases[] = {
        {"mode 0 with its 0x02", "\x02" + len3 + "abc", kHeaderWithStart, true, "abc"},
        {"mode 2, length first", len3 + "abc", kHeaderLengthOnly, true, "abc"},
        {"mode 0, first byte 0x03", "\x03" + len3 + "abc", kHeaderWithStart, false, ""},
        {"unknown mode", "\x02" + len3 + "abc", 1, false, ""},
        {"length 0", std::string("\x02\x00\x00\x00\x00", 5), kHeaderWithStart, false, ""},
        {"length 0x80000000", std::string("\x02\x80\x00\x00\x00", 5) + "abc", kHeaderWithStart, false, ""},
        {"length 0xFFFFFFFF", std::string("\x02\xFF\xFF\xFF\xFF", 5) + "abc", kHeaderWithStart, false, ""},
        {"bytes kept as they are", "\x02" + std::string("\x00\x00\x00\x04\xC3\xA9\x00z", 8), kHeaderWithStart, true,
         std::string("\xC3\xA9\x00z", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case, since a refused frame can leave unread bytes that the
        // next case would take for its header.
        Pair p;
        p.Write(c.bytes);
        std::string text;
        EXPECT_EQ(TSocketJSONHelper::ReceiveMessage(p.server, text, c.mode, 500), c.ok);
        EXPECT_EQ(text, c.text);
    }
}

TEST(RegistryFrame, HalfSentFrameTimesOutAndClosedPeerEndsAtOnce) {
    {
        Pair p;
        // Ten bytes are announced and three come, while the client end stays open: only the time
        // limit can end the wait.
        p.Write(std::string("\x02\x00\x00\x00\x0A", 5) + "abc");
        const auto t = Clock::now();
        std::string text;
        EXPECT_FALSE(TSocketJSONHelper::ReceiveMessage(p.server, text, kHeaderWithStart, 300));
        EXPECT_GE(MsSince(t), 300);
        EXPECT_LT(MsSince(t), 1500);
        EXPECT_EQ(text, "");
    }
    {
        // The header alone may take its limit and the text another one: each
        // part comes 0.6 limits after the last, so together they outlast one
        // limit while a loaded machine still has 0.4 limits of room for each.
        Pair p;
        const int limitMs = 1000;
        // With a limit of 1000 ms the parts leave at 0, 600 and 1200 ms. The header is complete at
        // 600, so the text has until about 1600 and comes well within it. The times are counted
        // from t, so a late wake does not push the next part back.
        const auto t = Clock::now();
        std::thread late([&] {
            p.Write(std::string("\x02\x00", 2));
            std::this_thread::sleep_until(t + std::chrono::milliseconds(limitMs * 6 / 10));
            p.Write(std::string("\x00\x00\x02", 3));
            std::this_thread::sleep_until(t + std::chrono::milliseconds(limitMs * 12 / 10));
            p.Write("ok");
        });
        std::string text;
        EXPECT_TRUE(TSocketJSONHelper::ReceiveMessage(p.server, text, kHeaderWithStart, limitMs));
        EXPECT_GE(MsSince(t), limitMs) << "the frame came within one limit: nothing was shown";
        EXPECT_EQ(text, "ok");
        late.join();
    }
    {
        Pair p;
        p.Write(std::string("\x02\x00\x00\x00\x0A", 5) + "abc");
        close(p.client);
        p.client = -1;
        const auto t = Clock::now();
        std::string text;
        EXPECT_FALSE(TSocketJSONHelper::ReceiveMessage(p.server, text, kHeaderWithStart, 5000));
        EXPECT_LT(MsSince(t), 2500) << "a peer gone mid-frame must not hold the reader";
    }
    {
        Pair p;
        close(p.server);
        p.server = socket(AF_INET, SOCK_STREAM, 0);
        // The first send may still be taken by the kernel; the peer's reset
        // makes a later one fail instead of waiting for ever.
        EXPECT_TRUE(WaitUntil([&] { return !TSocketJSONHelper::SendMessage(p.client, "hello"); },
                              std::chrono::seconds(5)))
            << "sends to a closed peer kept succeeding";
        EXPECT_FALSE(TSocketJSONHelper::SendMessage(-1, "hello"));
        std::string text;
        EXPECT_FALSE(TSocketJSONHelper::ReceiveMessage(-1, text, kHeaderWithStart, 100));
    }
}

TEST(RegistryBase64, EncodesStandardAndDecodesLeniently) {
    // Checked in both directions. The byte 0x66 of "f" gives the six-bit groups 25 and 32, which
    // are Z and g, and == fills up the group of four.
    const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"},
                                                           {"\xFF\xFE\xFD", "//79"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64EncodeText(plain), encoded);
        EXPECT_EQ(Base64DecodeText(encoded), plain);
    }
    // Only decoded, as encoding the result would not give these inputs back. Left-over bits are
    // dropped: Zm8 carries 18 bits, of which 16 make the two bytes of "fo".
    const std::pair<std::string, std::string> lenient[] = {
        {"Zm8", "fo"},  // padding left off
        {"Zg", "f"},
        {"Zm9v\r\nYmFy", "foobar"},  // line breaks
        {" Zm9v*YmE!", "fooba"},     // junk between and around
        {"Zm9v-_YmFy", "foobar"},    // the URL alphabet is not the standard one
        {"Zm8=Zm8=", "fo"},          // padding ends the data
        {"!!!", ""},
    };
    for (const auto& [encoded, plain] : lenient) EXPECT_EQ(Base64DecodeText(encoded), plain) << encoded;
}
