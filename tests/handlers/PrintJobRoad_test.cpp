// A page's print job end to end: a WebSocket client over wss, the real
// connection server and dispatcher, the print-job handler, the watcher and a
// private cupsd whose capture backend keeps what each job delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "core/Process.h"
#include "core/UserInterface.h"
#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerContext.h"
#include "handlers/HandlerTable.h"
#include "printing/PrintJobsWatcher.h"
#include "server/HTTPSServerListeningThread.h"
#include "support/DrawnFileTestFixture.h"
#include "support/HttpTestServer.h"
#include "support/MainLoop.h"
#include "support/OpensslTestTool.h"
#include "support/ScopedConfigHome.h"
#include "support/TestJobPayloads.h"
#include "support/TestPageServer.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Host and port repeat the entry SetUp writes to allow_list, so the two have to change together.
const char* const kPrintPageOrigin = "https://shop.example:8443";

// The id has to be exactly 8 bytes, as it is the message's fixed-size tail;
// ALeavingPageStopsItsBusyJobs also cuts it back off by that length.
std::string BinaryJob(const std::string& dataPart, const Json& printer, const std::string& id) {
    // The explicit length 2 matters: built from a plain C string, the two NUL bytes would be lost
    // and the id would move forward.
    return "cpj\x02" + test::JobPayload(dataPart, printer.dump()) + std::string("\0\0", 2) + id;
}

// A directory is listed in no particular order, so a caller must sort the paths or accept a file
// at either position. Files with other endings are passed over.
std::vector<fs::path> Captured(const std::string& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".prn") out.push_back(e.path());
    return out;
}

// Each test gets its own queue, folders, watcher and server. The print job's folder appears in
// spool_, the bytes the printer received in capture_, and frames and helper files in work_, so a
// test can check each place by itself.
class PrintJobRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here ends SetUp before the queue is named and the server is made. TearDown
        // still runs after it, so it has to cope with both being absent.
        if (!std::getenv("CUPS_SERVER") || !std::getenv("TAVREL_CUPS_PPD"))
            GTEST_FAIL() << "CUPS_SERVER and TAVREL_CUPS_* are missing: run tests/fixtures/cups/up.sh first";
        SetUI(nullptr);
        test::WriteFile(home_.ConfigDir() + "allow_list", "shop.example:8443\n");

        fs::permissions(capture_.path(), fs::perms::all);  // the backend runs as lp
        // The process id keeps two runs against one cupsd apart. Tests in the same process reuse
        // the name, which works because TearDown removes the queue after each. It is set before
        // lpadmin runs, so a queue is also removed when a later step of SetUp fails.
        queue_ = "tavrel-road-" + std::to_string(getpid());
        // After -p, the -E switch enables the queue and lets it accept jobs; without it the jobs
        // would not be printed.
        ASSERT_EQ(RunProcess({"/usr/sbin/lpadmin", "-h", std::getenv("CUPS_SERVER"), "-p", queue_, "-E", "-v",
                              "capture:" + capture_.path(), "-P", std::getenv("TAVREL_CUPS_PPD")})
                      .exitCode,
                  0);

        watcher_.Start();
        TDispatcherContext context;
        auto handlers = std::make_shared<THandlerContext>();
        // The deleter does nothing because the fixture owns watcher_ as a plain member. The
        // handlers merely borrow it, so the server that holds them must go before the watcher
        // does.
        handlers->printJobs = std::shared_ptr<TPrintJobsWatcher>(&watcher_, [](TPrintJobsWatcher*) {});
        context.handlers = std::move(handlers);
        context.table = ServiceHandlerTable();
        server_ = std::make_unique<test::PageServer>(context);
    }
    void TearDown() override {
        // The server goes first, since its handlers still point at watcher_. The queue is removed
        // last, when nobody prints to it or watches it any more.
        server_.reset();
        watcher_.Stop();
        if (!queue_.empty()) RunProcess({"/usr/sbin/lpadmin", "-h", std::getenv("CUPS_SERVER"), "-x", queue_});
    }

    // Sends the frames as one page and returns the texts it heard (after
    // the connection's greeting).
    // With leaveWhen, the page goes away as soon as that file exists.
    std::vector<Json> Send(const std::vector<std::string>& frames, const std::string& leaveWhen = "") {
        // The page is a separate process, and this call blocks until it ends. A test that has to
        // act while the job is running therefore calls Send on a thread of its own.
        std::vector<std::string> args{"/usr/bin/python3", TAVREL_SOURCE_DIR "/tests/handlers/clients/job_client.py"};
        if (!leaveWhen.empty()) {
            args.push_back("--leave-when");
            args.push_back(leaveWhen);
        }
        // The options come before the positional arguments, which are the port, the origin, "60"
        // and then one path per frame.
        for (const std::string& a : {std::to_string(server_->Port()), std::string(kPrintPageOrigin), std::string("60")})
            args.push_back(a);
        // Frames travel as files because they contain NUL bytes, which a command-line argument
        // cannot carry. The running number keeps the names distinct over several calls in one
        // test.
        for (size_t i = 0; i < frames.size(); ++i) {
            const std::string path = work_ / ("frame" + std::to_string(frameCount_++));
            test::WriteFile(path, frames[i]);
            args.push_back(path);
        }
        // An ASSERT cannot be used in a function that returns a value, so a failed client is
        // recorded here and the code goes on to parse its output.
        ProcessResult r = RunProcess(args);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::vector<Json> out;
        const Json result = Json::parse(r.output);
        // Entry 0 is the greeting. Each entry is a string that itself holds JSON, hence the second
        // parse. If nothing was received, the loop does not run and the result is empty.
        for (size_t i = 1; i < result["received"].size(); ++i)
            out.push_back(Json::parse(result["received"][i].get<std::string>()));
        return out;
    }

    ::testing::AssertionResult WaitForNoConnection(std::chrono::milliseconds limit) {
        return test::WaitUntil([&] { return server_->Server().ClientCount() == 0; }, limit);
    }

    // A job is busy once its folder is there.
    ::testing::AssertionResult WaitForJobFolder(std::chrono::milliseconds limit) {
        return test::WaitUntil([&] { return !fs::is_empty(spool_.path()); }, limit);
    }

    // Returns as soon as there are at least this many files, so callers compare the exact number
    // themselves afterwards.
    void WaitForCaptures(size_t count) {
        EXPECT_TRUE(test::WaitUntil([&] { return Captured(capture_.path()).size() >= count; }, 15s))
            << "fewer than " << count << " files reached the capture queue";
    }

    test::ScopedConfigHome home_{"tavrel-jobroad"};
    test::TempDir work_{"tavrel-jobroad-work"};
    test::TempDir capture_{"tavrel-jobroad-capture"};
    test::TempDir spool_{"tavrel-jobroad-spool"};
    // Must stay below the folders above: they are created while TEMP still has its old value, so
    // none of them lies inside spool_. That is what lets an empty spool_ mean that no job folder
    // is left.
    test::ScopedEnv tempEnv_{"TEMP", spool_.path().c_str()};
    std::string queue_;
    int frameCount_ = 0;
    test::MainLoop loop_;
    TPrintJobsWatcher watcher_{nullptr};
    // Declared after watcher_, so it is also destroyed before it should TearDown not have reset
    // it.
    std::unique_ptr<test::PageServer> server_;
};

TEST_F(PrintJobRoadTest, RawJobArrivesTwiceByteForByte) {
    std::string data = "\x1b@label\r\n";
    // NUL, 0xff and control bytes show whether the data is treated as text anywhere on its way.
    // The length 4 is given because the literal starts with a NUL and would otherwise count as
    // empty.
    data += std::string("\0\xff\x10\x02", 4);
    data += "^XA^FO50,50^FDTavrel^FS^XZ";
    const std::vector<Json> heard = Send({BinaryJob("PCC=2|" + data, {{"type", 1}, {"name", queue_}}, "rawjob01")});

    ASSERT_GE(heard.size(), 4u) << JsonText(Json(heard));
    EXPECT_EQ(heard.front()["data"]["result"], "Parsing OK. Starting printing");
    // The tail is fixed: the final state, then the done message, then "last". With the minimum of
    // four messages, index 1 is the final state, 2 is done and 3 is last.
    const Json& done = heard[heard.size() - 2];
    EXPECT_EQ(done["data"]["result"], "QuilletJob done") << JsonText(Json(heard));
    EXPECT_EQ(heard.back()["last"], true);
    const Json& final = heard[heard.size() - 3]["data"];
    EXPECT_EQ(final["state"], 9) << JsonText(Json(heard));
    // Covers what lies between the first message and the last two. With six messages that is
    // indexes 1 to 3.
    for (size_t i = 1; i + 2 < heard.size(); ++i) EXPECT_TRUE(heard[i]["data"].contains("state"));
    for (const Json& m : heard) EXPECT_EQ(m["id"], "rawjob01");

    WaitForCaptures(1);
    const auto files = Captured(capture_.path());
    ASSERT_EQ(files.size(), 1u);
    // The id the page was told is the one in the capture file's name, which ties the reported
    // state to the job that was really printed.
    EXPECT_EQ(files[0].filename().string(), "job-" + std::to_string(final["id"].get<int>()) + ".prn");
    // PCC=2 gives one print job holding the data twice, not two jobs, which is why a single
    // capture file is expected above.
    EXPECT_EQ(test::ReadFile(files[0].string()), data + data);
    EXPECT_TRUE(fs::is_empty(spool_.path()));
}

TEST_F(PrintJobRoadTest, PackageWithADownloadedFilePrintsBoth) {
    // The marker stands as plain text in the PostScript, so it can be searched for in the captured
    // bytes.
    auto postscript = [](const std::string& marker) {
        return "%!PS-Adobe-3.0\n/Courier findfont 12 scalefont setfont\n72 720 moveto (" + marker +
               ") show\nshowpage\n";
    };
    test::WriteFile(work_ / "remote.ps", postscript("REMOTE-MARKER"));
    test::HttpTestServer web({"--root", work_.path()});
    Json metadata = Json::array();
    metadata.push_back({{"file_name", "local.ps"}, {"file_type", 1}, {"copies", 1}, {"file_content_type", 0}});
    // With content type 4 the package entry holds a JSON object with a "url" in place of the file;
    // with 0, as above, it holds the file's own bytes.
    metadata.push_back({{"file_name", "remote.ps"}, {"file_type", 1}, {"copies", 1}, {"file_content_type", 4}});
    const std::string zip = test::MakeZip(work_, {{"metadata.json", metadata.dump()},
                                                  {"local.ps", postscript("LOCAL-MARKER")},
                                                  {"remote.ps", Json{{"url", web.Url("/files/remote.ps")}}.dump()}});
    const std::vector<Json> heard = Send({BinaryJob(zip, {{"type", 1}, {"name", queue_}}, "package1")});

    ASSERT_GE(heard.size(), 4u) << JsonText(Json(heard));
    EXPECT_EQ(heard.front()["data"]["result"], "Parsing OK. Starting printing");
    EXPECT_EQ(heard[heard.size() - 2]["data"]["result"], "QuilletJob done") << JsonText(Json(heard));
    EXPECT_EQ(heard.back()["last"], true);

    WaitForCaptures(2);
    std::string all;
    // Joining all captures makes the search independent of the order in which the directory lists
    // them.
    for (const auto& f : Captured(capture_.path())) all += test::ReadFile(f.string());
    EXPECT_EQ(Captured(capture_.path()).size(), 2u);
    EXPECT_NE(all.find("LOCAL-MARKER"), std::string::npos);
    EXPECT_NE(all.find("REMOTE-MARKER"), std::string::npos);
    EXPECT_TRUE(test::WaitUntil([&] { return fs::is_empty(spool_.path()); }, 15s)) << "the job's folder stayed";
}

TEST_F(PrintJobRoadTest, ALeavingPageStopsItsBusyJobs) {
    // 9999 copies of 4 MiB would keep the connection writing for minutes;
    // the trickling download would hold it for as long as the server likes.
    test::HttpTestServer web;
    Json metadata = Json::array();
    metadata.push_back({{"file_name", "slow.ps"}, {"file_type", 1}, {"copies", 1}, {"file_content_type", 4}});
    const std::string zip = test::MakeZip(work_, {{"metadata.json", metadata.dump()},
                                                  {"slow.ps", Json{{"url", web.Url("/trickle")}}.dump()}});
    const std::string copies = BinaryJob("PCC=9999|" + std::string(4 << 20, 'R'), {{"type", 1}, {"name", queue_}},
                                         "copies01");
    const std::string download = BinaryJob(zip, {{"type", 1}, {"name", queue_}}, "trickle1");
    // Both jobs must end the same way, though one is busy writing copies and the other waiting for
    // a download. Each round ends with an empty spool_, which the next round's WaitForJobFolder
    // depends on.
    for (const std::string* job : {&copies, &download}) {
        const std::string id = job->substr(job->size() - 8);
        SCOPED_TRACE(id);
        const std::string leave = work_ / ("leave-" + id);
        std::thread page([&] { Send({*job}, leave); });
        // The page may leave only once the job is running; otherwise the test could pass without
        // any job having been interrupted. The check is not fatal, so the leave file is still
        // written and the thread joined when it fails.
        EXPECT_TRUE(WaitForJobFolder(15s));
        test::WriteFile(leave, "");
        page.join();
        // The connection's thread is free again and the job left nothing.
        EXPECT_TRUE(WaitForNoConnection(15s));
        // Looked at only after the connection is gone, because until then the job may still be
        // clearing up.
        EXPECT_TRUE(fs::is_empty(spool_.path()));
    }
    EXPECT_TRUE(Captured(capture_.path()).empty());
}

TEST_F(PrintJobRoadTest, AStopEndsBusyJobsWithoutWaitingForThem) {
    const std::string copies = BinaryJob("PCC=9999|" + std::string(4 << 20, 'R'), {{"type", 1}, {"name", queue_}},
                                         "copies02");
    std::thread page([&] { Send({copies}); });
    // Busy: its job folder is there and the connection is held.
    const auto busy = WaitForJobFolder(15s);
    // The thread has to be joined before the ASSERT below can return, since destroying a joinable
    // std::thread terminates the program.
    if (!busy) page.join();
    ASSERT_TRUE(busy);

    const auto start = std::chrono::steady_clock::now();
    server_->Server().Stop();
    // Well within the stop's wait of 5 s: the job ended by itself, nobody
    // had to pull the socket away from it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(server_->Server().ClientCount(), 0u);
    EXPECT_TRUE(fs::is_empty(spool_.path()));
    // Joined before the captures are counted, so the client has ended and the thread no longer
    // uses this test's locals.
    page.join();
    EXPECT_TRUE(Captured(capture_.path()).empty());
}

TEST_F(PrintJobRoadTest, GroupPrintsItsJobsInOrderAndReportsEachByIndex) {
    const Json printer = {{"type", 1}, {"name", queue_}};
    const std::string raw = std::string("\x1b@GROUP-RAW\r\n") + std::string("\0\xff\x10", 3);
    const std::string postscript =
        "%!PS-Adobe-3.0\n/Courier findfont 12 scalefont setfont\n72 720 moveto (GROUP-PACKAGE) show\nshowpage\n";
    const std::string zip = test::MakeZip(
        work_, {{"metadata.json", R"([{"file_name": "doc.ps", "file_type": 1, "copies": 1, "file_content_type": 0}])"},
                {"doc.ps", postscript}});
    // A raw job, a package, and bytes that are no print job.
    const std::vector<std::string> jobs = {test::JobPayload(raw, printer.dump()), test::JobPayload(zip, printer.dump()),
                                           "not a print job"};
    std::string jobsPart;
    Json index = Json::array();
    for (const auto& job : jobs) {
        // endIndex is inclusive: the 15 bytes of "not a print job" starting at s end at s + 14. A
        // job must not be empty, or its end would fall before its start.
        index.push_back({{"startIndex", jobsPart.size()}, {"endIndex", jobsPart.size() + job.size() - 1}});
        jobsPart += job;
    }
    // The count 3 has to equal the number of index entries, as a group whose numbers differ is
    // refused as a whole. The second number is the length of the joined jobs, which tells where
    // the index begins.
    const std::string group = "cpjg\x02" + test::Int32LE(3) + test::Int32LE(static_cast<int32_t>(jobsPart.size())) +
                              jobsPart + index.dump() + std::string("\0\0", 2) + "group001";
    const std::vector<Json> heard = Send({group});

    ASSERT_GE(heard.size(), 5u) << JsonText(Json(heard));
    EXPECT_EQ(heard.front()["data"]["result"], "Parsing OK. Starting printing");
    EXPECT_EQ(heard[heard.size() - 2]["data"]["result"], "QuilletJobGroup done") << JsonText(Json(heard));
    EXPECT_EQ(heard.back()["last"], true);
    // Collects the jobs that reached state 9, "completed". States of the two jobs may arrive
    // interleaved, so the set is compared at the end rather than the sequence of messages.
    std::set<int> finalFor;
    int errors = 0;
    for (size_t i = 1; i + 2 < heard.size(); ++i) {
        const Json& m = heard[i];
        EXPECT_EQ(m["id"], "group001");
        if (m["type"] == "error") {
            // The job that does not parse costs only itself.
            const Json error = Json::parse(m["data"].get<std::string>());
            // Indexes count from zero, so 2 is the third entry, the bytes that are no print job.
            EXPECT_EQ(error["client_job_index"], 2);
            EXPECT_EQ(error["description"].get<std::string>().rfind("Invalid QuilletJob:", 0), 0u) << error;
            ++errors;
            continue;
        }
        ASSERT_TRUE(m["data"].contains("state")) << m;
        const int jobIndex = m["data"]["client_job_index"];
        EXPECT_TRUE(jobIndex == 0 || jobIndex == 1) << m;
        if (m["data"]["state"] == 9) finalFor.insert(jobIndex);
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(finalFor, (std::set<int>{0, 1})) << JsonText(Json(heard));

    WaitForCaptures(2);
    std::vector<std::string> outputs;
    for (const auto& f : Captured(capture_.path())) outputs.push_back(test::ReadFile(f.string()));
    ASSERT_EQ(outputs.size(), 2u);
    // Either file may be listed first. The raw job must match in full, while the package is
    // recognised by its marker.
    EXPECT_TRUE(outputs[0] == raw || outputs[1] == raw);
    EXPECT_TRUE(outputs[0].find("GROUP-PACKAGE") != std::string::npos ||
                outputs[1].find("GROUP-PACKAGE") != std::string::npos);
    // Every job folder went once its job had ended.
    EXPECT_TRUE(fs::is_empty(spool_.path()));
}

// An image, a text, a file group and a TIFF in one package: each is drawn
// by the service and arrives as its own document.
TEST_F(PrintJobRoadTest, PackageOfDrawnFilesPrintsEachKind) {
    // Each colour identifies one source in the output: red the image, blue the group's image,
    // green the TIFF and black the text.
    const std::string red = test::MakeBmpAtDpi(20, 10, 0, 0, test::Solid(0xFF0000));
    const std::string blue = test::MakeBmpAtDpi(20, 10, 0, 0, test::Solid(0x0000FF));
    test::MakeTiff(work_ / "two.tif", {test::MakeBmpAtDpi(100, 100, 100, 100, test::Solid(0x00FF00)),
                                       test::MakeBmpAtDpi(100, 100, 100, 100, test::Solid(0x00FF00))});
    test::TempDir groupDir{"tavrel-jobroad-group"};
    const std::string group = test::MakeZip(groupDir, {{"metadata.json", R"([{"file_name": "b.bmp", "file_type": 0}])"},
                                                       {"b.bmp", blue}});
    Json metadata = Json::array();
    metadata.push_back({{"file_name", "r.bmp"}, {"file_type", 0}, {"copies", 1}});
    metadata.push_back({{"file_name", "t.txt"}, {"file_type", 6}, {"copies", 1}, {"font_size", 30}});
    metadata.push_back({{"file_name", "g.zip"}, {"file_type", 7}, {"copies", 1}});
    // Both TIFF pages are the same green, so it is the single page rendered below, not the colour,
    // that shows the range was applied.
    metadata.push_back({{"file_name", "two.tif"}, {"file_type", 8}, {"copies", 1}, {"range", "2"}});
    const std::string zip = test::MakeZip(work_, {{"metadata.json", metadata.dump()},
                                                  {"r.bmp", red},
                                                  {"t.txt", "Printed by the service\n"},
                                                  {"g.zip", group},
                                                  {"two.tif", test::ReadFile(work_ / "two.tif")}});
    const std::vector<Json> heard = Send({BinaryJob(zip, {{"type", 1}, {"name", queue_}}, "drawn001")});
    ASSERT_GE(heard.size(), 3u) << JsonText(Json(heard));
    EXPECT_EQ(heard.front()["data"]["result"], "Parsing OK. Starting printing");
    for (const Json& m : heard) EXPECT_FALSE(m.contains("error")) << JsonText(m);

    WaitForCaptures(4);
    auto files = Captured(capture_.path());
    ASSERT_EQ(files.size(), 4u);
    // Takes the number out of the file name: "job-12" gives 12. Sorting by number matters once the
    // digits differ in length, as "job-10" would come before "job-9" as text.
    auto number = [](const fs::path& p) { return std::stoi(p.stem().string().substr(4)); };
    std::sort(files.begin(), files.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
    int l, t, r, b;
    std::vector<std::unique_ptr<test::Png>> pages;
    for (const auto& f : files) {
        auto rendered = test::RenderPages(f.string(), work_.path(), 30);
        // Each captured document must have exactly one page; the check also guards the access to
        // rendered[0] that follows.
        ASSERT_EQ(rendered.size(), 1u) << f;
        pages.push_back(std::move(rendered[0]));
    }
    // After the sort, pages follow the order of the metadata entries, so the index names the
    // source file. Just the return value counts here; the four bounds are not looked at.
    EXPECT_TRUE(pages[0]->bounds(0xFF0000, l, t, r, b)) << "the image";
    EXPECT_TRUE(pages[1]->bounds(0x000000, l, t, r, b)) << "the text";
    EXPECT_TRUE(pages[2]->bounds(0x0000FF, l, t, r, b)) << "the group's image";
    EXPECT_TRUE(pages[3]->bounds(0x00FF00, l, t, r, b)) << "the TIFF's page";
}

}  // namespace
}  // namespace tavrel
