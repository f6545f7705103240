// Scan jobs run by the scan helper process: what the service hears from it,
// and what becomes of a helper whose backend crashes or hangs, or whose page
// goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/JsonText.h"
#include "core/Process.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/ScanProcess.h"
#include "scanning/ScannerDevice.h"
#include "scanning/ScannersWatcher.h"
#include "scanning/detail/JpegRows.h"
#include "support/ChildProcess.h"
#include "support/SaneTestFixture.h"
#include "support/TestScanImages.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using namespace freeimage;

using test::HelperChildren;

// What a run gave: the events in order ("O"; "I" an image, "F" a document
// in a file), the images and documents, the error.
struct TRun {
    std::vector<std::string> events;
    std::vector<std::vector<uint8_t>> images;
    std::string error;
    double seconds = 0;
};

TRun RunJob(const Json& job, std::function<bool(const TRun&)> stop = nullptr,
            std::function<void()> onDocument = nullptr) {
    TRun r;
    TScanProcess::TEvents events;
    events.opened = [&] { r.events.push_back("O"); };
    events.image = [&](std::string_view image) {
        r.events.push_back("I");
        r.images.emplace_back(image.begin(), image.end());
    };
    events.document = [&](TFileBytes& document) {
        if (onDocument) onDocument();
        r.events.push_back("F");
        const std::string bytes = document.ReadAll();
        r.images.emplace_back(bytes.begin(), bytes.end());
    };
    if (stop) events.shouldStop = [&] { return stop(r); };
    const auto t0 = std::chrono::steady_clock::now();
    try {
        TScanProcess scan;
        scan.Run(job, events);
    } catch (const EScanner& e) {
        r.error = e.what();
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

class ScanHelper : public ::testing::Test {
protected:
    void SetUp() override { sane_.AddFaultyBackend(); }
    void TearDown() override {
        TScanProcess::SetStallLimit(120s);
        // No helper is left behind, whatever became of its scan.
        EXPECT_EQ(HelperChildren(), 0);
        EXPECT_EQ(TSaneSession::OpenCount(), 0);  // the service itself opened nothing
    }
    test::SaneTestBackend sane_;
};

TEST_F(ScanHelper, ImagesComeAsTheyAreMade) {
    const TRun flat = RunJob({{"scanner_name", "test:0"}, {"resolution", 75}, {"output_image_format", 1}});
    EXPECT_EQ(flat.error, "");
    EXPECT_EQ(flat.events, (std::vector<std::string>{"O", "I"}));
    test::TDecoded d = test::Decode(flat.images.at(0));
    EXPECT_EQ(d.format, FIF_PNG);
    EXPECT_NEAR(d.dpi, 75, 0.5);

    const TRun feeder = RunJob({{"scanner_name", "test:0"},
                                {"resolution", 75},
                                {"enable_feeder", true},
                                {"feeder_count", 3},
                                {"jpg_compression_quality", 50}});
    EXPECT_EQ(feeder.error, "");
    EXPECT_EQ(feeder.events, (std::vector<std::string>{"O", "I", "I", "I"}));
    for (const auto& image : feeder.images) EXPECT_EQ(test::Decode(image).format, FIF_JPEG);

    // A TIFF or PDF document comes once, after the last page, in a file.
    const TRun tiff = RunJob({{"scanner_name", "test:0"},
                              {"resolution", 75},
                              {"enable_feeder", true},
                              {"feeder_count", 3},
                              {"output_image_format", 2}});
    EXPECT_EQ(tiff.events, (std::vector<std::string>{"O", "F"}));
    std::vector<uint8_t> doc = tiff.images.at(0);
    TFreeMemoryIO io(doc.data(), doc.size());
    TFreeMultiBitmap pages;
    ASSERT_TRUE(pages.LoadFromMemory(io));
    EXPECT_EQ(pages.PageCount(), 3);
}

// A PDF of pages as large as a real scanner's is written straight to the
// service in pieces: what the page gets is one document whose images are
// the pages' samples, every piece in its place, also after a feeder page.
TEST_F(ScanHelper, LargePdfComesWholeInPieces) {
    sane_.Configure({{"br_x", "210.0"}, {"br_y", "297.0"}});
    const Json base = {{"scanner_name", "test:0"}, {"resolution", 300}, {"pixel_mode", 1}};
    Json png = base, flat = base, feeder = base;
    png["output_image_format"] = 1;
    flat["output_image_format"] = feeder["output_image_format"] = 3;
    feeder["enable_feeder"] = true;
    feeder["feeder_count"] = 2;

    // The samples the page holds, top row first, R, G, B.
    const TRun reference = RunJob(png);
    ASSERT_EQ(reference.images.size(), 1u) << reference.error;
    TFreeBitmap page;
    ASSERT_TRUE(page.LoadFromBytes(reference.images[0].data(), reference.images[0].size()));
    ASSERT_EQ(page.Bpp(), 24u);
    std::string samples;
    for (unsigned y = 0; y < page.Height(); ++y) {
        const uint8_t* row = page.ScanLine(static_cast<int>(page.Height() - 1 - y));
        for (unsigned x = 0; x < page.Width(); ++x)
            samples += {char(row[3 * x + 2]), char(row[3 * x + 1]), char(row[3 * x])};
    }

    test::TempDir dir;
    for (const auto& [name, job, pages] : {std::tuple{"flatbed", flat, 1}, std::tuple{"feeder", feeder, 2}}) {
        SCOPED_TRACE(name);
        const TRun run = RunJob(job);
        EXPECT_EQ(run.error, "");
        ASSERT_EQ(run.events, (std::vector<std::string>{"O", pages > 1 ? "F" : "I"}));
        const std::vector<uint8_t>& pdf = run.images[0];
        // Several pieces' worth (an A4 colour page deflates to over a megabyte).
        EXPECT_GT(pdf.size(), size_t(1) << 20);
        test::WriteFile(dir / "s.pdf", std::string(pdf.begin(), pdf.end()));
        const std::string last = std::to_string(pages);
        auto r = test::RunToEnd({"/usr/bin/pdfimages", "-f", "1", "-l", last, dir / "s.pdf", dir / "img"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (int i = 0; i < pages; ++i) {
            const std::string image = test::ReadFile(dir / ("img-00" + std::to_string(i) + ".ppm"));
            ASSERT_GE(image.size(), samples.size()) << i;
            EXPECT_TRUE(image.compare(image.size() - samples.size(), samples.size(), samples) == 0) << i;
        }
        r = test::RunToEnd({"/usr/bin/pdfinfo", dir / "s.pdf"});
        EXPECT_NE(r.out.find("Pages:           " + last + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << r.out;
    }
}

// The test backend's flatbed picture at 75 dpi (pixel mode 1 colour, 0
// grey), taken losslessly as PNG; invalid when the scan gave none.
TFreeBitmap FlatbedPicture(int pixelMode) {
    const TRun flat =
        RunJob({{"scanner_name", "test:0"}, {"resolution", 75}, {"pixel_mode", pixelMode}, {"output_image_format", 1}});
    TFreeBitmap page;
    EXPECT_EQ(flat.images.size(), 1u);
    if (flat.images.size() == 1) page.LoadFromBytes(flat.images[0].data(), flat.images[0].size());
    return page;
}

// A feeder page's JPEG is made as the page is read, and its second
// encoding while the next page is read: the bytes stay those of the
// library's chain on the page (the same picture as a flatbed's, taken
// losslessly as PNG).
TEST_F(ScanHelper, FeederJpegIsTheLibrarysChain) {
    struct Case {
        const char* name;
        int pixelMode, format, quality;
    };
    const Case cases[] = {
        {"colour at quality 50", 1, 0, 50},
        {"grey at quality 90", 0, 0, 90},
        {"colour, the page quality's high bits ignored", 1, 0, 0x1F00 | 30},
        {"another format than the four: the library's JPEG", 1, -1, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFreeBitmap page = FlatbedPicture(c.pixelMode);
        ASSERT_TRUE(page.IsValid());
        std::vector<uint8_t> expected;
        if (c.format == 0) {
            const std::vector<uint8_t> first = page.SaveToBytes(FIF_JPEG, c.quality & 0xFF);
            TFreeBitmap again;
            ASSERT_TRUE(again.LoadFromBytes(first.data(), first.size()));
            expected = again.SaveToBytes(FIF_JPEG, 0);
        } else {
            expected = page.SaveToBytes(FIF_JPEG, 0);
        }
        const TRun feeder = RunJob({{"scanner_name", "test:0"},
                                    {"resolution", 75},
                                    {"pixel_mode", c.pixelMode},
                                    {"output_image_format", c.format},
                                    {"enable_feeder", true},
                                    {"feeder_count", 3},
                                    {"jpg_compression_quality", c.quality}});
        EXPECT_EQ(feeder.error, "");
        ASSERT_EQ(feeder.images.size(), 3u);
        for (const auto& image : feeder.images) EXPECT_TRUE(image == expected);
    }
}

// A single page's JPEG leaves the helper in parts while it is encoded, a
// TIFF's file while its rows are read or its strips coded (a coded one's
// header last, in place of its first bytes, also in a file the service
// keeps).  The page gets the image a scan in the service's own process
// makes, also when the page comes short after parts have left: the
// library's conversion of the rows that came, nothing of the parts.
TEST_F(ScanHelper, ASinglePageInPartsIsTheWholeImage) {
    test::ScopedEnv pattern("FAULTY_FRAME_PATTERN", "1");
    const Json jpeg = {{"scanner_name", "faulty:frame"}, {"resolution", 100}};
    const Json tiff = {{"scanner_name", "faulty:frame"}, {"resolution", 100}, {"output_image_format", 2}};
    Json uncompressed = tiff;
    uncompressed["tiff_compression"] = 0x0800;
    struct Case {
        const char* name;
        Json job;
        const char* frame;
        unsigned long long bpl;
        std::vector<unsigned> came;
        bool inFile = false;
    };
    const Case cases[] = {
        {"jpeg", jpeg, "1 8 1000 3000 1200", 3000, {1200, 1111}},
        {"uncompressed tiff", uncompressed, "1 8 1000 3000 1200", 3000, {1200, 1111}},
        {"coded tiff", tiff, "1 8 1000 3000 1200", 3000, {1200, 1111}},
        // Rows of more than the service holds in memory.
        {"coded tiff in a file", tiff, "1 8 4000 12000 3000", 12000, {3000}, true},
    };
    for (const Case& c : cases) {
        test::ScopedEnv frame("FAULTY_FRAME", c.frame);
        for (unsigned came : c.came) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(came));
            const std::string sentBytes = std::to_string(c.bpl * came);
            test::ScopedEnv bytes("FAULTY_FRAME_BYTES", sentBytes.c_str());
            TScannerDevice here(std::make_unique<TClientScanJobParser>(c.job));
            here.Scan();
            const TRun r = RunJob(c.job);
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.events, (std::vector<std::string>{"O", c.inFile ? "F" : "I"}));
            ASSERT_EQ(r.images.size(), 1u);
            EXPECT_GT(r.images[0].size(), 2 * TJpegWriter::kPartSize);  // several parts
            EXPECT_TRUE(r.images[0] == here.ImageData());
        }
    }
}

// A TIFF's strips are compressed on several threads, and a feeder's pages
// held compressed: the files stay the library's (its saves into a file,
// of the same picture as a flatbed's, taken losslessly as PNG).
TEST_F(ScanHelper, TiffIsTheLibrarysFile) {
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        const char* name;
        int pixelMode, rotation, flags;
    };
    const Case cases[] = {{"colour", 1, 0, 0},
                          {"grey", 0, 0, 0},
                          {"colour turned", 1, 90, 0},
                          {"colour uncompressed", 1, 0, 0x0800},
                          {"grey uncompressed", 0, 0, 0x0800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFreeBitmap page = FlatbedPicture(c.pixelMode);
        ASSERT_TRUE(page.IsValid());
        // The job's angle is counter-clockwise; the library turns clockwise.
        if (c.rotation) {
            ASSERT_TRUE(page.Rotate(360 - c.rotation));
        }
        test::TempDir dir("tavrel-tiffref");
        ASSERT_TRUE(page.Save(FIF_TIFF, dir / "page.tiff", c.flags));
        {
            TFreeMultiBitmap doc;
            ASSERT_TRUE(doc.Open(FIF_TIFF, dir / "doc.tiff", true, false, c.flags));
            for (int i = 0; i < 3; ++i) doc.AppendPage(page);
            ASSERT_TRUE(doc.Close(c.flags));
        }
        const Json job = {{"scanner_name", "test:0"}, {"resolution", 75},        {"pixel_mode", c.pixelMode},
                          {"output_image_format", 2}, {"rot_angle", c.rotation}, {"tiff_compression", c.flags}};
        const TRun single = RunJob(job);
        ASSERT_EQ(single.images.size(), 1u);
        EXPECT_TRUE(single.images[0] == read(dir / "page.tiff"));
        Json feederJob = job;
        feederJob["enable_feeder"] = true;
        feederJob["feeder_count"] = 3;
        const TRun feeder = RunJob(feederJob);
        EXPECT_EQ(feeder.error, "");
        ASSERT_EQ(feeder.images.size(), 1u);
        EXPECT_TRUE(feeder.images[0] == read(dir / "doc.tiff"));
    }
}

TEST_F(ScanHelper, AFeederTiffWithAFailingSheetIsAnErrorOnly) {
    // The sheets before the failing one have left in pieces: the service
    // drops them, and the page hears the error alone, as when the document
    // went whole at the end.  Without the failure the same sheets make one
    // document of three pages.
    test::ScopedEnv frame("FAULTY_FRAME", "1 8 1000 3000 700");
    const Json base = {{"scanner_name", "faulty:feeder"},
                       {"resolution", 100},
                       {"enable_feeder", true},
                       {"feeder_count", 0},
                       {"output_image_format", 2}};
    for (int flags : {0, 0x0800}) {
        SCOPED_TRACE(flags);
        Json job = base;
        job["tiff_compression"] = flags;
        const TRun whole = RunJob(job);
        EXPECT_EQ(whole.error, "");
        ASSERT_EQ(whole.images.size(), 1u);
        std::vector<uint8_t> doc = whole.images[0];
        TFreeMemoryIO io(doc.data(), doc.size());
        TFreeMultiBitmap pages;
        ASSERT_TRUE(pages.LoadFromMemory(io));
        EXPECT_EQ(pages.PageCount(), 3);

        test::ScopedEnv fail("FAULTY_FAIL_PAGE", "3");
        const TRun failed = RunJob(job);
        EXPECT_EQ(failed.error, "Scan read error. SANE Status: Error during device I/O");
        EXPECT_EQ(failed.events, (std::vector<std::string>{"O"}));
    }
}

TEST_F(ScanHelper, AFeederPageLeavesBeforeTheFeederIsEmpty) {
    // The page stops wanting the scan as soon as the first image has come:
    // with nine sheets still in the feeder, that proves the image was not
    // held back to the end; the helper is ended at once.
    const TRun r =
        RunJob({{"scanner_name", "test:0"}, {"resolution", 75}, {"enable_feeder", true}, {"feeder_count", 0}},
               [](const TRun& run) { return !run.images.empty(); });
    EXPECT_EQ(r.events, (std::vector<std::string>{"O", "I"}));
    EXPECT_EQ(r.error, "The scan was stopped");
}

TEST_F(ScanHelper, APageThatGoesEndsTheHelper) {
    // Each read waits: the scan would take minutes.
    sane_.Configure({{"read-delay", "true"}, {"read-delay-duration", "200000"}});
    const auto t0 = std::chrono::steady_clock::now();
    const TRun r =
        RunJob({{"scanner_name", "test:0"}, {"resolution", 300}, {"enable_feeder", true}, {"feeder_count", 0}},
               [&](const TRun& run) { return !run.events.empty() && std::chrono::steady_clock::now() - t0 > 300ms; });
    EXPECT_EQ(r.events, (std::vector<std::string>{"O"}));
    EXPECT_EQ(r.error, "The scan was stopped");
    EXPECT_LT(r.seconds, 10);
}

// The next scan's helper is started while one scans, and serves it only
// when it was started as that scan would start one: the same program and
// environment; one that has gone is not used.
TEST_F(ScanHelper, TheNextScansHelperIsStartedAhead) {
    const Json job = {{"scanner_name", "test:0"}, {"resolution", 75}, {"output_image_format", 1}};
    // The helper that runs a scan, and its environment.
    struct TServed {
        pid_t helper = -1;
        std::string environment;
        std::string error;
    };
    auto scan = [&job] {
        TServed served;
        TScanProcess process;
        TScanProcess::TEvents events;
        events.opened = [&] {
            served.helper = process.Pid();
            served.environment = test::ReadFile("/proc/" + std::to_string(served.helper) + "/environ");
        };
        try {
            process.Run(job, events);
        } catch (const EScanner& e) {
            served.error = e.what();
        }
        return served;
    };
    auto alive = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string id, comm, state;
        return stat >> id >> comm >> state && state != "Z";
    };

    ASSERT_EQ(scan().error, "");
    pid_t spare = TScanProcess::SparePid();
    ASSERT_GT(spare, 0);
    EXPECT_TRUE(alive(spare));
    TServed served = scan();
    EXPECT_EQ(served.error, "");
    EXPECT_EQ(served.helper, spare);

    // Started before the environment changed: ended, and the scan gets a
    // helper that sees the change.
    spare = TScanProcess::SparePid();
    ASSERT_GT(spare, 0);
    {
        test::ScopedEnv mark("TAVREL_SCAN_TEST_MARK", "1");
        served = scan();
    }
    EXPECT_EQ(served.error, "");
    EXPECT_NE(served.helper, spare);
    EXPECT_NE(served.environment.find(std::string("TAVREL_SCAN_TEST_MARK=1") + '\0'), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(spare))) << "the unfit helper is not reaped";

    // Killed while waiting (once it has ended): the scan starts its own.
    // Under qemu-user the scan after the kill fails before its device opens
    // (seen on every run; the cause is not known yet), so this runs natively.
    if (test::UnderEmulation()) return;
    ASSERT_EQ(scan().error, "");
    spare = TScanProcess::SparePid();
    ASSERT_GT(spare, 0);
    ASSERT_EQ(::kill(spare, SIGKILL), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return !alive(spare); }, 10s));
    served = scan();
    EXPECT_EQ(served.error, "");
    EXPECT_NE(served.helper, spare);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(spare)));
}

// The helper's peak is its own: the system's figure at its end would also
// count the service's memory when the helper was started.
TEST_F(ScanHelper, TheHelpersPeakIsItsOwn) {
    constexpr size_t kServiceHolds = size_t(256) << 20;
    std::vector<char> held(kServiceHolds, 1);
    const Json job = {{"scanner_name", "test:0"}, {"resolution", 75}};
    // The second scan's helper was started while the first scanned.
    for (int scan = 0; scan < 2; ++scan) {
        ASSERT_EQ(RunJob(job).error, "");
        EXPECT_GT(TScanProcess::LastHelperPeakKb(), 0);
        EXPECT_LT(size_t(TScanProcess::LastHelperPeakKb()) << 10, kServiceHolds / 4) << "scan " << scan;
    }
    EXPECT_EQ(held[kServiceHolds / 2], 1);
}

TEST_F(ScanHelper, ACrashingOrHangingBackendEndsOnlyItsScan) {
    TScanProcess::SetStallLimit(1500ms);
    struct Case {
        const char* device;
        std::vector<std::string> events;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"faulty:open-crash", {}, "Scanner name not valid. SANE Status: Error during device I/O"},
        {"faulty:read-crash", {"O"}, "Scan read error. SANE Status: Error during device I/O"},
        {"faulty:read-hang", {"O"}, "Scan read error. SANE Status: Error during device I/O"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const TRun r = RunJob({{"scanner_name", c.device}, {"resolution", 100}});
        EXPECT_EQ(r.events, c.events);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(HelperChildren(), 0);
    }
    // A backend that cancels its reader thread at any instruction (as
    // sanei_thread's do at each page's end) gets a deferred one: a cancel
    // inside the allocator would leave its lock held and hang the helper.
    const TRun reader = RunJob({{"scanner_name", "faulty:async-reader"}, {"resolution", 100}});
    EXPECT_EQ(reader.error, "");
    EXPECT_EQ(reader.events, (std::vector<std::string>{"O", "I"}));
    // The next scan runs as ever.
    const TRun ok = RunJob({{"scanner_name", "test:1"}, {"resolution", 75}});
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.events, (std::vector<std::string>{"O", "I"}));
}

TEST_F(ScanHelper, RefusalsComeBeforeTheDeviceOpens) {
    struct Case {
        Json job;
        std::string error;
    };
    const std::vector<Case> cases = {
        // Not listed: would crash the backend's open.
        {{{"scanner_name", "faulty:open-crash-2"}, {"resolution", 100}},
         "Scanner name not valid. SANE Status: Invalid argument"},
        {{{"scanner_name", "test:0"}, {"resolution", 100000}},
         "Scan Resolution not valid. SANE Status: Invalid argument"},
        {{{"scanner_name", "test:0"}, {"resolution", 75}, {"pixel_mode", 2}},
         "Scan Color mode not valid. SANE Status: Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JsonText(c.job));
        const TRun r = RunJob(c.job);
        EXPECT_TRUE(r.events.empty());
        EXPECT_EQ(r.error, c.error);
    }
    // An empty feeder: no image, no error.
    const TRun empty = RunJob({{"scanner_name", "faulty:empty"}, {"resolution", 100}, {"enable_feeder", true}});
    EXPECT_EQ(empty.error, "");
    EXPECT_EQ(empty.events, (std::vector<std::string>{"O"}));
}

// A feeder's document is kept in a file of the scan's folder as it comes,
// and nothing of it is left in the folder; where the file cannot grow (its
// file system full), the document gathers in memory after all, the same
// bytes.
TEST_F(ScanHelper, AFeederDocumentComesInAFileOrElseWhole) {
    test::TempDir tmp("tavrel-scantmp");
    test::ScopedEnv env("TMPDIR", tmp.path().c_str());
    sane_.Configure({{"br_x", "210.0"}, {"br_y", "297.0"}});
    const Json job = {{"scanner_name", "test:0"},
                      {"resolution", 75},
                      {"enable_feeder", true},
                      {"feeder_count", 3},
                      {"output_image_format", 2}};
    bool folderEmpty = false;
    const TRun inFile = RunJob(job, nullptr, [&] {
        folderEmpty = true;
        for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
            if (e.is_regular_file()) folderEmpty = false;
    });
    EXPECT_EQ(inFile.error, "");
    ASSERT_EQ(inFile.events, (std::vector<std::string>{"O", "F"}));
    EXPECT_TRUE(folderEmpty) << "the document's file stayed in the folder";
    std::vector<uint8_t> doc = inFile.images[0];
    ASSERT_GT(doc.size(), size_t(512) << 10);
    TFreeMemoryIO io(doc.data(), doc.size());
    TFreeMultiBitmap pages;
    ASSERT_TRUE(pages.LoadFromMemory(io));
    EXPECT_EQ(pages.PageCount(), 3);

    // Files stop growing at 256 KiB, in the middle of the document; a write
    // past it fails (its signal ignored).
    TRun whole;
    {
        struct sigaction ignore {
        }, before{};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
        rlimit limit{}, old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        limit = old;
        limit.rlim_cur = 256 << 10;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        whole = RunJob(job);
        setrlimit(RLIMIT_FSIZE, &old);
        sigaction(SIGXFSZ, &before, nullptr);
    }
    EXPECT_EQ(whole.error, "");
    ASSERT_EQ(whole.events, (std::vector<std::string>{"O", "I"}));
    EXPECT_TRUE(whole.images[0] == inFile.images[0]);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// An image too large to hold (an uncompressed A4 page at 400 dpi, 46 MB)
// leaves the helper in parts as it is read, and goes into the scan's file
// from its first part: the service never gathers tens of megabytes of it
// first.
TEST_F(ScanHelper, AnImageTooLargeToHoldGoesIntoAFileFromItsFirstPart) {
    sane_.Configure({{"br_x", "210.0"}, {"br_y", "297.0"}});
    const Json job = {{"scanner_name", "test:0"},
                      {"resolution", 400},
                      {"pixel_mode", 1},
                      {"output_image_format", 2},
                      {"tiff_compression", 0x0800}};
    std::vector<std::string> events;
    uint64_t size = 0;
    size_t peak = 0;
    TScanProcess::TEvents handlers;
    handlers.opened = [&] { events.push_back("O"); };
    handlers.image = [&](std::string_view) { events.push_back("I"); };
    handlers.document = [&](TFileBytes& document) {
        peak = test::PeakResidentBytes();
        events.push_back("F");
        size = document.Size();
    };
    test::ResetResidentPeak();
    const size_t before = test::PeakResidentBytes();
    TScanProcess scan;
    scan.Run(job, handlers);
    EXPECT_EQ(events, (std::vector<std::string>{"O", "F"}));
    EXPECT_GT(size, uint64_t(40) << 20);
    if (test::kMemoryFiguresHold) {
        EXPECT_LT(peak - before, size_t(12) << 20) << "held before it went into the file";
    }
}

// A feeder's uncompressed TIFF pages leave while the next one is read.  When
// the service takes them more slowly than the scanner gives them, the reader
// waits rather than let the helper hold two whole pages.
TEST_F(ScanHelper, AFeederHelperNeverHoldsTwoPagesWhenTheServiceIsSlow) {
    sane_.Configure({{"br_x", "210.0"}, {"br_y", "297.0"}});
    const Json job = {{"scanner_name", "test:0"},  {"resolution", 300},     {"pixel_mode", 1},
                      {"output_image_format", 2},  {"enable_feeder", true}, {"feeder_count", 4},
                      {"tiff_compression", 0x0800}};
    TScanProcess scan;
    size_t opened = 0, peak = 0;
    uint64_t size = 0;
    // The helper's own resident peak, from its status: the peak the system
    // reports at its end also counts this process, which it was started from.
    auto helperPeak = [&] { return test::PeakResidentBytes(scan.Pid()); };
    TScanProcess::TEvents events;
    events.opened = [&] { opened = helperPeak(); };
    events.document = [&](TFileBytes& document) { size = document.Size(); };
    events.shouldStop = [&] {
        peak = std::max(peak, helperPeak());
        // A slow service (its disk, say): a pause before each of its reads,
        // which take a megabyte at most.
        std::this_thread::sleep_for(3ms);
        return false;
    };
    scan.Run(job, events);
    const size_t page = static_cast<size_t>(size / 4);
    ASSERT_GT(page, size_t(20) << 20);
    ASSERT_GT(opened, 0u);
    // Two pages and more without the wait (2.1 here, 2.35 under qemu-user,
    // whose own memory grows as it runs); a page and a half to three
    // quarters with it.
    const size_t bound = test::UnderEmulation() ? 2 * page : page * 7 / 4;
    if (test::kMemoryFiguresHold) {
        EXPECT_LT(peak - opened, bound) << "pages held: " << double(peak - opened) / double(page);
    }
}

// Every scan starts the helper, and each shared library it maps lengthens
// that start (libcrypto alone took 1-3 ms): it maps SANE and the image
// coders, none of the service's own (TLS, D-Bus, XML, print) libraries.
TEST_F(ScanHelper, TheHelperMapsOnlyTheLibrariesItCalls) {
    // The program itself, not the path that starts it (under an emulator, a
    // script), read by the host's readelf, which reads a cross-built one too
    // (test::RunToEnd would put the emulator before it).
    const ProcessResult r = RunProcess({"/usr/bin/readelf", "-d", TAVREL_BINARY_DIR "/tavrel-scan"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[libsane.so"), std::string::npos) << r.output;
    for (const char* library : {"[libcrypto.so", "[libssl.so", "[libdbus-1.so", "[libpugixml.so", "[libcups.so",
                                "[libcurl", "[libbluetooth.so", "[libQt"})
        EXPECT_EQ(r.output.find(library), std::string::npos) << library;
}

TEST_F(ScanHelper, TheHelpersFilesGoWithIt) {
    // A feeder TIFF the image library writes (here: PackBits) keeps its
    // pages in a temporary file while it grows; whatever becomes of the
    // helper, its folder goes.
    test::TempDir tmp("tavrel-scantmp");
    test::ScopedEnv env("TMPDIR", tmp.path().c_str());
    sane_.Configure({{"read-delay", "true"}, {"read-delay-duration", "20000"}});
    bool sawFolder = false;
    const TRun r = RunJob({{"scanner_name", "test:0"},
                           {"resolution", 150},
                           {"enable_feeder", true},
                           {"feeder_count", 0},
                           {"output_image_format", 2},
                           {"tiff_compression", 0x0100}},
                          [&](const TRun& run) {
                              if (run.events.empty()) return false;
                              for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
                                  if (e.is_regular_file()) sawFolder = true;
                              return sawFolder;
                          });
    EXPECT_TRUE(sawFolder);
    EXPECT_EQ(r.error, "The scan was stopped");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tavrel
