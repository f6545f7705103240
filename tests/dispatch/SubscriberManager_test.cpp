#include "dispatch/SubscriberManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/Limits.h"
#include "support/FakeTestConnection.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using test::Binary;
using test::Text;
using test::TFakeConnection;
using test::TFrame;

// What the probe handlers did, in order.
std::mutex g_eventsLock;
std::vector<std::string> g_events;

void Record(const std::string& e) {
    std::lock_guard<std::mutex> lk(g_eventsLock);
    g_events.push_back(e);
}

std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> lk(g_eventsLock);
    return std::exchange(g_events, {});
}

// Does what its request's "do" says, so one handler covers the table's paths.
class TProbeHandler : public TSubscriber {
public:
    TProbeHandler(SubscriberManager& m, TMessageType t, std::string id, Json data)
        : TSubscriber(m, t, std::move(id), std::move(data)) {
        Record("create " + Id() + " " + JsonText(JsonData()));
        if (JsonData().value("do", "") == "throw-in-create") throw Exception("create failed");
    }
    TProbeHandler(SubscriberManager& m, TMessageType t, std::string id, TPayloadWindow data)
        : TSubscriber(m, t, std::move(id), std::move(data)) {
        Record("create " + Id() + " [" + std::string(DataStream().Bytes()) + "]");
    }
    ~TProbeHandler() override { Record("destroy " + Id()); }

    void Process() override {
        Record("process " + Id());
        const std::string what = JsonData().is_object() ? JsonData().value("do", "") : "wait";
        if (what == "finish") {
            SendMessage(Json{{"result", "OK"}}, true);
        } else if (what == "error") {
            SendError("it failed", 2, true);
        } else if (what == "throw") {
            throw Exception("process failed");
        } else if (what == "wait") {
            SetOnData([this](const TEventData& d) {
                Record("event " + Id() + " " +
                       (d.IsJSON() ? JsonText(*d.json) : "[" + std::string(d.window->Bytes()) + "]"));
                if (d.IsJSON() && d.json->value("finish", false)) Finish();
            });
        }
    }

    using TSubscriber::Ref;
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        TakeEvents();
        table_.Set(TMessageType::Ping, &CreateForJSON<TProbeHandler>);
        table_.Set(TMessageType::About, &CreateForJSON<TProbeHandler>);
        table_.Set(TMessageType::Usb, &IgnoreMessage);
        table_.Set(TMessageType::Hid, &IgnoreMessage);
        table_.SetData(TMessageType::PrintJob, &CreateForData<TProbeHandler>);
        table_.SetData(TMessageType::PrintJobGroup, &CreateForData<TProbeHandler>);
        logger_ = std::make_shared<TEventLog>(dir_ / "test.log");
        StartDispatcher();
    }
    void TearDown() override {
        if (manager_) manager_->OnClosed();
    }
    // A dispatcher handed the fixture's table as it is now.
    void StartDispatcher() {
        if (manager_) manager_->OnClosed();
        TDispatcherContext ctx;
        ctx.table = std::make_shared<const THandlerTable>(table_);
        ctx.logger = logger_;
        manager_ = CreateSubscriberManager(conn_, ctx);
    }

    static std::string Msg(const std::string& id, const std::string& type, const std::string& data) {
        Json m{{"id", id}, {"type", type}, {"data", data}};
        return m.dump();
    }
    std::string Log() { return test::ReadFile(dir_ / "test.log"); }

    test::TempDir dir_;
    TEventLogPtr logger_;
    TFakeConnection conn_;
    std::shared_ptr<TSubscriberManager> manager_;
    THandlerTable table_;
};

const std::string kIdNotFound =
    R"({ "id" : "NO_ID", "type" : "error", "data" : "Error: Malformed message. ID not found" })";

std::string Unsupported(const std::string& id) {
    return R"({ "id" : ")" + id +
           R"(", "type" : "error", "data" : "Error: Malformed message. Operation not supported or invalid message" })";
}

TEST_F(DispatcherTest, InstallsItselfOnTheConnection) {
    EXPECT_EQ(conn_.handler.get(), static_cast<IMessageHandler*>(manager_.get()));
}

// Messages the dispatcher answers itself, without a handler.
TEST_F(DispatcherTest, MalformedMessagesTable) {
    struct Case {
        std::string text;
        std::vector<TFrame> frames;
    } cases[] = {
        {R"({"type":"ping","data":"{}"})", {Text(kIdNotFound)}},
        {R"({"ID":"1","type":"ping"})", {Text(kIdNotFound)}},
        {R"([1,2])", {Text(kIdNotFound)}},
        {R"("just text")", {Text(kIdNotFound)}},
        {R"({"id":"1","type":"no_such_type"})", {Text(Unsupported("1"))}},
        {R"({"id":"2","type":"ping "})", {Text(Unsupported("2"))}},
        {R"({"id":"3","type":"Ping"})", {Text(Unsupported("3"))}},
        {R"({"id":"4","type":7})", {Text(Unsupported("4"))}},
        {R"({"id":"5"})", {Text(Unsupported("5"))}},
        // A row whose handler is not in this build answers like an unknown type.
        {R"({"id":"6","type":"get_papers"})", {Text(Unsupported("6"))}},
        {R"({"id":"7","type":"usb","data":"{}"})", {}},
        {R"({"id":"8","type":"hid","data":"{\"a\":1}"})", {}},
    };
    for (const Case& c : cases) {
        manager_->OnText(c.text);
        EXPECT_EQ(conn_.TakeFrames(), c.frames) << c.text;
    }
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DispatcherTest, BrokenJsonEndsTheConnectionWithoutReply) {
    const char* texts[] = {
        "{not json",
        R"({"id":"1","type":"ping","data":"{broken"})",
        R"({"id":null,"type":"ping"})",
        R"({"id":{"a":1},"type":"ping"})",
        R"({"id":[1],"type":"ping"})",
    };
    for (const char* t : texts) {
        EXPECT_ANY_THROW(manager_->OnText(t)) << t;
        EXPECT_TRUE(conn_.TakeFrames().empty()) << t;
    }
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DispatcherTest, RequestDataReachesTheHandler) {
    // A string holding JSON is parsed; an object or no "data" counts as {}.
    manager_->OnText(Msg("a", "ping", R"({"do":"wait","n":1})"));
    manager_->OnText(R"({"id":"b","type":"ping","data":{"a":1}})");
    manager_->OnText(R"({"id":"c","type":"ping"})");
    manager_->OnText(R"({"id":12,"type":"ping"})");
    EXPECT_EQ(TakeEvents(),
              (std::vector<std::string>{R"(create a { "do" : "wait", "n" : 1 })", "process a", "create b {}",
                                        "process b", "create c {}", "process c", "create 12 {}", "process 12"}));
}

TEST_F(DispatcherTest, ReplyEnvelopes) {
    manager_->OnText(Msg("7", "ping", R"({"do":"finish"})"));
    manager_->OnText(Msg("8", "ping", R"({"do":"error"})"));
    EXPECT_EQ(conn_.TakeFrames(), (std::vector<TFrame>{
                                      Text(R"({ "id" : "7", "type" : "message", "data" : { "result" : "OK" } })"),
                                      Text(R"({ "id" : "7", "type" : "message", "last" : true })"),
                                      Text(R"({ "id" : "8", "type" : "error", "data" : "it failed" })"),
                                      Text(R"({ "id" : "8", "type" : "message", "last" : true })"),
                                  }));
    manager_->SendBinary("id-1", "PAYLOAD");
    manager_->SendBinary("id-2", "");
    manager_->SendMessage("q\"\n", Json::array());
    EXPECT_EQ(conn_.TakeFrames(),
              (std::vector<TFrame>{Binary("PAYLOADid-1"),
                                   Text(R"({ "id" : "q\"\n", "type" : "message", "data" : [] })")}));
}

TEST_F(DispatcherTest, ErrorsAreLoggedWithPageTextOnOneLine) {
    manager_->SendError("x\r\nError forged", "bad\nthing");
    const std::string log = Log();
    EXPECT_NE(log.find("Job ID x\\r\\nError forged\r\nAdditional info: bad\\nthing"), std::string::npos) << log;
}

// A page's error texts and ids reach the page whole but the log only as a
// bounded head: a hundred errors with 1 MiB ids once added 100 MiB of log.
TEST_F(DispatcherTest, LongPageTextIsCutInTheLogNotInTheReply) {
    const std::string id(1 << 20, 'i');
    for (int i = 0; i < 20; ++i) manager_->OnText(Msg(id, "no_such_type", "{}"));
    const std::vector<TFrame> frames = conn_.TakeFrames();
    ASSERT_EQ(frames.size(), 20u);
    EXPECT_EQ(frames[0], Text(Unsupported(id)));
    const std::string log = Log();
    EXPECT_LT(log.size(), 20 * (limits::kMaxLoggedPageText + 200));
    EXPECT_NE(log.find(std::string(limits::kMaxLoggedPageText, 'i') + limits::kLogCutMarker +
                       "\r\nAdditional info: Error: Malformed message."),
              std::string::npos)
        << log.substr(0, 2000);
}

// Nesting past the limit is refused as text that is not JSON (the
// connection ends, nothing is sent), wherever it sits; at the limit the
// request reaches its handler.
TEST_F(DispatcherTest, DeepJsonIsRefusedLikeTextThatIsNotJson) {
    const size_t limit = limits::kMaxJsonDepth;
    auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // The message object is one level, "data"'s object another.
    const std::string atLimit = Msg("ok", "ping", R"({"do":"wait","x":)" + arrays(limit - 1) + "}");
    const std::string refused[] = {
        R"({"id":)" + arrays(3'000'000) + R"(,"type":"ping"})",
        R"({"id":"1","type":"ping","x":)" + arrays(limit) + "}",
        Msg("2", "ping", R"({"x":)" + arrays(limit) + "}"),
    };
    for (const std::string& t : refused) {
        EXPECT_THROW(manager_->OnText(t), Json::parse_error) << t.substr(0, 40);
        EXPECT_TRUE(conn_.TakeFrames().empty());
    }
    EXPECT_TRUE(TakeEvents().empty());
    manager_->OnText(R"({"id":"1","type":"ping","x":)" + arrays(limit - 1) + R"(,"data":"{\"do\":\"wait\"}"})");
    manager_->OnText(atLimit);
    const std::vector<std::string> events = TakeEvents();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1], "process 1");
    EXPECT_EQ(events[3], "process ok");
}

TEST_F(DispatcherTest, ConversationLifecycle) {
    manager_->OnText(Msg("1", "ping", R"({"do":"wait"})"));
    // Same id: goes to the running handler, whatever type it names now.
    manager_->OnText(Msg("1", "about", R"({"n":2})"));
    // An unknown type is refused even for a running id.
    manager_->OnText(Msg("1", "nope", "{}"));
    EXPECT_EQ(conn_.TakeFrames(), (std::vector<TFrame>{Text(Unsupported("1"))}));
    manager_->OnText(Msg("1", "ping", R"({"finish":true})"));
    EXPECT_EQ(conn_.TakeFrames(), (std::vector<TFrame>{Text(R"({ "id" : "1", "type" : "message", "last" : true })")}));
    // Finished inside the event: freed as soon as the event returns.
    EXPECT_EQ(TakeEvents(),
              (std::vector<std::string>{"create 1 { \"do\" : \"wait\" }", "process 1", "event 1 { \"n\" : 2 }",
                                        "event 1 { \"finish\" : true }", "destroy 1"}));
    // The id is free again: a new handler.
    manager_->OnText(Msg("1", "ping", R"({"do":"wait"})"));
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"create 1 { \"do\" : \"wait\" }", "process 1"}));
}

// The dispatcher knows handlers only through the table its creator handed
// it: the same message reaches a handler through one table and is unknown
// to a dispatcher given another.
TEST_F(DispatcherTest, RoutesThroughTheTableItWasHanded) {
    manager_->OnText(Msg("1", "about", R"({"do":"finish"})"));
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"create 1 { \"do\" : \"finish\" }", "process 1", "destroy 1"}));
    conn_.TakeFrames();

    table_ = THandlerTable{};
    table_.Set(TMessageType::Ping, &CreateForJSON<TProbeHandler>);
    StartDispatcher();
    manager_->OnText(Msg("2", "about", R"({"do":"finish"})"));
    EXPECT_EQ(conn_.TakeFrames(), (std::vector<TFrame>{Text(Unsupported("2"))}));
    EXPECT_TRUE(TakeEvents().empty());

    // No table at all: every type is unknown.
    manager_->OnClosed();
    manager_ = CreateSubscriberManager(conn_, TDispatcherContext{});
    manager_->OnText(Msg("3", "ping", "{}"));
    EXPECT_EQ(conn_.TakeFrames(), (std::vector<TFrame>{Text(Unsupported("3"))}));
}

// A conversation finished from another thread (a job's last state) is freed
// with its payload at the connection's next idle call, not at the page's
// next message.
TEST_F(DispatcherTest, AHandlerFinishedElsewhereIsFreedAtTheNextIdleCall) {
    manager_->OnBinary(std::make_shared<const std::string>(std::string("cpj\x02payload", 11) + "..JOB00001"));
    TakeEvents();
    std::thread([&] { manager_->SendLast("JOB00001"); }).join();
    EXPECT_TRUE(TakeEvents().empty());
    manager_->OnIdle();
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"destroy JOB00001"}));
}

TEST_F(DispatcherTest, FinishTwiceSendsTwoLastMessagesAndFreesOnce) {
    manager_->OnText(Msg("1", "ping", R"({"do":"wait"})"));
    manager_->SendLast("1");
    manager_->SendLast("1");
    EXPECT_EQ(conn_.TakeFrames().size(), 2u);
    TakeEvents();
    manager_->OnText(R"({"id":"z","type":"usb"})");
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"destroy 1"}));
}

TEST_F(DispatcherTest, HandlerFailuresLeaveTheMessage) {
    EXPECT_ANY_THROW(manager_->OnText(Msg("1", "ping", R"({"do":"throw-in-create"})")));
    // Nothing was mapped: the id makes a new handler next time.
    EXPECT_ANY_THROW(manager_->OnText(Msg("1", "ping", R"({"do":"throw"})")));
    TakeEvents();
    // Once mapped it stays mapped: the next message is an event.
    manager_->OnText(Msg("1", "ping", R"({"n":1})"));
    EXPECT_TRUE(conn_.TakeFrames().empty());
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{});  // the failed Process set no OnData
    manager_->OnClosed();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"destroy 1"});
}

std::string BinaryMessage(const std::string& head, const std::string& payload, const std::string& id) {
    return head + payload + "??" + id;
}

TEST_F(DispatcherTest, BinaryMessages) {
    auto send = [&](std::string bytes) { manager_->OnBinary(std::make_shared<const std::string>(std::move(bytes))); };
    send(std::string("cpj\x02", 4) + "0123456789");  // 14 bytes
    EXPECT_EQ(conn_.TakeFrames(), (std::vector<TFrame>{Text(kIdNotFound)}));
    send(BinaryMessage("xyz\x02\x02", "", "ABCDEFGH"));
    // The id is read as UTF-8: what is not UTF-8 cannot go into a text frame.
    send(BinaryMessage("xyz\x02\x02", "",
                       "\xC3\x84\xC3\x96"
                       "1234"));
    send(BinaryMessage("xyz\x02\x02", "",
                       "AB\xFF\xC0\xAF"
                       "CDE"));
    EXPECT_EQ(conn_.TakeFrames(), (std::vector<TFrame>{Text(Unsupported("ABCDEFGH")),
                                                       Text(Unsupported("\xC3\x84\xC3\x96"
                                                                        "1234")),
                                                       Text(Unsupported("AB\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                                                        "CDE"))}));

    // 15 bytes: a print job keeps one payload byte, a job group none.
    send(BinaryMessage(std::string("cpj\x02", 4), "P", "JOB00001"));
    send(BinaryMessage(std::string("cpjg\x02", 5), "", "GROUP001"));
    send(BinaryMessage(std::string("cpj\x02", 4), "more data", "JOB00001"));
    EXPECT_TRUE(conn_.TakeFrames().empty());
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"create JOB00001 [P]", "process JOB00001", "create GROUP001 []",
                                                      "process GROUP001", "event JOB00001 [more data]"}));
}

TEST_F(DispatcherTest, NothingLeavesAfterClosing) {
    manager_->OnText(Msg("1", "ping", R"({"do":"wait"})"));
    conn_.closed = true;  // the socket went first
    manager_->SendError("1", "dropped");
    manager_->SendMessage("1", Json{{"a", 1}});
    // The last message does not ask the socket.
    manager_->SendLast("1");
    EXPECT_EQ(conn_.TakeFrames(), (std::vector<TFrame>{Text(R"({ "id" : "1", "type" : "message", "last" : true })")}));
    conn_.closed = false;
    manager_->OnClosed();
    manager_->SendError("1", "after close");
    manager_->SendBinary("1", "x");
    manager_->SendLast("1");
    EXPECT_TRUE(conn_.TakeFrames().empty());
    EXPECT_EQ(Log().find("dropped"), std::string::npos);
    EXPECT_EQ(Log().find("after close"), std::string::npos);
}

// A page that hung up while its connection thread was busy: the work's
// errors go nowhere, and a group of 50 000 failing jobs once wrote 50 000
// log lines for nobody.
TEST_F(DispatcherTest, ErrorsForAGonePageAreNeitherSentNorLogged) {
    manager_->OnText(Msg("1", "ping", R"({"do":"wait"})"));
    conn_.gone = true;
    manager_->SendError("1", "nobody reads this");
    EXPECT_TRUE(conn_.TakeFrames().empty());
    EXPECT_EQ(Log().find("nobody reads this"), std::string::npos) << Log();
}

// Every running conversation holds memory (200 000 printer subscriptions of
// one page once took 86 MiB): past the cap a request is refused with an
// error and its last message, and a slot that ends is free again.
TEST_F(DispatcherTest, APageRunsAtMostTheCapOfConversationsAtOnce) {
    for (size_t i = 0; i < limits::kMaxPageHandlers; ++i)
        manager_->OnText(Msg("w" + std::to_string(i), "ping", R"({"do":"wait"})"));
    EXPECT_TRUE(conn_.TakeFrames().empty());
    TakeEvents();

    const std::string refusal = "Error: Too many requests running on this page. At most " +
                                std::to_string(limits::kMaxPageHandlers) + " may run at once";
    manager_->OnText(Msg("extra", "ping", "{}"));
    manager_->OnBinary(std::make_shared<const std::string>(BinaryMessage(std::string("cpj\x02", 4), "P", "JOBEXTRA")));
    EXPECT_EQ(conn_.TakeFrames(),
              (std::vector<TFrame>{Text(R"({ "id" : "extra", "type" : "error", "data" : ")" + refusal + R"(" })"),
                                   Text(R"({ "id" : "extra", "type" : "message", "last" : true })"),
                                   Text(R"({ "id" : "JOBEXTRA", "type" : "error", "data" : ")" + refusal + R"(" })"),
                                   Text(R"({ "id" : "JOBEXTRA", "type" : "message", "last" : true })")}));
    // Neither was processed; a running conversation still gets its events.
    manager_->OnText(Msg("w0", "ping", R"({"finish":true})"));
    EXPECT_EQ(TakeEvents(),
              (std::vector<std::string>{"create extra {}", "destroy extra", "create JOBEXTRA [P]", "destroy JOBEXTRA",
                                        "event w0 { \"finish\" : true }", "destroy w0"}));
    conn_.TakeFrames();
    manager_->OnText(Msg("next", "ping", R"({"do":"finish"})"));
    EXPECT_EQ(conn_.TakeFrames().size(), 2u);
    EXPECT_EQ(TakeEvents(),
              (std::vector<std::string>{"create next { \"do\" : \"finish\" }", "process next", "destroy next"}));
}

TEST_F(DispatcherTest, ClosingFreesRunningAndFinishedHandlers) {
    manager_->OnText(Msg("a", "ping", R"({"do":"wait"})"));
    manager_->OnText(Msg("b", "ping", R"({"do":"wait"})"));
    // Finished on another thread: waits for the connection thread.
    std::thread([&] { manager_->SendLast("b"); }).join();
    TakeEvents();
    manager_->OnClosed();
    auto events = TakeEvents();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"destroy a", "destroy b"}));
    manager_->OnClosed();  // again: nothing left
    EXPECT_TRUE(TakeEvents().empty());
}

// Remembers the handler it made, as a watcher would be told about it.
struct TCapture {
    static std::unique_ptr<TSubscriber> Make(SubscriberManager& m, TMessageType t, std::string id, Json d) {
        auto h = std::make_unique<TProbeHandler>(m, t, std::move(id), std::move(d));
        last = h.get();
        return h;
    }
    static inline TProbeHandler* last = nullptr;
};

// A call from another thread keeps its handler alive; the connection thread
// frees it only once the call has returned, and later calls find it gone.
TEST_F(DispatcherTest, HandlerOutlivesCallsFromOtherThreads) {
    table_.Set(TMessageType::Ping, &TCapture::Make);
    StartDispatcher();
    manager_->OnText(Msg("1", "ping", R"({"do":"wait"})"));
    TSubscriberRef<TProbeHandler> ref = TCapture::last->Ref(TCapture::last);

    std::atomic<bool> inside{false};
    std::thread watcher([&] {
        auto h = ref.Lock();
        ASSERT_TRUE(h);
        inside = true;
        // A slow call: it sends only once the close has begun, and takes its
        // time after that.
        EXPECT_TRUE(test::WaitUntil([&] { return h->ConnectionGone(); }, std::chrono::seconds(10)))
            << "the close never began";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        h->SendMessage(Json{{"state", "late"}}, true);
        Record("watcher done");
    });
    EXPECT_TRUE(test::WaitUntil([&] { return inside.load(); }, std::chrono::seconds(10)))
        << "the other thread never held the handler";
    manager_->OnClosed();
    watcher.join();
    EXPECT_FALSE(ref.Lock());
    auto events = TakeEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "watcher done");
    EXPECT_EQ(events.back(), "destroy 1");
    // Sent while closing: dropped.
    EXPECT_TRUE(conn_.TakeFrames().empty());
}

TEST_F(DispatcherTest, SendsFromManyThreadsStayWhole) {
    manager_->OnText(Msg("1", "ping", R"({"do":"wait"})"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) manager_->SendMessage("1", Json{{"t", t}, {"i", i}});
        });
    }
    for (auto& th : threads) th.join();
    const auto frames = conn_.TakeFrames();
    ASSERT_EQ(frames.size(), 1600u);
    for (const TFrame& f : frames) EXPECT_NO_THROW(Json::parse(f.data)) << f.data;
}

// A reply the connection's own thread writes at once may wait for a slow
// page; replies from other threads (job states, link data on the main
// thread) are meanwhile handed over, not held behind it.
TEST_F(DispatcherTest, AReplyWrittenAtOnceHoldsNoOtherThreadsReply) {
    manager_->OnText(Msg("1", "ping", R"({"do":"wait"})"));
    std::thread other;
    std::atomic<bool> otherSent{false};
    bool handedOver = false;
    bool slowPage = true;
    conn_.writer = std::this_thread::get_id();
    conn_.onWrite = [&] {
        if (!std::exchange(slowPage, false)) return;
        other = std::thread([&] {
            manager_->SendMessage("1", Json{{"from", "another thread"}});
            otherSent = true;
        });
        handedOver = static_cast<bool>(test::WaitUntil([&] { return otherSent.load(); }, std::chrono::seconds(5)));
    };
    manager_->SendMessage("1", Json{{"from", "the handler"}});
    other.join();
    conn_.writer = std::thread::id();
    EXPECT_TRUE(handedOver) << "another thread's reply waited for the slow page";
    const auto frames = conn_.TakeFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_NE(frames[0].data.find("another thread"), std::string::npos);
    EXPECT_NE(frames[1].data.find("the handler"), std::string::npos);
}

}  // namespace
}  // namespace tavrel
