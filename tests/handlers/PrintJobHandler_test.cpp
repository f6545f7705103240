// The print-job handler on the real dispatcher and a private cupsd: the page
// side is a recording connection, the watcher is the real one (faster passes).
#include "handlers/detail/PrintJobHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/ConfigManager.h"
#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerContext.h"
#include "handlers/HandlerTable.h"
#include "printing/PrintJobsWatcher.h"
#include "support/HttpTestServer.h"
#include "support/LoopbackPeer.h"
#include "support/ScopedConfigHome.h"
#include "support/TestJobPayloads.h"
#include "support/TestSupport.h"

using namespace tavrel;
using namespace tavrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class RecordingConnection : public IWsConnection {
public:
    void SendText(std::string text) override {
        std::lock_guard<std::mutex> g(m_);
        texts_.push_back(Json::parse(text));
        if (leaveAfterFirstMessage) gone = true;
        cv_.notify_all();
    }
    void SendBinary(std::string) override {}
    void Close(uint16_t) override {}
    bool IsClosed() const override { return false; }
    bool IsGone() override { return gone; }

    // The page goes away as soon as it has heard anything.
    std::atomic<bool> leaveAfterFirstMessage{false};
    std::atomic<bool> gone{false};
    std::string RequestPath() const override { return "/"; }
    std::string Origin() const override { return "https://page.test"; }
    uint16_t RemotePort() const override { return 0; }
    void SetMessageHandler(std::shared_ptr<IMessageHandler>) override {}

    // Waits until a message with "last" arrived (or the time is up).
    bool WaitForLast(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] {
            for (const auto& t : texts_)
                if (t.contains("last")) return true;
            return false;
        });
    }
    std::vector<Json> Texts() {
        std::lock_guard<std::mutex> g(m_);
        return texts_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Json> texts_;
};

// "cpj" 0x02, the job, two unread bytes and the 8-byte id.
TBinaryPayload JobMessage(const std::string& dataPart, const Json& printer, const std::string& id = "job00001") {
    auto m = std::make_shared<std::string>("cpj\x02");
    *m += JobPayload(dataPart, printer.dump());
    *m += std::string("\0\0", 2) + id;
    return m;
}

// What the page heard, one short word per message, for sequence checks.
std::vector<std::string> Shape(const std::vector<Json>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        if (t.contains("last"))
            out.push_back("last");
        else if (t["type"] == "error")
            out.push_back("error");
        else if (t["data"].contains("result"))
            out.push_back(t["data"]["result"].get<std::string>());
        else if (t["data"].contains("state"))
            out.push_back("state");
        else
            out.push_back(t["data"].dump());
    }
    return out;
}

// A queue of the test's own, removed with the object.
struct PrivateQueue {
    std::string server = std::getenv("CUPS_SERVER");
    std::string name = "tavrel-h" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    explicit PrivateQueue(const std::string& deviceUri) {
        EXPECT_EQ(std::system(("lpadmin -h " + server + " -p " + name + " -E -v " + deviceUri + " -P " +
                               std::getenv("TAVREL_CUPS_PPD") + " 2>/dev/null")
                                  .c_str()),
                  0);
    }
    ~PrivateQueue() { (void)std::system(("lpadmin -h " + server + " -x " + name).c_str()); }
    static inline int counter = 0;
};

size_t CountFiles(const std::string& dir, const std::string& ending) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().string().size() >= ending.size() &&
            e.path().string().compare(e.path().string().size() - ending.size(), ending.size(), ending) == 0)
            ++n;
    return n;
}

class PrintJobHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("CUPS_SERVER") || !std::getenv("TAVREL_CUPS_CAPTURE_DIR"))
            GTEST_FAIL() << "CUPS_SERVER and TAVREL_CUPS_* are missing: run tests/fixtures/cups/up.sh first";
        OpenConfigAt(settings / "settings.config");
        watcher.Start();
        TDispatcherContext context;
        context.table = ServiceHandlerTable();
        auto handlers = std::make_shared<THandlerContext>();
        handlers->printJobs = std::shared_ptr<TPrintJobsWatcher>(&watcher, [](TPrintJobsWatcher*) {});
        context.handlers = std::move(handlers);
        dispatcher = std::make_unique<TSubscriberManager>(page, context);
    }
    void TearDown() override {
        dispatcher.reset();
        watcher.Stop();
    }
    std::vector<std::string> JobFolders() const { return test::EntriesIn(temp); }

    TempDir temp;
    TempDir settings;
    TempDir work;
    TempDir capture;  // made before TEMP points into the private folder
    ScopedEnv tempEnv{"TEMP", temp.path().c_str()};
    TPrintJobsWatcher watcher{nullptr, 200ms};
    RecordingConnection page;
    std::unique_ptr<TSubscriberManager> dispatcher;
};

}  // namespace

TEST_F(PrintJobHandlerTest, RawJobIsPrintedWatchedAndDone) {
    const std::string data = "^XA^FDlabel^FS^XZ\n";
    dispatcher->ProcessBinaryMessage(JobMessage("PCC=2|" + data,
                                                {{"type", 1}, {"name", std::getenv("TAVREL_CUPS_CAPTURE_QUEUE")}}));
    ASSERT_TRUE(page.WaitForLast(20s)) << JsonText(Json(page.Texts()));
    std::this_thread::sleep_for(600ms);  // nothing may follow the last message

    const auto texts = page.Texts();
    const auto shape = Shape(texts);
    ASSERT_GE(shape.size(), 4u) << JsonText(Json(texts));
    EXPECT_EQ(shape.front(), "Parsing OK. Starting printing");
    EXPECT_EQ(shape[shape.size() - 2], "QuilletJob done");
    EXPECT_EQ(shape.back(), "last");
    for (size_t i = 1; i + 2 < shape.size(); ++i) EXPECT_EQ(shape[i], "state") << JsonText(Json(texts));
    const Json& final = texts[texts.size() - 3]["data"];
    EXPECT_EQ(final["state"], 9) << final;
    EXPECT_EQ(final["state-description"], "completed");
    for (const auto& t : texts) EXPECT_EQ(t["id"], "job00001");

    // Both copies reached the device byte for byte, and the job folder is gone.
    const std::string prn = std::string(std::getenv("TAVREL_CUPS_CAPTURE_DIR")) + "/job-" +
                            std::to_string(final["id"].get<int>()) + ".prn";
    EXPECT_EQ(ReadFile(prn), data + data);
    EXPECT_TRUE(JobFolders().empty());
    EXPECT_EQ(watcher.SubscriptionCount(), 0u);
}

TEST_F(PrintJobHandlerTest, UnparsableJobGetsOneErrorAndTheLastMessage) {
    dispatcher->ProcessBinaryMessage(JobMessage("hello", {{"type", 9}}));
    const auto texts = page.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]["type"], "error");
    EXPECT_EQ(texts[0]["data"], "QuilletJob parsing error: Invalid printer type");
    EXPECT_TRUE(texts[1].contains("last"));
    EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobHandlerTest, FailingFileCancelsTheRestOfTheJob) {
    Json metadata = Json::array();
    for (const char* name : {"one.txt", "missing.txt", "three.txt"})
        metadata.push_back({{"file_name", name}, {"file_type", 1}, {"copies", 1}, {"file_content_type", 0}});
    const std::string zip =
        MakeZip(work, {{"metadata.json", metadata.dump()}, {"one.txt", "first\n"}, {"three.txt", "third\n"}});
    fs::permissions(capture.path(), fs::perms::all);  // the backend runs as lp
    PrivateQueue queue("capture:" + capture.path());
    dispatcher->ProcessBinaryMessage(JobMessage(zip, {{"type", 1}, {"name", queue.name}}));
    ASSERT_TRUE(page.WaitForLast(20s));
    std::this_thread::sleep_for(600ms);  // nothing may follow the last message

    const auto texts = page.Texts();
    const auto shape = Shape(texts);
    ASSERT_GE(shape.size(), 3u);
    EXPECT_EQ(shape.front(), "Parsing OK. Starting printing");
    EXPECT_EQ(shape[shape.size() - 2], "error") << JsonText(Json(texts));
    EXPECT_EQ(shape.back(), "last");
    const Json error = Json::parse(texts[texts.size() - 2]["data"].get<std::string>());
    EXPECT_EQ(error["file"], "missing.txt");
    EXPECT_EQ(error["id"], -1);
    EXPECT_EQ(error["description"].get<std::string>().rfind("Job cancelled: ", 0), 0u) << error;
    // Nothing of the job waits on disk for the page's next message.
    EXPECT_TRUE(JobFolders().empty());
    // Only the first file reached the printer.
    EXPECT_TRUE(WaitUntil([&] { return CountFiles(capture.path(), ".prn") > 0; }, 20s)) << "nothing was printed";
    std::this_thread::sleep_for(300ms);  // room for a second file that must not come
    EXPECT_EQ(CountFiles(capture.path(), ".prn"), 1u);

    // The first file's job was watched; it is dropped with the handler.
    dispatcher->OnClosed();
    EXPECT_EQ(watcher.SubscriptionCount(), 0u);
    EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobHandlerTest, ClosingThePageMidJobStopsTheWatching) {
    // A disabled queue holds the job at "pending" for as long as we like.
    PrivateQueue queue("file:///dev/null");
    ASSERT_EQ(std::system(("cupsdisable -h " + queue.server + " " + queue.name).c_str()), 0);

    dispatcher->ProcessBinaryMessage(JobMessage("raw bytes", {{"type", 1}, {"name", queue.name}}));
    EXPECT_TRUE(WaitUntil([&] { return Shape(page.Texts()).size() >= 3; }, 20s)) << "no state reached the page";
    const auto shape = Shape(page.Texts());
    ASSERT_GE(shape.size(), 3u);
    EXPECT_EQ(shape[1], "state");
    EXPECT_EQ(page.Texts()[1]["data"]["state"], 3);
    EXPECT_EQ(watcher.SubscriptionCount(), 1u);

    dispatcher->OnClosed();
    EXPECT_EQ(watcher.SubscriptionCount(), 0u);
    EXPECT_TRUE(JobFolders().empty());
    const size_t heard = page.Texts().size();
    std::this_thread::sleep_for(500ms);  // room for a state that must not come
    EXPECT_EQ(page.Texts().size(), heard);
}

TEST_F(PrintJobHandlerTest, EndedJobKeepsItsFolderUntilTheLastFileIsPrinted) {
    // The first file's job completes while the second is still downloading.
    WriteFile(work / "late.txt", "late file\n");
    HttpTestServer web({"--root", work.path()});
    Json metadata = Json::array();
    metadata.push_back({{"file_name", "first.txt"}, {"file_type", 1}, {"copies", 1}, {"file_content_type", 0}});
    metadata.push_back({{"file_name", "late.txt"}, {"file_type", 1}, {"copies", 1}, {"file_content_type", 4}});
    const std::string zip = MakeZip(work, {{"metadata.json", metadata.dump()},
                                           {"first.txt", "first file\n"},
                                           {"late.txt", Json{{"url", web.Url("/slow-files/late.txt")}}.dump()}});
    fs::permissions(capture.path(), fs::perms::all);
    PrivateQueue queue("capture:" + capture.path());
    std::thread page_([&] { dispatcher->ProcessBinaryMessage(JobMessage(zip, {{"type", 1}, {"name", queue.name}})); });
    ASSERT_TRUE(page.WaitForLast(20s));
    page_.join();
    EXPECT_EQ(Shape(page.Texts()).back(), "last");
    EXPECT_EQ(Shape(page.Texts())[page.Texts().size() - 2], "QuilletJob done");
    // Both files reached the printer; the folder went once printing ended.
    EXPECT_TRUE(WaitUntil([&] { return CountFiles(capture.path(), ".prn") >= 2; }, 20s))
        << "a file never reached the printer";
    EXPECT_EQ(CountFiles(capture.path(), ".prn"), 2u);
    EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobHandlerTest, WithoutAWatcherEveryFileIsReportedUnwatched) {
    dispatcher.reset();
    TDispatcherContext context;
    context.table = ServiceHandlerTable();
    dispatcher = std::make_unique<TSubscriberManager>(page, context);
    dispatcher->ProcessBinaryMessage(JobMessage("raw", {{"type", 1}, {"name", std::getenv("TAVREL_CUPS_NULL_QUEUE")}},
                                                "job00002"));
    const auto texts = page.Texts();
    // Nothing is left to wait for: the conversation ends like any other.
    ASSERT_EQ(Shape(texts).size(), 4u) << JsonText(Json(texts));
    EXPECT_EQ(texts[0]["data"]["result"], "Parsing OK. Starting printing");
    EXPECT_EQ(Shape(texts)[2], "QuilletJob done");
    EXPECT_EQ(Shape(texts)[3], "last");
    EXPECT_TRUE(JobFolders().empty());
    const Json& unwatched = texts[1]["data"];
    EXPECT_EQ(unwatched["file"].get<std::string>().rfind("raw", 0), 0u);
    EXPECT_EQ(unwatched["id"], -1);
    EXPECT_EQ(unwatched["description"], "Print job of this file could not be watched");
    EXPECT_EQ(JsonText(unwatched).find("\"file\""), 2u);
}

TEST_F(PrintJobHandlerTest, PackageWithoutFilesEndsRightAway) {
    const std::string zip = MakeZip(work, {{"metadata.json", "[]"}});
    dispatcher->ProcessBinaryMessage(JobMessage(zip, {{"type", 0}}));
    const auto texts = page.Texts();
    EXPECT_EQ(Shape(texts), (std::vector<std::string>{"Parsing OK. Starting printing", "QuilletJob done", "last"}))
        << JsonText(Json(texts));
    for (const auto& t : texts) EXPECT_EQ(t["id"], "job00001");
    EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobHandlerTest, CopiesStopWhenThePageIsGone) {
    // 9999 copies of 4 MiB would be 40 GB of spool file.
    fs::permissions(capture.path(), fs::perms::all);
    PrivateQueue queue("capture:" + capture.path());
    page.leaveAfterFirstMessage = true;
    const auto start = std::chrono::steady_clock::now();
    dispatcher->ProcessBinaryMessage(JobMessage("PCC=9999|" + std::string(4 << 20, 'R'),
                                                {{"type", 1}, {"name", queue.name}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Nothing reached the printing service and nothing is left to watch.
    EXPECT_EQ(watcher.SubscriptionCount(), 0u);
    EXPECT_EQ(CountFiles(capture.path(), ".prn"), 0u);
    EXPECT_TRUE(JobFolders().empty());
}

// --- Device printers and job groups ----------------------------------------

namespace {

// "cpjg" 0x02, the group, two unread bytes and the 8-byte id.
TBinaryPayload GroupMessage(const std::vector<std::string>& jobs, const std::string& id = "group001") {
    std::string part;
    Json index = Json::array();
    for (const auto& job : jobs) {
        index.push_back({{"startIndex", part.size()}, {"endIndex", part.size() + job.size() - 1}});
        part += job;
    }
    return std::make_shared<std::string>("cpjg\x02" + Int32LE(static_cast<int32_t>(jobs.size())) +
                                         Int32LE(static_cast<int32_t>(part.size())) + part + index.dump() +
                                         std::string("\0\0", 2) + id);
}

}  // namespace

TEST_F(PrintJobHandlerTest, DevicePrinterJobsSendTheBytesAndWatchNothing) {
    ScopedConfigHome home("tavrel-devjob");
    std::promise<std::string> got;
    LoopbackPeer peer([&](int fd) { got.set_value(LoopbackPeer::ReadAll(fd)); });
    WriteFile(home.ConfigDir() + "allow_list", "127.0.0.1:" + std::to_string(peer.Port()) + "\n");
    const Json printer = {{"type", 4}, {"ip", "127.0.0.1"}, {"port", peer.Port()}};

    // Nothing to watch: the job ends once its bytes are out, and lets go
    // of its payload and its folder then, not when the page leaves.
    const TBinaryPayload message = JobMessage("PCC=2|^XA^XZ", printer);
    dispatcher->ProcessBinaryMessage(message);
    auto bytes = got.get_future();
    ASSERT_EQ(bytes.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(bytes.get(), "^XA^XZ^XA^XZ");
    EXPECT_EQ(Shape(page.Texts()),
              (std::vector<std::string>{"Parsing OK. Starting printing", "QuilletJob done", "last"}));
    EXPECT_EQ(watcher.SubscriptionCount(), 0u);
    EXPECT_EQ(message.use_count(), 1) << "the finished handler still holds the payload";
    for (const std::string& entry : JobFolders())
        EXPECT_EQ(fs::path(entry).filename().string().rfind("pfg", 0), std::string::npos) << entry;
}

// A file group whose members give no page prints nothing; the page hears
// that nothing could be watched, and then the end of the conversation.
TEST_F(PrintJobHandlerTest, FileGroupWithoutAPrintablePageEnds) {
    const std::string group = MakeZip(work, {{"metadata.json", R"([{"file_name": "notes.bin", "file_type": 1}])"},
                                             {"notes.bin", "not a picture"}});
    const std::string zip = MakeZip(
        work, {{"metadata.json", Json::array({{{"file_name", "group.zip"}, {"file_type", 7}, {"copies", 1}}}).dump()},
               {"group.zip", group}});
    dispatcher->ProcessBinaryMessage(JobMessage(zip, {{"type", 1}, {"name", std::getenv("TAVREL_CUPS_NULL_QUEUE")}}));
    const auto texts = page.Texts();
    ASSERT_EQ(Shape(texts).size(), 4u) << JsonText(Json(texts));
    EXPECT_EQ(texts[1]["data"]["description"], "Print job of this file could not be watched") << JsonText(Json(texts));
    EXPECT_EQ(texts[1]["data"]["file"], "group.zip");
    EXPECT_EQ(Shape(texts)[2], "QuilletJob done");
    EXPECT_EQ(Shape(texts)[3], "last");
    EXPECT_TRUE(JobFolders().empty());
}

// A group goes on job after job on the connection thread, which reads
// nothing meanwhile: once its page has gone, the jobs not yet begun stay
// unprinted (a group of a million failing jobs once ran on for minutes).
TEST_F(PrintJobHandlerTest, GroupStopsBetweenJobsWhenItsPageHasGone) {
    ScopedConfigHome home("tavrel-gonegroup");
    // A printer nobody accepts for: a job's connection would wait in the
    // backlog, where a non-blocking accept finds it afterwards.
    int port = 0;
    const int printer = ListenOnLoopbackPort(8, port, SOCK_NONBLOCK);
    WriteFile(home.ConfigDir() + "allow_list", "127.0.0.1:" + std::to_string(port) + "\n");
    const std::string job = JobPayload("^XA^XZ", Json{{"type", 4}, {"ip", "127.0.0.1"}, {"port", port}}.dump());

    page.leaveAfterFirstMessage = true;  // gone once it has heard "Parsing OK"
    dispatcher->ProcessBinaryMessage(GroupMessage({job, job, job}));
    EXPECT_EQ(Shape(page.Texts()).front(), "Parsing OK. Starting printing");
    const int sent = accept4(printer, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_LT(sent, 0) << "a job of the group was sent after its page had gone";
    if (sent >= 0) close(sent);
    close(printer);
}

TEST_F(PrintJobHandlerTest, GroupsEndWhenEveryJobIsPrintedAndNoneIsWatched) {
    ScopedConfigHome home("tavrel-devgroup");
    WriteFile(home.ConfigDir() + "allow_list", "127.0.0.1:*\n");
    auto network = [](int port) {
        return JobPayload("^XA^XZ", Json{{"type", 4}, {"ip", "127.0.0.1"}, {"port", port}}.dump());
    };
    struct Case {
        const char* what;
        std::function<TBinaryPayload(int port)> message;
        std::vector<std::string> shape;
        std::string printed;  // what the network printer gets
    } cases[] = {
        {"no jobs",
         [](int) { return GroupMessage({}); },
         {"Parsing OK. Starting printing", "QuilletJobGroup done", "last"},
         ""},
        {"refused group",
         [](int) {
             auto m = std::make_shared<std::string>(*GroupMessage({}));
             (*m)[5] = 3;  // C = 3 with an empty index
             return TBinaryPayload(m);
         },
         {"error", "last"},
         ""},
        // The job that fails to parse costs only itself; the other is still printed.
        {"one of two fails",
         [&](int port) {
             return GroupMessage({"garbage", network(port)});
         },
         {"Parsing OK. Starting printing", "error", "QuilletJobGroup done", "last"},
         "^XA^XZ"},
    };
    for (const Case& c : cases) {
        std::promise<std::string> got;
        LoopbackPeer peer([&](int fd) { got.set_value(LoopbackPeer::ReadAll(fd)); });
        RecordingConnection groupPage;
        TDispatcherContext context;
        context.table = ServiceHandlerTable();
        auto handlers = std::make_shared<THandlerContext>();
        handlers->printJobs = std::shared_ptr<TPrintJobsWatcher>(&watcher, [](TPrintJobsWatcher*) {});
        context.handlers = std::move(handlers);
        TSubscriberManager groupDispatcher(groupPage, context);
        groupDispatcher.ProcessBinaryMessage(c.message(peer.Port()));
        ASSERT_TRUE(groupPage.WaitForLast(20s)) << c.what;
        const auto texts = groupPage.Texts();
        EXPECT_EQ(Shape(texts), c.shape) << c.what << ": " << JsonText(Json(texts));
        if (c.shape.front() == "error") {
            EXPECT_EQ(texts[0]["data"], "Invalid QuilletJobGroup: Jobs Count does not match JSON metadata value");
        }
        if (c.shape.size() == 4) {
            const Json error = Json::parse(texts[1]["data"].get<std::string>());
            EXPECT_EQ(error["client_job_index"], 0) << error;
            EXPECT_EQ(error["description"].get<std::string>().rfind("Invalid QuilletJob: ", 0), 0u) << error;
        }
        if (!c.printed.empty()) {
            auto bytes = got.get_future();
            ASSERT_EQ(bytes.wait_for(20s), std::future_status::ready);
            EXPECT_EQ(bytes.get(), c.printed);
        }
        groupDispatcher.OnClosed();
    }
    // The home folder of this test lies in TEMP too; no job folder is left beside it.
    for (const std::string& entry : JobFolders())
        EXPECT_EQ(fs::path(entry).filename().string().rfind("pfg", 0), std::string::npos) << entry;
}
