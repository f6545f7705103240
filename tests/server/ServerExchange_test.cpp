// The WebSocket exchange seen from real clients: exact bytes from a raw
// client, fragmented messages from python3-websockets, replies from other
// threads, handler failures and stops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "core/JsonText.h"
#include "core/Limits.h"
#include "core/MainThread.h"
#include "server/ServerTestSupport.h"

using namespace tavrel;
using namespace tavrel::test;
using namespace std::chrono_literals;

namespace {

struct RawReply {
    std::string http, frames;
    bool eof = false;
};

RawReply ParseRaw(const std::string& out) {
    RawReply r;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        if (line.rfind("HTTP:", 0) == 0) r.http = line.substr(5);
        if (line.rfind("FRAMES:", 0) == 0) r.frames = line.substr(7);
        if (line == "EOF:yes") r.eof = true;
    }
    return r;
}

RawReply Raw(int port, std::vector<std::string> args) {
    args.insert(args.begin(), std::to_string(port));
    ProcessResult p = RunClient("ws_raw.py", args);
    EXPECT_EQ(p.exitCode, 0) << p.output;
    return ParseRaw(p.output);
}

nlohmann::json Frag(const nlohmann::json& plan) {
    ProcessResult p = RunClient("ws_frag.py", {plan.dump()});
    EXPECT_EQ(p.exitCode, 0) << p.output;
    try {
        return nlohmann::json::parse(p.output);
    } catch (...) {
        ADD_FAILURE() << "client output: " << p.output;
        return {};
    }
}

// A text frame the server sends, in hex.
std::string TextFrame(const std::string& text) {
    std::string head = "81";
    char len[8];
    snprintf(len, sizeof len, "%02x", static_cast<unsigned>(text.size()));
    return head + len + Hex(text);
}

}  // namespace

TEST(ServerExchange, ListenerReportsWaitingThenListeningOnALoopbackPort) {
    TestServer srv;
    ASSERT_GT(srv.Port(), 0);
    EXPECT_NE(srv.Port(), srv.MasterPort());
    EXPECT_EQ(srv.Statuses(), (std::vector<int>{0, 1}));
    int fd = Connect(static_cast<uint16_t>(srv.Port()));
    EXPECT_GE(fd, 0);
    close(fd);
    // Loopback only: ::1 answers, this machine's other addresses do not.
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
        sockaddr_storage a{};
        socklen_t len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        memcpy(&a, i->ifa_addr, len);
        bool loopback;
        if (a.ss_family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            v4->sin_port = htons(static_cast<uint16_t>(srv.Port()));
            loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) continue;  // needs a scope; proves nothing more
            v6->sin6_port = htons(static_cast<uint16_t>(srv.Port()));
            loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
        }
        int s = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool reached = connect(s, reinterpret_cast<sockaddr*>(&a), len) == 0;
        close(s);
        EXPECT_EQ(reached, loopback) << i->ifa_name << (a.ss_family == AF_INET ? " IPv4" : " IPv6");
    }
    freeifaddrs(list);
    auto start = std::chrono::steady_clock::now();
    srv.Stop();
    // Far below the stop's wait of 5 s, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "a stop with no connections does not wait";
}

TEST(ServerExchange, UpgradeAnswersAreExactBytes) {
    TestServer srv;
    const std::string connected = JsonText(Json{{"version", "1.0.0.0"}, {"connection", "CONNECTED"}});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string http;    // status line, empty: no HTTP bytes at all
        std::string frames;  // exact, or a prefix when prefixOnly
        bool prefixOnly = false;
    } cases[] = {
        {"no Origin header", {"--tls"}, "", ""},
        {"blank Origin header", {"--tls", "--header", "Origin:   "}, "", ""},
        {"refused page",
         {"--tls", "--header", "Origin: https://blocked.example"},
         "HTTP/1.1 101 Switching Protocols",
         "88020193"},
        {"information path from a refused page",
         {"--tls", "--path", "/getInstances", "--header", "Origin: https://blocked.example"},
         "HTTP/1.1 101 Switching Protocols",
         "81",
         true},
        {"lower-case origin header, accepted page",
         {"--tls", "--wait", "1", "--header", "origin:  https://page.example  "},
         "HTTP/1.1 101 Switching Protocols",
         TextFrame(connected)},
        {"binary message announced above 2 GiB - 1",
         {"--tls", "--header", "Origin: https://page.example", "--frame", "2,1,00,2147483648"},
         "HTTP/1.1 101 Switching Protocols",
         TextFrame(connected) + "880203f1"},
        {"binary fragments adding up to 2 GiB",
         {"--tls", "--header", "Origin: https://page.example", "--frame", "2,0,61", "--frame", "0,1,00,2147483647"},
         "HTTP/1.1 101 Switching Protocols",
         TextFrame(connected) + "880203f1"},
        // Lengths that need more than 32 bits: in a 32-bit size_t they would wrap to 1 and to 0.
        {"binary message announced at 4 GiB + 1",
         {"--tls", "--header", "Origin: https://page.example", "--frame", "2,1,00,4294967297"},
         "HTTP/1.1 101 Switching Protocols",
         TextFrame(connected) + "880203f1"},
        {"binary fragments adding up to 4 GiB",
         {"--tls", "--header", "Origin: https://page.example", "--frame", "2,0,61", "--frame", "0,1,00,4294967295"},
         "HTTP/1.1 101 Switching Protocols",
         TextFrame(connected) + "880203f1"},
        {"plain HTTP request without upgrade",
         {"--tls", "--no-upgrade", "--header", "Origin: https://page.example"},
         "HTTP/1.1 400 Bad Request",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawReply r = Raw(srv.Port(), c.args);
        EXPECT_EQ(r.http, c.http);
        if (c.prefixOnly)
            EXPECT_EQ(r.frames.substr(0, c.frames.size()), c.frames) << r.frames;
        else
            EXPECT_EQ(r.frames, c.frames);
    }

    // Only pages that carried an Origin reached the request callback.
    for (const std::string& o : srv.Origins()) EXPECT_FALSE(o.empty());
    EXPECT_EQ(srv.Origins().size(), 7u);
}

TEST(ServerExchange, InformationPathsAnswerAnyOriginThenCloseWith1000) {
    TestServer srv;
    ASSERT_TRUE(srv.WaitFor([&] { return srv.server->IsMaster(); }, 10s));
    auto ask = [&](const std::string& path) {
        RawReply r = Raw(srv.Port(), {"--tls", "--path", path, "--header", "Origin: https://blocked.example"});
        EXPECT_EQ(r.http, "HTTP/1.1 101 Switching Protocols");
        EXPECT_TRUE(r.eof) << "the server ends the connection after the close handshake";
        // One short text frame, then the close.
        EXPECT_GE(r.frames.size(), 12u);
        if (r.frames.size() < 12) return Json();
        EXPECT_EQ(r.frames.substr(0, 2), "81");
        EXPECT_EQ(r.frames.substr(r.frames.size() - 8), "880203e8");
        std::string body;
        for (size_t i = 4; i + 8 < r.frames.size(); i += 2)
            body += static_cast<char>(std::stoi(r.frames.substr(i, 2), nullptr, 16));
        return Json::parse(body);
    };
    // This process is the master and lists itself; the page's user (this
    // test's user too) is served by this instance.
    Json instances = ask("/getInstances?x=1");
    ASSERT_EQ(instances["instances"].size(), 1u);
    EXPECT_EQ(instances["instances"][0]["port"], srv.Port());
    Json worker = ask("/getWorkerInstance");
    EXPECT_EQ(worker["port"], srv.Port()) << worker.dump();
}

TEST(ServerExchange, TextFragmentsArriveOneByOneAndBinaryFragmentsJoined) {
    TestServer srv;
    const std::string connected = JsonText(Json{{"version", "1.0.0.0"}, {"connection", "CONNECTED"}});
    // Exact frames: an empty text, a text in 2 frames, a binary in 3 frames
    // with a ping between them.  The handler echoes what it gets.
    RawReply r = Raw(srv.Port(), {"--tls", "--wait", "1", "--header", "Origin: https://page.example", "--frame", "1,1,",
                                  "--frame", "1,0,6162", "--frame", "0,1,6364", "--frame", "2,0,0102", "--frame",
                                  "0,0,0304", "--frame", "9,1,70", "--frame", "0,1,05"});
    // The pong may overtake the echoes (control frames go first).
    std::string frames = r.frames;
    size_t pong = frames.find("8a0170");
    ASSERT_NE(pong, std::string::npos) << frames;
    frames.erase(pong, 6);
    EXPECT_EQ(frames, TextFrame(connected) + TextFrame("ab") + TextFrame("cd") + "82050102030405");
    auto h = srv.LastHandler();
    ASSERT_TRUE(h);
    {
        std::lock_guard<std::mutex> lk(h->lock);
        EXPECT_EQ(h->texts, (std::vector<std::string>{"ab", "cd"})) << "the empty text reaches nobody";
        EXPECT_EQ(h->binaries, (std::vector<std::string>{std::string("\1\2\3\4\5")}));
    }
    // Status 2 for each binary fragment, then 1 once (posted: they may trail).
    EXPECT_TRUE(srv.WaitFor([&] { return srv.Statuses().size() >= 6; }, 5s));
    EXPECT_EQ(srv.Statuses(), (std::vector<int>{0, 1, 2, 2, 2, 1}));
    EXPECT_TRUE(srv.WaitFor(
        [&] {
            std::lock_guard<std::mutex> lk(h->lock);
            return h->closed;
        },
        5s))
        << "the handler hears that its connection ended";

    // The same through a WebSocket library, which ends a fragmented message
    // with an empty final frame.
    nlohmann::json plan =
        nlohmann::json::parse(R"({"send": [["text", ["ab", "cd"]], ["binary", ["0102", "0304", "05"]]], "expect": 3})");
    plan["port"] = srv.Port();
    nlohmann::json out = Frag(plan);
    EXPECT_EQ(out["first"], connected);
    EXPECT_EQ(out["received"], nlohmann::json({"ab", "cd", {{"binary", "0102030405"}}}));
}

// Each text frame is one request, kept whole in memory and parsed: one byte
// past the limit closes the connection with 1009 as soon as the frame's
// header announces it (none of it is kept); at the limit it is delivered, and
// the service goes on serving pages.
TEST(ServerExchange, TextMessagesPastTheLimitCloseWith1009) {
    TestServerOptions o;
    o.echoUpTo = 64 * 1024;
    o.record = false;
    TestServer srv(o);
    const uint64_t limit = limits::kMaxTextMessage;
    const std::string connected = JsonText(Json{{"version", "1.0.0.0"}, {"connection", "CONNECTED"}});
    for (uint64_t past : {limit + 1, uint64_t{1} << 40}) {
        RawReply r = Raw(srv.Port(), {"--tls", "--header", "Origin: https://page.example", "--frame",
                                      "1,1,7b7d," + std::to_string(past)});
        EXPECT_EQ(r.frames, TextFrame(connected) + "880203f1") << past;
    }
    nlohmann::json out = Frag({{"port", srv.Port()}, {"fill", {limit, 3}}, {"expect", 2}});
    EXPECT_EQ(out["received"], nlohmann::json({std::to_string(limit) + " bytes", "xxx"}));
    EXPECT_EQ(out["close"], nullptr);
}

TEST(ServerExchange, ReplyFromAnotherThreadLeavesAtOnce) {
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> sentAt;
    std::weak_ptr<EchoHandler> handler;
    // Set once the server runs; read on its connection threads, which the
    // page's socket alone orders after it (invisible to the race checker).
    std::atomic<TestServer*> srvp{nullptr};
    TestServerOptions o;
    o.beforeText = [&](const std::string& text) {
        if (text != "later") return;
        auto h = srvp.load()->LastHandler();
        std::thread([&lock, &sentAt, h] {
            std::this_thread::sleep_for(20ms);
            std::lock_guard<std::mutex> lk(lock);
            sentAt.push_back(std::chrono::steady_clock::now());
            if (auto c = h->conn_.lock()) c->SendText("late");
        }).detach();
    };
    TestServer srv(o);
    srvp = &srv;
    nlohmann::json out = Frag({{"port", srv.Port()}, {"latency", 10}});
    std::lock_guard<std::mutex> lk(lock);
    ASSERT_EQ(out["late_times"].size(), 10u);
    ASSERT_EQ(sentAt.size(), 10u);
    std::vector<double> delays;
    for (size_t i = 0; i < sentAt.size(); ++i) {
        // Both clocks are CLOCK_MONOTONIC.
        double sent = std::chrono::duration<double>(sentAt[i].time_since_epoch()).count();
        delays.push_back(out["late_times"][i].get<double>() - sent);
    }
    std::sort(delays.begin(), delays.end());
    // Waiting out the 100 ms read cycle would put the median near 50 ms; the
    // median is robust against a loaded machine.
    EXPECT_LT(delays[delays.size() / 2], 0.025) << "worst " << delays.back();
}

// A reply may quote a page's stray bytes; a browser fails the whole
// connection on a text frame that is not UTF-8, so such bytes go out as U+FFFD.
TEST(ServerExchange, TextRepliesAreAlwaysUtf8) {
    // Set once the server runs; read on its connection threads, which the
    // page's socket alone orders after it (invisible to the race checker).
    std::atomic<TestServer*> srvp{nullptr};
    TestServerOptions o;
    o.beforeText = [&](const std::string& text) {
        if (text != "quote") return;
        if (auto c = srvp.load()->LastHandler()->conn_.lock()) c->SendText("bad \xff\xfe tag: caf\xc3\xa9 \xe2\x82");
    };
    TestServer srv(o);
    srvp = &srv;
    nlohmann::json plan = nlohmann::json::parse(R"({"send": [["text", ["quote"]]], "expect": 2})");
    plan["port"] = srv.Port();
    nlohmann::json out = Frag(plan);
    EXPECT_EQ(out["received"], nlohmann::json({"bad \ufffd\ufffd tag: caf\u00e9 \ufffd\ufffd", "quote"}));
}

TEST(ServerExchange, HandlerExceptionEndsConnectionAndDropsQueuedReplies) {
    // Set once the server runs; read on its connection threads, which the
    // page's socket alone orders after it (invisible to the race checker).
    std::atomic<TestServer*> srvp{nullptr};
    TestServerOptions o;
    o.beforeText = [&](const std::string& text) {
        if (text != "boom") return;
        auto c = srvp.load()->LastHandler()->conn_.lock();
        if (!c) return;
        // The handler's own reply is written at once; one from another
        // thread waits in the queue, which the failure drops.
        c->SendText("written before the failure");
        std::thread([c] { c->SendText("queued before the failure"); }).join();
        throw std::runtime_error("handler failed");
    };
    TestServer srv(o);
    srvp = &srv;
    RawReply r = Raw(srv.Port(),
                     {"--tls", "--header", "Origin: https://page.example", "--frame", "1,1," + Hex("boom")});
    EXPECT_EQ(r.frames, TextFrame(JsonText(Json{{"version", "1.0.0.0"}, {"connection", "CONNECTED"}})) +
                            TextFrame("written before the failure"));
    EXPECT_TRUE(srv.WaitFor([&] { return srv.server->ClientCount() == 0; }, 5s));
}

// A handler's replies are written as it makes them, waiting for the page:
// a long job's replies add up past the queue's cap and still all arrive,
// whole and in order, with a reply another thread queued meanwhile in its
// place among them.
TEST(ServerExchange, HandlerRepliesPastTheQueueCapArriveWholeAndInOrder) {
    constexpr int kImages = 9;
    constexpr size_t kImageSize = 8u << 20;
    static_assert(kImages * kImageSize > limits::kOutgoingQueueCap);
    auto image = [](int i) {
        std::string data(kImageSize, static_cast<char>('a' + i));
        data[i] = '!';  // no two alike, whatever their letter
        return data;
    };
    std::atomic<TestServer*> srvp{nullptr};
    TestServerOptions o;
    o.record = false;
    o.beforeText = [&](const std::string& text) {
        if (text != "scan") return;
        auto c = srvp.load()->LastHandler()->conn_.lock();
        if (!c) return;
        c->SendText("begin");
        for (int i = 0; i < kImages; ++i) {
            c->SendBinary(image(i));
            if (i == 0) std::thread([c] { c->SendText("from another thread"); }).join();
        }
        c->SendText("end");
    };
    TestServer srv(o);
    srvp = &srv;
    using J = nlohmann::json;
    const J plan = {{"port", srv.Port()},
                    {"steps", J::array({J::array({"send", "scan"}), J::array({"recv_until", "end"})})}};
    ProcessResult p = RunClient("ws_steps.py", {plan.dump()});
    nlohmann::json out = nlohmann::json::parse(p.output, nullptr, false);
    ASSERT_TRUE(out.is_object()) << p.output;

    nlohmann::json expected = nlohmann::json::array({"begin"});
    for (int i = 0; i < kImages; ++i) {
        const std::string data = image(i);
        unsigned char md[32];
        unsigned int mdLen = 0;
        EVP_Digest(data.data(), data.size(), md, &mdLen, EVP_sha256(), nullptr);
        expected.push_back({{"kind", "binary"},
                            {"length", data.size()},
                            {"sha256", Hex(std::string(reinterpret_cast<char*>(md), mdLen))}});
        if (i == 0) expected.push_back("from another thread");
    }
    expected.push_back("end");
    EXPECT_EQ(out["received"], expected) << out.dump().substr(0, 2000);
    EXPECT_EQ(out["close"], nullptr) << "closed with " << out["close"];
    EXPECT_EQ(out["error"], nullptr);
    for (const auto& line : srv.Logs()) EXPECT_EQ(line.find("stopped reading"), std::string::npos) << line;
}

namespace {

// The frames the server sent, as the raw client printed them.
struct TSentFrame {
    int opcode;
    bool fin;
    std::string payload;
};

std::vector<TSentFrame> ParseSentFrames(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::vector<TSentFrame> frames;
    for (size_t i = 0; i + 2 <= bytes.size();) {
        const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
        uint64_t length = b(i + 1) & 0x7f;
        size_t at = i + 2;
        const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra) {
            length = 0;
            for (size_t k = 0; k < extra; ++k) length = (length << 8) | b(at + k);
            at += extra;
        }
        if (at + length > bytes.size()) break;  // cut short: the caller sees it missing
        frames.push_back({b(i) & 0x0f, (b(i) & 0x80) != 0, bytes.substr(at, length)});
        i = at + length;
    }
    return frames;
}

// A file holding bytes, opened for reading (removed at once: the
// descriptor keeps it).
int FileWith(const std::string& bytes) {
    char path[] = "/tmp/tavrel-reply-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    ::unlink(path);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

}  // namespace

// A large reply leaves in frames of at most a megabyte, straight behind each
// other (continuation frames, the last one final), and what comes after it
// follows it; a control frame may only come between two of its frames.  A
// reply whose bytes lie in a file (then a tail in memory) leaves the same.
TEST(ServerExchange, LargeRepliesLeaveInMegabyteFramesInOrder) {
    const size_t kLarge = 2 * limits::kLargeFramePayload + 12345;
    std::string image(kLarge, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string small = "a small reply from a file";
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "from a file" : "from memory");
        std::atomic<TestServer*> srvp{nullptr};
        // Set on the connection's thread, read here.
        std::atomic<int> largeFd{-1};
        std::atomic<ino_t> largeInode{0};
        std::atomic<dev_t> largeDevice{0};
        TestServerOptions o;
        o.beforeText = [&](const std::string& text) {
            if (text != "big") return;
            auto c = srvp.load()->LastHandler()->conn_.lock();
            if (!c) return;
            if (fromFile) {
                // The tail crosses the file's end in the last frame.
                const int fd = FileWith(image.substr(0, kLarge - 9));
                struct stat file {};
                ::fstat(fd, &file);
                largeInode = file.st_ino;
                largeDevice = file.st_dev;
                largeFd = fd;
                TFileBytes large(fd, kLarge - 9);
                large.Append(image.substr(kLarge - 9));
                c->SendBinaryFile(std::move(large));
                TFileBytes little(FileWith(small.substr(0, 7)), 7);
                little.Append(small.substr(7));
                c->SendBinaryFile(std::move(little));
            } else {
                c->SendBinary(image);
            }
            c->SendText("after");
            c->Close(1000);
        };
        TestServer srv(o);
        srvp = &srv;
        RawReply r = Raw(srv.Port(), {"--tls", "--wait", "10", "--header", "Origin: https://page.example", "--frame",
                                      "1,1," + Hex("big"), "--frame", "9,1,70"});
        const std::vector<TSentFrame> frames = ParseSentFrames(r.frames);
        std::vector<std::string> binaries, texts;
        std::vector<int> framesPerBinary;
        int pongs = 0;
        bool inMessage = false;
        for (const TSentFrame& f : frames) {
            if (f.opcode == 0xa) {
                ++pongs;
                continue;
            }
            if (f.opcode == 8) break;
            EXPECT_EQ(f.opcode == 0, inMessage) << "a continuation only inside a message";
            if (f.opcode == 1 && f.fin) texts.push_back(f.payload);
            if (f.opcode == 2 || (f.opcode == 0 && inMessage)) {
                if (f.opcode == 2) {
                    binaries.emplace_back();
                    framesPerBinary.push_back(0);
                }
                ++framesPerBinary.back();
                EXPECT_LE(f.payload.size(), limits::kLargeFramePayload);
                binaries.back() += f.payload;
                inMessage = !f.fin;
            }
        }
        EXPECT_FALSE(inMessage);
        ASSERT_EQ(binaries.size(), fromFile ? 2u : 1u);
        EXPECT_EQ(framesPerBinary[0], 3);
        EXPECT_TRUE(binaries[0] == image) << "the message joined is " << binaries[0].size() << " bytes";
        if (fromFile) {
            EXPECT_EQ(binaries[1], small);
            // Sent, the file is closed (elsewhere than on the connection's
            // thread): its number is free, or another file's.
            EXPECT_TRUE(srv.WaitFor(
                [&] {
                    struct stat now {};
                    return ::fstat(largeFd, &now) != 0 || now.st_ino != largeInode || now.st_dev != largeDevice;
                },
                10s))
                << "the sent reply's file is still open";
        }
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[1], "after");
        // The ping leaves the client in a segment of its own: on a busy
        // machine it may reach the server after the close has gone, and is
        // then not answered.  Where it is, its pong came between frames (a
        // pong inside one would have broken the frames read above).
        EXPECT_LE(pongs, 1);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().opcode, 8);
    }
}

// Over TLS, a large reply's records leave in batches.  A page slow to read
// leaves the socket full, so batches go out in parts: the page still gets
// the reply whole, and the short one behind it.
TEST(ServerExchange, ASlowTlsPageGetsALargeReplyWholeAndWhatFollows) {
    const std::string image(6 * limits::kLargeFramePayload + 99, 'i');
    TestServer srv;
    // The client reads once the server's writes have filled the socket, and
    // stops after a second of silence.
    auto reply = std::async(std::launch::async, [&] {
        return Raw(srv.Port(), {"--tls", "--wait", "1", "--read-pause", "0.3", "--header",
                                "Origin: https://page.example", "--frame", "1,1," + Hex("big")});
    });
    // Sent once its echo has gone: the replies come from this thread.
    ASSERT_TRUE(srv.WaitFor(
        [&] {
            auto h = srv.LastHandler();
            if (!h) return false;
            std::lock_guard<std::mutex> lk(h->lock);
            return !h->texts.empty();
        },
        10s));
    auto c = srv.LastHandler()->conn_.lock();
    ASSERT_TRUE(c);
    c->SendBinary(image);
    c->SendText("after");
    const RawReply r = reply.get();
    std::string binary;
    std::vector<std::string> texts;
    for (const TSentFrame& f : ParseSentFrames(r.frames)) {
        if (f.opcode == 2 || f.opcode == 0) binary += f.payload;
        if (f.opcode == 1) texts.push_back(f.payload);
    }
    EXPECT_TRUE(binary == image) << binary.size() << " bytes came";
    // The greeting, the echo, then the short reply.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[2], "after");
}

// A reply's file that cannot be read to its end (cut short under the
// server's feet) ends the connection: the page never gets a message with a
// hole in it, nor anything behind it.
TEST(ServerExchange, ReplyFileCutShortEndsTheConnection) {
    std::atomic<TestServer*> srvp{nullptr};
    TestServerOptions o;
    o.beforeText = [&](const std::string& text) {
        if (text != "big") return;
        auto c = srvp.load()->LastHandler()->conn_.lock();
        if (!c) return;
        c->SendBinaryFile(TFileBytes(FileWith(std::string(1000, 'x')), 3 * limits::kLargeFramePayload));
        c->SendText("after");
    };
    TestServer srv(o);
    srvp = &srv;
    // The client waits up to 30 s for the server to end the connection.
    const auto t0 = std::chrono::steady_clock::now();
    RawReply r = Raw(srv.Port(), {"--tls", "--wait", "30", "--header", "Origin: https://page.example", "--frame",
                                  "1,1," + Hex("big")});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "the connection was left open";
    for (const TSentFrame& f : ParseSentFrames(r.frames)) {
        EXPECT_NE(f.opcode, 2) << "no part of the reply leaves";
        EXPECT_NE(f.payload, "after");
    }
    EXPECT_TRUE(srv.WaitFor(
        [&] {
            for (const auto& line : srv.Logs())
                if (line.find("could not be read") != std::string::npos) return true;
            return false;
        },
        5s));
}

// A reply made while a handler works reaches the page before the handler
// ends: here the handler goes on only once the page, having read it, says so
// on a second connection.
TEST(ServerExchange, ReplyMadeMidWorkReachesThePageBeforeTheHandlerEnds) {
    std::mutex lock;
    std::condition_variable seen;
    bool pageSawIt = false;
    std::atomic<TestServer*> srvp{nullptr};
    TestServerOptions o;
    o.beforeText = [&](const std::string& text) {
        if (text == "seen") {
            std::lock_guard<std::mutex> lk(lock);
            pageSawIt = true;
            seen.notify_all();
            return;
        }
        if (text != "work") return;
        auto c = srvp.load()->LastHandler()->conn_.lock();
        if (!c) return;
        c->SendText("started");
        std::unique_lock<std::mutex> lk(lock);
        const bool released = seen.wait_for(lk, 15s, [&] { return pageSawIt; });
        c->SendText(released ? "released" : "gave up waiting");
    };
    TestServer srv(o);
    srvp = &srv;
    using J = nlohmann::json;
    const J plan = {{"port", srv.Port()},
                    {"steps", J::array({J::array({"send", "work"}), J::array({"recv_until", "started"}),
                                        J::array({"tell", "seen"}), J::array({"recv_until", "work"})})}};
    ProcessResult p = RunClient("ws_steps.py", {plan.dump()});
    nlohmann::json out = nlohmann::json::parse(p.output, nullptr, false);
    ASSERT_TRUE(out.is_object()) << p.output;
    EXPECT_EQ(out["received"], nlohmann::json({"started", "released", "work"})) << p.output;
}

TEST(ServerExchange, MasterPortSortsByFirstByte) {
    struct Case {
        const char* name;
        bool useSSL;
        std::vector<std::string> rawArgs;  // ws_raw.py against the master port
        std::string http;
    } cases[] = {
        {"capital letter: plain HTTP although TLS is on",
         true,
         {"--header", "Origin: https://blocked.example"},
         "HTTP/1.1 101 Switching Protocols"},
        {"TLS handshake although TLS is off",
         false,
         {"--tls", "--header", "Origin: https://blocked.example"},
         "HTTP/1.1 101 Switching Protocols"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServerOptions o;
        o.useSSL = c.useSSL;
        TestServer srv(o);
        ASSERT_TRUE(srv.WaitFor([&] { return srv.server->IsMaster(); }, 10s));
        RawReply r = Raw(srv.MasterPort(), c.rawArgs);
        EXPECT_EQ(r.http, c.http);
        EXPECT_EQ(r.frames, "88020193");
    }

    TestServer srv;
    ASSERT_TRUE(srv.WaitFor([&] { return srv.server->IsMaster(); }, 10s));
    // Bytes that close the socket at once, without a connection thread.
    for (unsigned char first : {0x00, 0x01, 0x67 /* g */, 0x80, 0x17}) {
        SCOPED_TRACE(static_cast<int>(first));
        int fd = Connect(srv.MasterPort());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, &first, 1, 0), 1);
        int ms = MsUntilClosed(fd, 2000);
        EXPECT_GE(ms, 0);
        EXPECT_LT(ms, 1000);
        close(fd);
    }
    // 0x02 opens a registry channel, on either port.
    for (uint16_t port : {srv.MasterPort(), static_cast<uint16_t>(srv.Port())}) {
        SCOPED_TRACE(port);
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        std::string msg = "{\"action\":\"check_health_instance\",\"sid\":\"" + std::to_string(getuid()) + "\"}";
        std::string frame = "\x02";
        for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((msg.size() >> shift) & 0xff);
        frame += msg;
        ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
        std::string got;
        char buf[512];
        while (got.find('}') == std::string::npos) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, n);
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], '\x02');
        EXPECT_NE(got.find("check_health_instance"), std::string::npos) << got;
        close(fd);
    }
    // A silent client is treated as on the own port: TLS here, and closed
    // after 2 s of silence.
    int fd = Connect(srv.MasterPort());
    ASSERT_GE(fd, 0);
    int ms = MsUntilClosed(fd, 5000);
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 3000);
    close(fd);
}

TEST(ServerExchange, MasterPortClientSilentPast100msIsServedAsOnTheOwnPort) {
    TestServerOptions o;
    o.useSSL = false;
    TestServer srv(o);
    ASSERT_TRUE(srv.WaitFor([&] { return srv.server->IsMaster(); }, 10s));
    // With TLS off the own-port rule means plain HTTP: a late plain request
    // is upgraded, a late TLS handshake meets a plain HTTP server.
    RawReply plain = Raw(srv.MasterPort(), {"--delay", "0.3", "--header", "Origin: https://blocked.example"});
    EXPECT_EQ(plain.http, "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(plain.frames, "88020193");
    ProcessResult tls = RunClient("ws_raw.py", {std::to_string(srv.MasterPort()), "--tls", "--delay", "0.3", "--header",
                                                "Origin: https://blocked.example"});
    EXPECT_EQ(tls.output.rfind("TLS:failed", 0), 0u) << tls.output;
}

TEST(ServerExchange, OwnPortClosesSilentClientsAfterTwoSeconds) {
    TestServer srv;
    int fd = Connect(static_cast<uint16_t>(srv.Port()));
    int ms = MsUntilClosed(fd, 5000);
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 3000);
    close(fd);
    EXPECT_TRUE(srv.WaitFor([&] { return srv.server->ClientCount() == 0; }, 2s));
}

TEST(ServerExchange, StopReturnsWhileAHandlerIsStillBusy) {
    std::atomic<bool> release{false}, inHandler{false};
    std::atomic<pid_t> connectionThread{0};
    TestServerOptions o;
    o.stopWait = 300ms;
    o.beforeText = [&](const std::string&) {
        connectionThread = gettid();  // handlers work on their connection's thread
        inHandler = true;
        EXPECT_TRUE(WaitUntil([&] { return release.load(); }, 30s)) << "the test never released the handler";
    };
    auto srv = std::make_unique<TestServer>(o);
    int port = srv->Port();
    std::thread client([port] {
        Raw(port, {"--tls", "--wait", "10", "--header", "Origin: https://page.example", "--frame", "1,1,6869"});
    });
    ASSERT_TRUE(srv->WaitFor([&] { return inHandler.load(); }, 10s));
    auto handler = srv->LastHandler();
    auto start = std::chrono::steady_clock::now();
    srv->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    srv.reset();  // listener, main loop and callbacks gone; the connection lives on
    release = true;
    client.join();
    // The connection thread finishes on its own, touching nothing freed.
    {
        std::unique_lock<std::mutex> lk(handler->lock);
        EXPECT_TRUE(handler->changed.wait_for(lk, 10s, [&] { return handler->closed; }));
    }
    // ... and gives back what it held (its TLS session) when it ends, which
    // comes after the handler hears the close: the process must not end first.
    EXPECT_TRUE(WaitUntil([&] { return handler->conn_.expired(); }, 10s)) << "the connection outlived its thread";
    // The last reference goes before the connection's destructor has run
    // (and freed the TLS context it shared): its thread ends after that.
    const std::string task = "/proc/self/task/" + std::to_string(connectionThread.load());
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(task); }, 10s))
        << "the connection's thread did not end";
}

TEST(ServerExchange, StopCancelsARequestWaitingForTheMainThread) {
    // This thread plays the main thread and serves nothing until it stops:
    // the connection's request callback stays queued.
    mainthread::Reset();
    mainthread::SetMainThread();
    // An earlier test's wake-up must not pass for this test's queued call.
    for (uint64_t stale; read(mainthread::WakeFd(), &stale, sizeof stale) > 0;) {
    }
    std::atomic<bool> asked{false};
    server::THTTPSServerListeningThread srv(FreePort());
    srv.SetCertificate(Certificates().cert, Certificates().key);
    srv.Callbacks.OnRequest = [&](const std::string&, const std::shared_ptr<IWsConnection>&, std::string&) {
        asked = true;
        return true;
    };
    srv.Start();
    ASSERT_TRUE(WaitUntil([&] { return srv.OwnPort() != 0; }, 10s)) << "the server never listened";
    int port = srv.OwnPort();
    std::thread client([port] { Raw(port, {"--tls", "--wait", "10", "--header", "Origin: https://page.example"}); });
    // The upgrade is done and the call queued: the queue wakes its (absent) server.
    EXPECT_TRUE(WaitUntil(
        [] {
            pollfd p{mainthread::WakeFd(), POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        },
        20s))
        << "the connection's request never reached the main thread's queue";
    auto start = std::chrono::steady_clock::now();
    srv.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(asked) << "a stop does not run the prompt it cancels";
    EXPECT_EQ(srv.ClientCount(), 0u);
    client.join();
}
