#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/JsonText.h"
#include "core/Process.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/ScannerDevice.h"
#include "scanning/ScannersWatcher.h"
#include "scanning/detail/JpegRows.h"
#include "support/ErrorOf.h"
#include "support/SaneTestFixture.h"
#include "support/TestScanImages.h"

namespace tavrel {
namespace {

using namespace freeimage;
using test::Decode;
using test::SaneTestBackend;

// Pixels of a side of the test backend's scan area at a resolution.
unsigned Pixels(double mm, int dpi) { return static_cast<unsigned>(mm / 25.4 * dpi); }

std::unique_ptr<TClientScanJobParser> Job(Json extra) {
    Json data = {{"scanner_name", "test:0"}, {"resolution", 50}};
    if (extra.is_object()) data.update(extra);
    return std::make_unique<TClientScanJobParser>(data);
}

// What a scan gave: the single image or the pages, and how many OnScanned calls.
struct TScanResult {
    TImageBytes image;
    std::vector<TFreeBitmap> pages;
    int scannedCalls = 0;
};

TScanResult RunScan(std::unique_ptr<TClientScanJobParser> job) {
    TScanResult r;
    TScannerDevice device(std::move(job));
    device.OnScanned = [&] {
        ++r.scannedCalls;
        r.image = device.ImageData();
        r.pages = std::move(device.Pages());
    };
    device.Scan();
    return r;
}

std::string ScanError(std::unique_ptr<TClientScanJobParser> job) {
    return test::ErrorOf([&] { RunScan(std::move(job)); });
}

class Scanners : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(TSaneSession::OpenCount(), 0) << "a SANE session was left open"; }
};

TEST_F(Scanners, ListsNamesAndCapabilities) {
    SaneTestBackend sane({{"resolution_min", "75.0"}, {"resolution_max", "300.0"}, {"resolution_quant", "75.0"}});
    TScannersWatcher watcher;
    EXPECT_EQ(watcher.GetScanners(), (std::vector<std::string>{"test:0", "test:1"}));
    EXPECT_EQ(JsonText(watcher.GetScannersJson()), "[\"test:0\", \"test:1\"]");

    Json all = watcher.GetScannersCompleteList("");
    ASSERT_EQ(all.size(), 2u);
    // The fixed-point range 75..300 by 75; no y-resolution, so Y repeats X;
    // the source list holds "Automatic Document Feeder" but no duplex entry.
    EXPECT_EQ(JsonText(all[1]),
              "{ \"name\" : \"test:1\", \"manufacturer\" : \"Noname\", \"XDPI\" : [75, 150, 225, 300], "
              "\"YDPI\" : [75, 150, 225, 300], \"duplex\" : false, \"feeder\" : true, "
              "\"controlledByUI\" : false, \"status\" : \"\" }");
    Json one = watcher.GetScannersCompleteList("test:1");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], all[1]);
    EXPECT_EQ(watcher.GetScannersCompleteList("test:7"), Json::array());
    EXPECT_EQ(watcher.GetScannersCompleteList("TEST:0"), Json::array());  // exact names only
}

TEST_F(Scanners, FixedRangeWithSmallQuantCountsByOne) {
    SaneTestBackend sane({{"resolution_min", "10.0"}, {"resolution_max", "14.0"}, {"resolution_quant", "0.25"}});
    Json list = TScannersWatcher().GetScannersCompleteList("test:0");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(JsonText(list[0]["XDPI"]), "[10, 11, 12, 13, 14]");
}

TEST_F(Scanners, NoScannersIsAnEmptyList) {
    SaneTestBackend sane;
    sane.ConfigureNoBackends();
    TScannersWatcher watcher;
    EXPECT_TRUE(watcher.GetScanners().empty());
    EXPECT_EQ(JsonText(watcher.GetScannersCompleteList("")), "[]");
}

TEST_F(Scanners, FlatbedScansAtTwoResolutionsAndDepths) {
    SaneTestBackend sane;
    struct Case {
        Json job;
        std::map<std::string, std::string> conf;
        FREE_IMAGE_FORMAT fif;
        int dpi;
        unsigned bpp;
    };
    const std::vector<Case> cases = {
        {{{"pixel_mode", 0}, {"output_image_format", 1}}, {}, FIF_PNG, 50, 8},
        {{{"pixel_mode", 0}, {"output_image_format", 1}}, {}, FIF_PNG, 300, 8},
        {{{"pixel_mode", 1}, {"output_image_format", 1}}, {}, FIF_PNG, 50, 24},
        {{{"pixel_mode", 1}, {"output_image_format", 0}}, {}, FIF_JPEG, 300, 24},
        {{{"pixel_mode", 1}, {"output_image_format", 2}}, {}, FIF_TIFF, 100, 24},
        // 16-bit samples stay 16-bit in PNG (big-endian, maxval 65535) ...
        {{{"pixel_mode", 0}, {"output_image_format", 1}}, {{"depth", "16"}}, FIF_PNG, 50, 16},
        {{{"pixel_mode", 1}, {"output_image_format", 1}}, {{"depth", "16"}}, FIF_PNG, 50, 48},
        // ... and become 8-bit for JPEG.
        {{{"pixel_mode", 1}, {"output_image_format", 0}}, {{"depth", "16"}}, FIF_JPEG, 50, 24},
        {{{"pixel_mode", 0}, {"output_image_format", 1}}, {{"depth", "1"}}, FIF_PNG, 50, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JsonText(c.job) + " dpi " + std::to_string(c.dpi) +
                     (c.conf.empty() ? "" : " depth " + c.conf.begin()->second));
        sane.Configure(c.conf);
        Json job = c.job;
        job["resolution"] = c.dpi;
        TScanResult r = RunScan(Job(job));
        EXPECT_EQ(r.scannedCalls, 1);
        EXPECT_TRUE(r.pages.empty());
        test::TDecoded d = Decode(r.image);
        EXPECT_EQ(d.format, c.fif);
        EXPECT_EQ(d.height, Pixels(30, c.dpi));
        EXPECT_EQ(d.width, Pixels(40, c.dpi));
        EXPECT_EQ(d.bpp, c.bpp);
        // The file records the resolution scanned at, not the library's 72 dpi.
        EXPECT_NEAR(d.dpi, c.dpi, 0.5);
    }
}

// The page as 24-bit samples (rows top-down).
std::vector<uint8_t> Samples(const TImageBytes& png) {
    TFreeBitmap b;
    EXPECT_TRUE(b.LoadFromBytes(png.data(), png.size()));
    std::vector<uint8_t> out;
    for (unsigned y = 0; y < b.Height(); ++y) {
        const uint8_t* row = b.Bits() + static_cast<size_t>(b.Height() - 1 - y) * b.Pitch();
        out.insert(out.end(), row, row + b.Width() * b.Bpp() / 8);
    }
    return out;
}

TEST_F(Scanners, HeaderComesFromTheDataRead) {
    SaneTestBackend sane;
    const Json png = {{"pixel_mode", 1}, {"output_image_format", 1}, {"resolution", 60}};
    const TImageBytes plain = RunScan(Job(png)).image;
    ASSERT_FALSE(plain.empty());

    // Three frames (in another order than RGB) make the same page as one.
    sane.Configure({{"three-pass", "true"}, {"three-pass-order", "BGR"}});
    EXPECT_EQ(Samples(RunScan(Job(png)).image), Samples(plain));

    // A hand scanner announces no line count; the lines read count.
    sane.Configure({{"hand-scanner", "true"}});
    test::TDecoded hand = Decode(RunScan(Job(png)).image);
    EXPECT_EQ(hand.format, FIF_PNG);
    EXPECT_GT(hand.height, 0u);

    // Padding at the end of each line is not image.
    sane.Configure({{"ppl-loss", "7"}});
    test::TDecoded loss = Decode(RunScan(Job(png)).image);
    EXPECT_EQ(loss.width, Pixels(40, 60) - 7);
    EXPECT_EQ(loss.height, Pixels(30, 60));

    // Reads that come in small pieces give the same page.
    sane.Configure({{"read-limit", "true"}, {"read-limit-size", "1000"}});
    EXPECT_EQ(Samples(RunScan(Job(png)).image), Samples(plain));
}

TEST_F(Scanners, FeederPages) {
    SaneTestBackend sane;
    struct Case {
        Json job;
        size_t pages;
    };
    const std::vector<Case> cases = {
        {{{"enable_feeder", true}, {"feeder_count", 3}}, 3},
        {{{"enable_feeder", true}}, 1},                        // default count
        {{{"enable_feeder", true}, {"feeder_count", 0}}, 10},  // until the feeder is empty
        {{{"enable_feeder", true}, {"feeder_count", 25}}, 10},
        // The test backend has no duplex source: the current source (the
        // flatbed) gives one page, never a loop.
        {{{"enable_duplex", true}, {"feeder_count", 0}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JsonText(c.job));
        TScanResult r = RunScan(Job(c.job));
        EXPECT_EQ(r.scannedCalls, 1);
        EXPECT_TRUE(r.image.empty());
        ASSERT_EQ(r.pages.size(), c.pages);
        EXPECT_EQ(r.pages[0].Width(), Pixels(40, 50));
    }
}

TEST_F(Scanners, FailuresCarrySaneTexts) {
    SaneTestBackend sane;
    struct Case {
        Json job;
        std::map<std::string, std::string> conf;
        std::string error;
    };
    sane.AddFaultyBackend();
    const std::vector<Case> cases = {
        {{{"scanner_name", "nothing:9"}}, {}, "Scanner name not valid. SANE Status: Invalid argument"},
        // Names SANE does not list never reach a backend: this one would
        // crash in its open, the others would reach out to the network.
        {{{"scanner_name", "faulty:open-crash-not-listed"}},
         {},
         "Scanner name not valid. SANE Status: Invalid argument"},
        {{{"scanner_name", "net:192.0.2.1:x"}}, {}, "Scanner name not valid. SANE Status: Invalid argument"},
        {{{"scanner_name", "test:0 "}}, {}, "Scanner name not valid. SANE Status: Invalid argument"},
        // Resolutions beyond what the device offers, also those that would
        // wrap around in fixed point (100000 gave 1 dpi, 65600 64 dpi).
        {{{"resolution", 100000}}, {}, "Scan Resolution not valid. SANE Status: Invalid argument"},
        {{{"resolution", 65600}}, {}, "Scan Resolution not valid. SANE Status: Invalid argument"},
        {{{"resolution", 1201}}, {}, "Scan Resolution not valid. SANE Status: Invalid argument"},
        {{{"resolution", -300}}, {}, "Scan Resolution not valid. SANE Status: Invalid argument"},
        {{{"scanner_name", "faulty:frame"}, {"resolution", 601}},
         {},
         "Scan Resolution not valid. SANE Status: Invalid argument"},
        // The test backend has no line-art mode.
        {{{"pixel_mode", 2}}, {}, "Scan Color mode not valid. SANE Status: Invalid argument"},
        {{},
         {{"read-status-code", "\"SANE_STATUS_IO_ERROR\""}},
         "Scan read error. SANE Status: Error during device I/O"},
        {{{"enable_feeder", true}, {"feeder_count", 3}},
         {{"read-status-code", "\"SANE_STATUS_JAMMED\""}},
         "Scan read error. SANE Status: Document feeder jammed"},
    };
    for (const Case& c : cases) {
        sane.Configure(c.conf);
        EXPECT_EQ(ScanError(Job(c.job)), c.error) << JsonText(c.job);
        EXPECT_EQ(TSaneSession::OpenCount(), 0);
    }
    // The device that failed midway scans again.
    sane.Configure({});
    EXPECT_FALSE(RunScan(Job({})).image.empty());
    EXPECT_STREQ(
        [] {
            try {
                TVideoScannerDevice v(Job({}));
            } catch (const EScanner& e) {
                static std::string text;
                text = e.what();
                return text.c_str();
            }
            return "";
        }(),
        "Video Scan is not supported under this OS");
}

TEST_F(Scanners, AnEmptyFeederEndsTheScanWithoutAnError) {
    SaneTestBackend sane;
    sane.AddFaultyBackend();
    for (const Json& job :
         {Json{{"scanner_name", "faulty:empty"}, {"enable_feeder", true}}, Json{{"scanner_name", "faulty:empty"}}}) {
        SCOPED_TRACE(JsonText(job));
        TScanResult r;
        ASSERT_NO_THROW(r = RunScan(Job(job)));
        EXPECT_EQ(r.scannedCalls, 1);
        EXPECT_TRUE(r.image.empty());
        EXPECT_TRUE(r.pages.empty());
    }
}

// A backend's frame parameters are checked against each other before any of
// its data lands anywhere; those that fit are read with their padding
// dropped and their real line count.
TEST_F(Scanners, OddFrameParameters) {
    SaneTestBackend sane;
    sane.AddFaultyBackend();
    const std::string refused = "Could not get scan parameters. SANE Status: Operation not supported";
    struct Case {
        const char* frame;  // format depth pixels bytes lines
        const char* bytes;  // data sent, when not bytes * lines
        std::string error;
        unsigned width, height;
    };
    const std::vector<Case> cases = {
        {"0 8 3000 2000 4", nullptr, refused, 0, 0},  // line shorter than its pixels (grey)
        {"1 8 1000 2999 4", nullptr, refused, 0, 0},  // ... colour
        {"0 1 17 2 4", nullptr, refused, 0, 0},       // ... 1-bit
        {"1 16 10 59 4", nullptr, refused, 0, 0},     // ... 16-bit colour
        {"2 8 100 99 4", nullptr, refused, 0, 0},     // ... one plane of three
        {"0 12 10 20 4", nullptr, refused, 0, 0},     // depth
        {"9 8 10 10 4", nullptr, refused, 0, 0},      // frame format
        {"0 8 0 10 4", nullptr, refused, 0, 0},       // no pixels
        {"0 8 10 -1 4", nullptr, refused, 0, 0},      // negative line length
        {"0 8 10 10 -7", nullptr, refused, 0, 0},     // line count below "unknown"
        {"1 8 100 304 10", nullptr, "", 100, 10},     // padded colour lines
        {"0 8 10 10 -1", "100", "", 10, 10},          // unknown line count
        {"1 1 10 4 2", nullptr, "", 10, 2},           // 1-bit colour
        {"1 8 10 30 10", "150", "", 10, 5},           // fewer lines than announced
        {"0 8 10 10 3", "55", "", 10, 3},             // more data than lines
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        test::ScopedEnv frame("FAULTY_FRAME", c.frame);
        std::unique_ptr<test::ScopedEnv> bytes;
        if (c.bytes) bytes = std::make_unique<test::ScopedEnv>("FAULTY_FRAME_BYTES", c.bytes);
        if (!c.error.empty()) {
            EXPECT_EQ(ScanError(Job({{"scanner_name", "faulty:frame"}, {"output_image_format", 1}})), c.error);
            continue;
        }
        // PNG goes through the page's bitmap; JPEG is encoded as the samples come.
        for (int format : {1, 0}) {
            SCOPED_TRACE(format);
            test::TDecoded d =
                Decode(RunScan(Job({{"scanner_name", "faulty:frame"}, {"output_image_format", format}})).image);
            EXPECT_EQ(d.width, c.width);
            EXPECT_EQ(d.height, c.height);
        }
    }
}

// A feeder page in JPEG is encoded as it is read and its samples given back
// on the way; when it comes short, what reaches the page (recoded by the
// library's rules) is still the library's JPEG of the rows that came.
TEST_F(Scanners, ShortFeederPageInJpegIsTheLibrarysImageOfWhatCame) {
    SaneTestBackend sane;
    sane.AddFaultyBackend();
    test::ScopedEnv pattern("FAULTY_FRAME_PATTERN", "1");
    const unsigned width = 1000, lines = 1200;
    test::ScopedEnv frame("FAULTY_FRAME", "1 8 1000 3000 1200");
    for (unsigned came : {1111u, 1104u, 1200u}) {
        SCOPED_TRACE(came);
        const std::string sentBytes = std::to_string(3000ull * came + 5);
        test::ScopedEnv bytes("FAULTY_FRAME_BYTES", sentBytes.c_str());
        TScannerDevice device(
            Job({{"scanner_name", "faulty:frame"}, {"enable_feeder", true}, {"jpg_compression_quality", 90}}));
        std::vector<std::pair<TImageBytes, TShortPage>> pages;
        TImageBytes recoded;
        device.RecodesPageJpegs = true;
        device.OnPageJpeg = [&](TImageBytes jpeg, TShortPage shortPage, std::unique_ptr<TJpegStreamRecoder> recoding) {
            EXPECT_EQ(recoding != nullptr, came == lines) << "a whole page is saved again as it is written";
            if (recoding) recoded = recoding->Result();
            pages.emplace_back(std::move(jpeg), std::move(shortPage));
        };
        device.Scan();
        ASSERT_EQ(pages.size(), 1u);
        const TImageBytes sent = came == lines ? recoded : RecodeJpegAsLibrary(pages[0].first, pages[0].second);

        // The same samples through the library: a bitmap of the rows that
        // came, saved at the page's quality, loaded and saved again.
        const unsigned rows = std::min(came, lines);
        TFreeBitmap page;
        ASSERT_TRUE(page.Allocate(FIT_BITMAP, static_cast<int>(width), static_cast<int>(rows), 24));
        for (unsigned long long i = 0; i < 3ull * width * rows; ++i) {
            const auto sample = static_cast<uint8_t>((i * 7 + i / 997 * 13 + (i * i) % 251) & 0xFF);
            const unsigned y = static_cast<unsigned>(i / (3 * width)), x = static_cast<unsigned>(i % (3 * width));
            page.ScanLine(static_cast<int>(rows - 1 - y))[x / 3 * 3 + 2 - x % 3] = sample;
        }
        page.SetDpi(device.Resolution());
        const TImageBytes first = page.SaveToBytes(FIF_JPEG, 90);
        TFreeBitmap loaded;
        ASSERT_TRUE(loaded.LoadFromBytes(first.data(), first.size()));
        EXPECT_TRUE(sent == loaded.SaveToBytes(FIF_JPEG, 0));
    }
}

// A TIFF page's strips are coded while it is read, its rows given back as
// they pass: the file stays the library's save of a bitmap of the rows that
// came (whole, short within a strip, or with bytes past the announced
// lines), for a single page and a feeder's document.  A single page's file
// leaves in parts while it is read, when its owner takes parts (a coded
// one's header at the end, in place of its first bytes); one that comes
// short is written whole after all.
TEST_F(Scanners, TiffCodedAsReadIsTheLibrarysFileOfWhatCame) {
    SaneTestBackend sane;
    sane.AddFaultyBackend();
    test::ScopedEnv pattern("FAULTY_FRAME_PATTERN", "1");
    const unsigned width = 1000, lines = 1200;
    struct Case {
        const char* name;
        const char* frame;
        unsigned channels, came;
        bool feeder;
        int flags = kTiffLibraryDefault;
        bool inParts = false;
    };
    const Case cases[] = {
        {"colour, whole, a partial row past it", "1 8 1000 3000 1200", 3, 1200, false},
        {"colour, short", "1 8 1000 3000 1200", 3, 1111, false},
        {"grey, short within a strip of 8 rows", "0 8 1000 1000 1200", 1, 1001, false},
        {"colour feeder, short", "1 8 1000 3000 1200", 3, 777, true},
        {"grey feeder, whole", "0 8 1000 1000 1200", 1, 1200, true},
        {"uncompressed colour, short", "1 8 1000 3000 1200", 3, 1111, false, kTiffLibraryNone},
        {"uncompressed grey, whole, a partial row past it", "0 8 1000 1000 1200", 1, 1200, false, kTiffLibraryNone},
        {"uncompressed colour feeder, short", "1 8 1000 3000 1200", 3, 777, true, kTiffLibraryNone},
        // Padded rows are not strips as they lie: the coding threads copy them.
        {"uncompressed colour, padded rows", "1 8 1000 3004 1200", 3, 1200, false, kTiffLibraryNone},
        {"uncompressed colour in parts, whole", "1 8 1000 3000 1200", 3, 1200, false, kTiffLibraryNone, true},
        {"uncompressed grey in parts, short", "0 8 1000 1000 1200", 1, 1111, false, kTiffLibraryNone, true},
        // Coded strips leave as they are coded, the header's place first.
        {"colour in parts, whole", "1 8 1000 3000 1200", 3, 1200, false, kTiffLibraryDefault, true},
        {"grey in parts, short", "0 8 1000 1000 1200", 1, 1111, false, kTiffLibraryDefault, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv frame("FAULTY_FRAME", c.frame);
        unsigned bpl = 0;  // the frame's line length: rows may be padded
        ASSERT_EQ(std::sscanf(c.frame, "%*u %*u %*u %u", &bpl), 1);
        const std::string sentBytes = std::to_string(1ull * bpl * c.came + 5);
        test::ScopedEnv bytes("FAULTY_FRAME_BYTES", sentBytes.c_str());
        TScannerDevice device(Job({{"scanner_name", "faulty:frame"},
                                   {"output_image_format", 2},
                                   {"enable_feeder", c.feeder},
                                   {"tiff_compression", c.flags}}));
        std::vector<TEncodedTiffPage> pages;
        device.OnPageTiff = [&](TEncodedTiffPage page) { pages.push_back(std::move(page)); };
        // The parts, and whether one came while the reader waited halfway
        // through the page (they would otherwise all come at its end).
        std::mutex lock;
        std::condition_variable partCame;
        TImageBytes parts;
        size_t partCount = 0, voided = 0, heads = 0;
        bool partWhileReading = false;
        int reads = 0;
        if (c.inParts) {
            device.OnImagePart = [&](const uint8_t* data, size_t size, size_t) {
                std::lock_guard<std::mutex> guard(lock);
                parts.insert(parts.end(), data, data + size);
                ++partCount;
                partCame.notify_all();
            };
            device.OnImagePartsVoid = [&] {
                std::lock_guard<std::mutex> guard(lock);
                parts.clear();
                ++voided;
            };
            device.OnImageHead = [&](const uint8_t* data, size_t size) {
                std::lock_guard<std::mutex> guard(lock);
                ++heads;
                ASSERT_LE(size, parts.size());
                std::copy(data, data + size, parts.begin());
            };
            device.OnProgress = [&] {
                // 64 KiB a read: past a megabyte of rows, before the last.
                if (++reads != 30) return;
                std::unique_lock<std::mutex> guard(lock);
                // More than the file's first bytes: rows or strips.
                partWhileReading = partCame.wait_for(guard, std::chrono::seconds(20), [&] { return partCount > 1; });
            };
        }
        device.Scan();

        const unsigned rows = std::min(c.came, lines);
        TFreeBitmap page;
        ASSERT_TRUE(page.Allocate(FIT_BITMAP, static_cast<int>(width), static_cast<int>(rows), 8 * c.channels));
        const unsigned rowBytes = c.channels * width;
        for (unsigned long long i = 0; i < 1ull * bpl * rows; ++i) {
            const auto sample = static_cast<uint8_t>((i * 7 + i / 997 * 13 + (i * i) % 251) & 0xFF);
            const unsigned y = static_cast<unsigned>(i / bpl), x = static_cast<unsigned>(i % bpl);
            if (x >= rowBytes) continue;
            page.ScanLine(static_cast<int>(rows - 1 - y))[c.channels == 3 ? x / 3 * 3 + 2 - x % 3 : x] = sample;
        }
        page.SetDpi(device.Resolution());
        test::TempDir dir("tavrel-tiffrows");
        const std::string path = dir / "expected.tiff";
        TImageBytes sent;
        if (c.inParts && c.came >= lines) {
            EXPECT_TRUE(partWhileReading);
            EXPECT_GT(partCount, 2u);
            EXPECT_EQ(voided, 0u);
            EXPECT_EQ(heads, c.flags == kTiffLibraryNone ? 0u : 1u);
            EXPECT_TRUE(pages.empty());
            // The last part is the image's.
            sent = std::move(parts);
            sent.insert(sent.end(), device.ImageData().begin(), device.ImageData().end());
        } else {
            if (c.inParts) {
                EXPECT_EQ(voided, 1u);
                EXPECT_EQ(heads, 0u);
            }
            // A single page too goes to its owner, who writes the file.
            EXPECT_TRUE(device.ImageData().empty());
            ASSERT_EQ(pages.size(), 1u);
            sent = WriteTiff(std::move(pages), /*multiPage=*/c.feeder);
        }
        if (c.feeder) {
            TFreeMultiBitmap doc;
            ASSERT_TRUE(doc.Open(FIF_TIFF, path, true, false, c.flags));
            doc.AppendPage(page);
            ASSERT_TRUE(doc.Close(c.flags));
        } else {
            ASSERT_TRUE(page.Save(FIF_TIFF, path, c.flags));
        }
        const std::string expected = test::ReadFile(path);
        EXPECT_EQ(sent.size(), expected.size());
        size_t at = 0;
        while (at < sent.size() && at < expected.size() && sent[at] == static_cast<uint8_t>(expected[at])) ++at;
        EXPECT_EQ(at, expected.size()) << "first difference";
    }
}

TEST_F(Scanners, PdfPagesHaveTheResolutionTheDeviceUsed) {
    // The device rounds 80 dpi to its step of 50: the page is 100 dpi.
    SaneTestBackend sane({{"resolution_min", "50.0"}, {"resolution_max", "300.0"}, {"resolution_quant", "50.0"}});
    TScanResult r = RunScan(Job({{"resolution", 80}, {"output_image_format", 3}, {"pixel_mode", 1}}));
    test::TempDir dir("tavrel-scanpdf");
    test::WriteFile(dir / "page.pdf", std::string(r.image.begin(), r.image.end()));
    ProcessResult info = RunProcess({"/usr/bin/pdfinfo", dir / "page.pdf"});
    // 40 x 30 mm at 100 dpi: 157 x 118 pixels, 113 x 85 points.
    EXPECT_NE(info.output.find("Page size:       113 x 85 pts"), std::string::npos) << info.output;
}

TEST_F(Scanners, SessionsDoNotEndEachOther) {
    // Two pages scan at once on both devices while listings open and close
    // their own sessions; each scan is slowed so they overlap the listings.
    SaneTestBackend sane({{"read-delay", "true"}, {"read-delay-duration", "2000"}});
    std::atomic<bool> scanning{true};
    std::atomic<int> listings{0};
    std::vector<std::string> errors(2);
    std::vector<size_t> pages(2);
    std::thread lister([&] {
        TScannersWatcher watcher;
        while (scanning) {
            if (watcher.GetScannersCompleteList("").size() == 2) ++listings;
            watcher.GetScanners();
        }
    });
    std::vector<std::thread> scans;
    for (int i = 0; i < 2; ++i) {
        scans.emplace_back([&, i] {
            try {
                pages[i] = RunScan(Job({{"scanner_name", "test:" + std::to_string(i)},
                                        {"enable_feeder", true},
                                        {"feeder_count", 3}}))
                               .pages.size();
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (auto& t : scans) t.join();
    scanning = false;
    lister.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(pages[i], 3u) << i;
    }
    EXPECT_GT(listings.load(), 0);
}

TEST(ScannerHelpers, PnmHeaders) {
    EXPECT_EQ(BuildPnmHeader(1, 8, 2, SANE_FRAME_GRAY), "P4\n# SANE data follows\n8 2\n");
    EXPECT_EQ(BuildPnmHeader(8, 3, 4, SANE_FRAME_GRAY), "P5\n# SANE data follows\n3 4\n255\n");
    EXPECT_EQ(BuildPnmHeader(16, 3, 4, SANE_FRAME_GRAY), "P5\n# SANE data follows\n3 4\n65535\n");
    EXPECT_EQ(BuildPnmHeader(8, 3, 4, SANE_FRAME_RGB), "P6\n# SANE data follows\n3 4\n255\n");
    EXPECT_EQ(BuildPnmHeader(8, 3, 4, SANE_FRAME_BLUE), "P6\n# SANE data follows\n3 4\n255\n");
    EXPECT_EQ(BuildPnmHeader(8, 3, 4, static_cast<SANE_Frame>(9)), "");
    EXPECT_EQ(SaneUnfix(SANE_FIX(300)), 300.0);
}

}  // namespace
}  // namespace tavrel
