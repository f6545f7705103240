// A page's scan end to end: a WebSocket client over wss, the real connection
// server and dispatcher, the scan-job handler and the SANE test backend.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "core/Process.h"
#include "core/UserInterface.h"
#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerContext.h"
#include "handlers/HandlerTable.h"
#include "scanning/ScannersWatcher.h"
#include "server/HTTPSServerListeningThread.h"
#include "support/HttpTestServer.h"
#include "support/MainLoop.h"
#include "support/SaneTestFixture.h"
#include "support/ScopedConfigHome.h"
#include "support/TestPageServer.h"
#include "support/TestScanImages.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using namespace freeimage;

// SetUp puts the same host and port, without the scheme, in the allow list, so keep the two in
// step.
const char* const kScanPageOrigin = "https://scan.example:8443";

// The job data is dumped on its own first, so it travels as a JSON string inside the JSON request:
// an empty job gives "data":"{}" and not "data":{}.
std::string Request(const std::string& id, const Json& data) {
    return Json{{"id", id}, {"type", "scan_job"}, {"data", data.dump()}}.dump();
}

// Each test starts its own server in SetUp, may change the backend's options through sane_, then
// calls Scan and checks the replies by index: the start first, images or an error next, the last
// message at the end. A request refused before its scan starts has no start reply.
class ScanJobRoadTest : public ::testing::Test {
protected:
    // The allow list is written before the server is built. It names /dev/video7 but not
    // /dev/video0, so that the two video requests in the failure test are turned down for
    // different reasons.
    void SetUp() override {
        SetUI(nullptr);
        test::WriteFile(home_.ConfigDir() + "allow_list", "scan.example:8443\n/dev/video7\n");
        TDispatcherContext context;
        context.table = ServiceHandlerTable();
        auto handlers = std::make_shared<THandlerContext>();
        handlers->scanners = std::make_shared<TScannersWatcher>();
        context.handlers = std::move(handlers);
        server_ = std::make_unique<test::PageServer>(context);
    }
    // The server is destroyed before the count is taken, so a scan that leaves a SANE session open
    // fails its own test here.
    void TearDown() override {
        server_.reset();
        EXPECT_EQ(TSaneSession::OpenCount(), 0);
    }

    // Sends the requests one after the other on one connection; per request
    // what the page heard: texts parsed, binary replies as "BIN:<file>".
    // The seconds from the request to each reply the page heard, per request.
    std::vector<std::vector<double>> times_;

    // Runs the Python client as a child process and turns its output into replies. The client
    // prints one JSON line per request, with "received" and, where it has them, "times". ASSERT
    // cannot be used in a function that returns a value, so the checks here only record a failure,
    // and callers must assert the size before they index the result.
    std::vector<Json> Scan(const std::vector<std::string>& requests, const std::string& pagePing = "") {
        std::vector<std::string> args{"/usr/bin/python3",
                                      TAVREL_SOURCE_DIR "/tests/handlers/clients/scan_client.py",
                                      std::to_string(server_->Port()),
                                      kScanPageOrigin,
                                      out_.path(),
                                      "60"};
        // Each request is one argument of its own at the end of the command line. A prefix on it,
        // such as "LEAVE:", is handed to the client unchanged.
        args.insert(args.end(), requests.begin(), requests.end());
        ProcessOptions options;
        // PAGE_PING is added to a copy of this process's environment, so the client sees both.
        // Without pagePing, options.env stays unset.
        if (!pagePing.empty()) {
            options.env.emplace();
            for (char** e = environ; *e; ++e) options.env->emplace_back(*e);
            options.env->push_back("PAGE_PING=" + pagePing);
        }
        ProcessResult r = RunProcess(args, options);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::vector<Json> heard;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            Json replies = Json::array();
            const Json visit = Json::parse(line);
            for (const Json& m : visit["received"]) {
                const std::string text = m.get<std::string>();
                // rfind with position 0 can match only at the start, so this is a prefix test. A
                // binary reply stays a JSON string for Image to open; any other reply is parsed,
                // so tests can index it by key.
                replies.push_back(text.rfind("BIN:", 0) == 0 ? Json(text) : Json::parse(text));
            }
            heard.push_back(replies);
            // A visit without times still adds an empty entry, which keeps times_ in step with the
            // requests. Entries of later Scan calls in the same test are appended, not replaced.
            times_.push_back(visit.value("times", std::vector<double>{}));
        }
        EXPECT_EQ(heard.size(), requests.size()) << r.output;
        return heard;
    }

    // Cuts the four characters of "BIN:" and reads the file named by the rest: "BIN:/tmp/a" reads
    // /tmp/a. A text reply is no JSON string, so get throws and the test fails instead of decoding
    // rubbish.
    static std::vector<uint8_t> Image(const Json& reply) {
        std::string data = test::ReadFile(reply.get<std::string>().substr(4));
        return {data.begin(), data.end()};
    }

    // Members are destroyed in reverse order, so server_ stays last: even without TearDown it
    // would go before the loop, the directories and the backend it works with.
    test::SaneTestBackend sane_;
    test::ScopedConfigHome home_{"tavrel-scanroad"};
    test::TempDir out_{"tavrel-scanroad-out"};
    test::MainLoop loop_;
    std::unique_ptr<test::PageServer> server_;
};

// The whole "data" value of the first reply. It is compared as a JSON object: unlike the data of a
// request, it is not a string inside the message.
const Json kStarting = {{"result", "Parsing OK. Starting scanning"}};

// The object test comes first because value() throws on a JSON string, which is what a binary
// reply is. A missing key falls back to its default and gives false, so a wrong reply fails the
// check without an exception.
bool IsLast(const Json& m, const std::string& id) {
    return m.is_object() && m.value("id", "") == id && m.value("type", "") == "message" && m.value("last", false);
}

TEST_F(ScanJobRoadTest, ImagesComeBackAsBinaryReplies) {
    const Json base = {{"scanner_name", "test:0"}, {"resolution", 75}, {"pixel_mode", 1}};
    // Lays the extra keys over a copy of base, so one request's keys do not leak into the next.
    auto job = [&](Json extra) {
        Json j = base;
        j.update(extra);
        return j;
    };
    // Output format 1 is checked as PNG, 2 as TIFF and 3 as PDF below; feed-jpg names no format
    // and must come back as JPEG. All four jobs share one connection, so each also shows that the
    // job before it left the connection usable.
    const std::vector<Json> heard = Scan({
        Request("flat-png", job({{"output_image_format", 1}})),
        Request("feed-jpg", job({{"enable_feeder", true}, {"feeder_count", 3}})),
        Request("feed-pdf", job({{"enable_feeder", true},
                                 {"feeder_count", 3},
                                 {"output_image_format", 3},
                                 {"pdf_title", "Three sheets"}})),
        Request("feed-tif", job({{"enable_feeder", true}, {"feeder_count", 3}, {"output_image_format", 2}})),
    });
    ASSERT_EQ(heard.size(), 4u);

    // A flatbed scan: the start, one image, the last message.
    const Json& png = heard[0];
    ASSERT_EQ(png.size(), 3u) << png.dump();
    EXPECT_EQ(png[0]["data"], kStarting);
    test::TDecoded d = test::Decode(Image(png[1]));
    EXPECT_EQ(d.format, FIF_PNG);
    // 40 / 25.4 * 75 is 118.11, and the cast cuts it to 118 pixels.
    EXPECT_EQ(d.width, static_cast<unsigned>(40 / 25.4 * 75));
    EXPECT_EQ(d.bpp, 24u);
    EXPECT_TRUE(IsLast(png[2], "flat-png"));

    // Three sheets to JPEG: three images, the last message after the third.
    const Json& jpg = heard[1];
    ASSERT_EQ(jpg.size(), 5u) << jpg.dump();
    EXPECT_EQ(jpg[0]["data"], kStarting);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(test::Decode(Image(jpg[i])).format, FIF_JPEG) << i;
    EXPECT_TRUE(IsLast(jpg[4], "feed-jpg"));

    // Three sheets to PDF and TIFF: one document each.
    const Json& pdf = heard[2];
    ASSERT_EQ(pdf.size(), 3u) << pdf.dump();
    // pdfinfo reads the file the client saved. Points are pixels * 72 / 75: 118 gives 113.28 and
    // 88 gives 84.48, expected below as whole points.
    ProcessResult info = RunProcess({"/usr/bin/pdfinfo", pdf[1].get<std::string>().substr(4)});
    // The searched texts include pdfinfo's column padding, so the number of spaces matters.
    EXPECT_NE(info.output.find("Pages:           3"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Title:           Three sheets"), std::string::npos) << info.output;
    // 40 x 30 mm at 75 dpi: 118 x 88 pixels, 113 x 84 points.
    EXPECT_NE(info.output.find("Page size:       113 x 84 pts"), std::string::npos) << info.output;
    EXPECT_TRUE(IsLast(pdf[2], "feed-pdf"));

    const Json& tif = heard[3];
    ASSERT_EQ(tif.size(), 3u) << tif.dump();
    // The bytes stay in a named vector because io gets only their address and size, and doc is
    // loaded through io.
    std::vector<uint8_t> tiff = Image(tif[1]);
    TFreeMemoryIO io(tiff.data(), tiff.size());
    TFreeMultiBitmap doc;
    ASSERT_TRUE(doc.LoadFromMemory(io));
    EXPECT_EQ(doc.PageCount(), 3);
    EXPECT_TRUE(IsLast(tif[2], "feed-tif"));
}

TEST_F(ScanJobRoadTest, FailuresAreErrorRepliesWithTheLastMessage) {
    // Builds the complete reply, so the comparison also fails on an extra or missing key and not
    // just on a different text.
    auto error = [](const std::string& id, const std::string& text) {
        return Json{{"id", id}, {"type", "error"}, {"data", text}};
    };
    const std::vector<Json> heard = Scan({
        Request("e1", Json::object()),
        Request("e2", {{"scanner_name", "test:0"}}),
        Request("e3", {{"use_video_device", true}, {"video_device_name", "/dev/video0"}}),
        Request("e4", {{"use_video_device", true}, {"video_device_name", "/dev/video7"}}),
        Request("e5", {{"scanner_name", "nothing:1"}, {"resolution", 75}}),
        Request("e6", {{"scanner_name", "test:1"}, {"resolution", 75}, {"pixel_mode", 2}}),
        // The connection goes on scanning after failures.
        Request("ok", {{"scanner_name", "test:1"}, {"resolution", 75}}),
    });
    ASSERT_EQ(heard.size(), 7u);
    const std::pair<const char*, std::string> failures[] = {
        {"e1", "Scanner name is required"},
        {"e2", "Resolution is required"},
        {"e3", "Cannot perform video scan job because the device name `/dev/video0` is not in the allow list."},
        {"e4", "Video Scan is not supported under this OS"},
        {"e5", "Scanner name not valid. SANE Status: Invalid argument"},
        {"e6", "Scan Color mode not valid. SANE Status: Invalid argument"},
    };
    // Requests and failures are matched by position, so both lists must keep the same order. Index
    // 6 is the scan that succeeds and is checked after the loop.
    for (size_t i = 0; i < 6; ++i) {
        const auto& [id, text] = failures[i];
        ASSERT_EQ(heard[i].size(), 2u) << heard[i].dump();  // never "Parsing OK"
        EXPECT_EQ(heard[i][0], error(id, text));
        EXPECT_TRUE(IsLast(heard[i][1], id));
    }
    ASSERT_EQ(heard[6].size(), 3u) << heard[6].dump();
    EXPECT_EQ(test::Decode(Image(heard[6][1])).format, FIF_JPEG);
}

TEST_F(ScanJobRoadTest, AReadFaultAfterTheStartIsAnError) {
    // The inner quotes are part of the option's value. The fault comes only at the read, after the
    // scan has started, hence three replies: the start, the error and the last message.
    sane_.Configure({{"read-status-code", "\"SANE_STATUS_IO_ERROR\""}});
    const std::vector<Json> heard = Scan({Request("r1", {{"scanner_name", "test:0"}, {"resolution", 75}})});
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_EQ(heard[0].size(), 3u) << heard[0].dump();
    EXPECT_EQ(heard[0][0]["data"], kStarting);
    EXPECT_EQ(heard[0][1], (Json{{"id", "r1"},
                                 {"type", "error"},
                                 {"data", "Scan read error. SANE Status: Error during device I/O"}}));
    EXPECT_TRUE(IsLast(heard[0][2], "r1"));
}

TEST_F(ScanJobRoadTest, ACrashingBackendEndsItsScanAndTheServiceGoesOn) {
    // Makes the names that begin with "faulty:" available to SANE for this test.
    sane_.AddFaultyBackend();
    const std::vector<Json> heard = Scan({
        Request("crash", {{"scanner_name", "faulty:read-crash"}, {"resolution", 100}}),
        // Not listed by SANE: refused before any backend sees it.
        Request("unlisted", {{"scanner_name", "faulty:open-crash-x"}, {"resolution", 100}}),
        Request("next", {{"scanner_name", "test:0"}, {"resolution", 75}}),
    });
    ASSERT_EQ(heard.size(), 3u);
    ASSERT_EQ(heard[0].size(), 3u) << heard[0].dump();
    // The start was heard, so the device had opened before the crash. The page then gets the same
    // text as for an ordinary read fault.
    EXPECT_EQ(heard[0][0]["data"], kStarting);
    EXPECT_EQ(heard[0][1], (Json{{"id", "crash"},
                                 {"type", "error"},
                                 {"data", "Scan read error. SANE Status: Error during device I/O"}}));
    EXPECT_TRUE(IsLast(heard[0][2], "crash"));
    ASSERT_EQ(heard[1].size(), 2u) << heard[1].dump();
    EXPECT_EQ(heard[1][0], (Json{{"id", "unlisted"},
                                 {"type", "error"},
                                 {"data", "Scanner name not valid. SANE Status: Invalid argument"}}));
    ASSERT_EQ(heard[2].size(), 3u) << heard[2].dump();
    EXPECT_EQ(test::Decode(Image(heard[2][1])).format, FIF_JPEG);
}

TEST_F(ScanJobRoadTest, APageThatGoesMidScanEndsItsHelper) {
    // Every read waits: the feeder scan would take minutes.
    sane_.Configure({{"read-delay", "true"}, {"read-delay-duration", "200000"}});
    const std::vector<Json> heard = Scan({"LEAVE:" + Request("gone", {{"scanner_name", "test:0"},
                                                                      {"resolution", 300},
                                                                      {"enable_feeder", true},
                                                                      {"feeder_count", 0}})});
    ASSERT_EQ(heard.size(), 1u);
    // The helper goes once the server has seen the page go.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (test::HelperChildren() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    // The wait ends when no helper is left or after 20 s, so a helper that stays shows up as a
    // failure here and not as a hanging test.
    EXPECT_EQ(test::HelperChildren(), 0);
}

TEST_F(ScanJobRoadTest, AnEmptyFeederGivesTheLastMessageOnly) {
    sane_.AddFaultyBackend();
    const std::vector<Json> heard =
        Scan({Request("empty", {{"scanner_name", "faulty:empty"}, {"resolution", 100}, {"enable_feeder", true}})});
    ASSERT_EQ(heard.size(), 1u);
    // Two replies, the start and the last message: a feeder with no sheet is neither an image nor
    // an error.
    ASSERT_EQ(heard[0].size(), 2u) << heard[0].dump();
    EXPECT_EQ(heard[0][0]["data"], kStarting);
    EXPECT_TRUE(IsLast(heard[0][1], "empty"));
}

TEST_F(ScanJobRoadTest, RepliesBeyondTheOldQueueCapReachThePage) {
    // A4 at 600 dpi: a 104 MB page, sent as one uncompressed TIFF; four
    // feeder sheets at 300 dpi as uncompressed PNGs (100 MB together); and
    // three as one uncompressed TIFF document (75 MB, which the service
    // sends from a file).  Each is far beyond the 64 MiB the outgoing queue
    // holds.
    sane_.Configure({{"geometry_max", "300.0"}, {"br_x", "210.0"}, {"br_y", "297.0"}});
    // The jobs name no paper size; the A4 area comes from br_x and br_y above. geometry_max is 300
    // so that the height of 297 mm fits.
    const Json a4 = {{"scanner_name", "test:0"}, {"pixel_mode", 1}};
    Json big = a4, feeder = a4;
    big.update({{"resolution", 600}, {"output_image_format", 2}, {"tiff_compression", 0x0800}});
    feeder.update({{"resolution", 300},
                   {"output_image_format", 1},
                   {"png_compression", 0x0100},
                   {"enable_feeder", true},
                   {"feeder_count", 4}});
    // Copied after feeder was filled, so it keeps the 300 dpi and the enabled feeder and changes
    // only the format, the TIFF compression and the sheet count.
    Json document = feeder;
    document.update({{"output_image_format", 2}, {"tiff_compression", 0x0800}, {"feeder_count", 3}});
    const std::vector<Json> heard = Scan({Request("big", big), Request("feeder", feeder),
                                          Request("document", document)});
    ASSERT_EQ(heard.size(), 3u);
    ASSERT_EQ(heard[0].size(), 3u) << heard[0].dump();
    EXPECT_EQ(heard[0][0]["data"], kStarting);
    test::TDecoded page = test::Decode(Image(heard[0][1]));
    EXPECT_EQ(page.format, FIF_TIFF);
    // 210 / 25.4 * 600 is 4960.6, cut to 4960.
    EXPECT_EQ(page.width, static_cast<unsigned>(210 / 25.4 * 600));
    // FreeImage keeps resolution as whole dots per metre, so 600 dpi becomes 23622 per metre, or
    // about 599.999 dpi; hence the tolerance.
    EXPECT_NEAR(page.dpi, 600, 0.5);
    EXPECT_TRUE(IsLast(heard[0][2], "big"));
    ASSERT_EQ(heard[1].size(), 6u) << heard[1].dump();
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(test::Decode(Image(heard[1][i])).format, FIF_PNG) << i;
    EXPECT_TRUE(IsLast(heard[1][5], "feeder"));
    ASSERT_EQ(heard[2].size(), 3u) << heard[2].dump();
    std::vector<uint8_t> tiff = Image(heard[2][1]);
    // The product is taken before the shift: 72 << 20, or 72 MiB. Three sheets of 2480 x 3507
    // pixels at 3 bytes are 78276240 bytes, just above that, so a compressed document or a lost
    // sheet fails here.
    EXPECT_GT(tiff.size(), size_t(3) * 24 << 20);
    TFreeMemoryIO io(tiff.data(), tiff.size());
    TFreeMultiBitmap doc;
    ASSERT_TRUE(doc.LoadFromMemory(io));
    EXPECT_EQ(doc.PageCount(), 3);
    EXPECT_TRUE(IsLast(heard[2][2], "document"));
}

TEST_F(ScanJobRoadTest, APagesPingsAreAnsweredWhileItsScanRuns) {
    // A page that pings every 0.3 s and closes when a pong is 1.5 s late;
    // the scan takes seconds (each read waits 600 ms).  The connection thread
    // is in the scan all that time, and still answers.
    sane_.Configure({{"read-delay", "true"}, {"read-delay-duration", "600000"}});
    const std::vector<Json> heard = Scan(
        {Request("slow",
                 {{"scanner_name", "test:0"}, {"resolution", 150}, {"pixel_mode", 1}, {"output_image_format", 1}})},
        "0.3,1.5");
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_EQ(heard[0].size(), 3u) << heard[0].dump();
    EXPECT_EQ(test::Decode(Image(heard[0][1])).format, FIF_PNG);
    EXPECT_TRUE(IsLast(heard[0][2], "slow"));
    ASSERT_EQ(times_.at(0).size(), 3u);
    // Pings start within 0.3 s and may wait 1.5 s, so a page without answers would leave after
    // about 1.8 s. A scan shorter than that would pass without proving anything.
    EXPECT_GT(times_[0][2], 2.5) << "the scan was meant to outlast the page's ping timeout";
}

TEST_F(ScanJobRoadTest, AFeederPageReachesThePageBeforeTheFeederIsEmpty) {
    // Every read (of at most 64 KiB) waits 150 ms: a sheet of 500 kB takes
    // more than a second, so the first image, sent when its sheet is read,
    // comes well before the last message.
    sane_.Configure({{"read-delay", "true"}, {"read-delay-duration", "150000"}});
    const std::vector<Json> heard = Scan({Request(
        "stream", {{"scanner_name", "test:0"}, {"resolution", 300}, {"enable_feeder", true}, {"feeder_count", 2}})});
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_EQ(heard[0].size(), 4u) << heard[0].dump();
    ASSERT_EQ(times_.at(0).size(), 4u);
    // Reply 1 is the first image and reply 3 the last message. If the images were held back until
    // the feeder was empty, the gap would be near zero; a 500 kB sheet needs about 8 reads, or 1.2
    // s, so half a second leaves room.
    EXPECT_GT(times_[0][3] - times_[0][1], 0.5) << "first image at " << times_[0][1] << " s, end at " << times_[0][3];
}

}  // namespace
}  // namespace tavrel
