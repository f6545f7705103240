#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "scanning/detail/JpegRows.h"

namespace tavrel {
namespace {

using namespace freeimage;

TFreeBitmap Pattern(unsigned width, unsigned height, int bpp, int dpi) {
    TFreeBitmap page;
    EXPECT_TRUE(page.Allocate(FIT_BITMAP, static_cast<int>(width), static_cast<int>(height), bpp));
    const unsigned bytes = width * static_cast<unsigned>(bpp) / 8;
    for (unsigned y = 0; y < height; ++y) {
        uint8_t* row = page.ScanLine(static_cast<int>(y));
        for (unsigned i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>((i * 13 + y * 7 + (i * y) / 5) % 256);
    }
    page.SetDpi(dpi);
    return page;
}

// The page's rows top first, handed over in uneven steps as a reader gets them.
TImageBytes EncodeInSteps(TFreeBitmap& page, int quality, unsigned step, size_t expectedSize = 0) {
    TJpegWriter jpeg(page.Width(), page.Height(), page.Bpp() == 24 ? 3 : 1, true, quality,
                     static_cast<unsigned>(0.5 + 0.0254 * FreeImage_GetDotsPerMeterX(page.Handle())), expectedSize);
    std::vector<const uint8_t*> rows;
    for (unsigned y = 0; y < page.Height(); ++y) rows.push_back(page.ScanLine(static_cast<int>(page.Height() - 1 - y)));
    for (unsigned y = 0; y < page.Height(); y += step) {
        EXPECT_EQ(jpeg.Rows(), y);
        EXPECT_TRUE(jpeg.Write(rows.data() + y, std::min(step, page.Height() - y)));
    }
    return jpeg.Finish();
}

struct TPageShape {
    const char* name;
    unsigned width, height;
    int bpp, dpi;
    unsigned step;
};
const TPageShape kCases[] = {
    {"colour, 300 dpi", 640, 480, 24, 300, 37},
    {"colour, odd size, 75 dpi", 101, 67, 24, 75, 1},
    {"colour, one step", 64, 40, 24, 600, 1000},
    {"colour, 1200 dpi", 50, 50, 24, 1200, 16},
    {"grey, 150 dpi", 333, 211, 8, 150, 5},
    {"grey, 2400 dpi", 17, 3, 8, 2400, 2},
    {"one row", 90, 1, 24, 72, 1},
};

// The encoded page must be the library's own save, byte for byte, at its
// default quality and at a page's: the page gets the same JPEG whichever way
// it was made.
TEST(JpegWriter, SameBytesAsTheLibrarysSave) {
    for (const TPageShape& c : kCases) {
        for (int quality : {75, 10, 100}) {
            SCOPED_TRACE(std::string(c.name) + ", quality " + std::to_string(quality));
            TFreeBitmap page = Pattern(c.width, c.height, c.bpp, c.dpi);
            const TImageBytes library = page.SaveToBytes(FIF_JPEG, quality == 75 ? 0 : quality);
            ASSERT_FALSE(library.empty());
            EXPECT_TRUE(EncodeInSteps(page, quality, c.step) == library);
            // Room taken beforehand, too little or plenty, changes nothing.
            EXPECT_TRUE(EncodeInSteps(page, quality, c.step, library.size() / 3) == library);
            EXPECT_TRUE(EncodeInSteps(page, quality, c.step, library.size() * 2) == library);
        }
    }
}

// A feeder page's JPEG at the page's quality, loaded and saved again by the
// library at its own: the recoding gives the very same bytes.
TEST(JpegWriter, RecodingIsTheLibrarysLoadAndSave) {
    for (const TPageShape& c : kCases) {
        for (int quality : {75, 30, 100}) {
            SCOPED_TRACE(std::string(c.name) + ", quality " + std::to_string(quality));
            TFreeBitmap page = Pattern(c.width, c.height, c.bpp, c.dpi);
            const TImageBytes first = page.SaveToBytes(FIF_JPEG, quality);
            TFreeBitmap loaded;
            ASSERT_TRUE(loaded.LoadFromBytes(first.data(), first.size()));
            const TImageBytes library = loaded.SaveToBytes(FIF_JPEG, 0);
            ASSERT_FALSE(library.empty());
            EXPECT_TRUE(RecodeJpegAsLibrary(first) == library);
            // The same, made while the first is written: fed in parts of any
            // size, the last one given at its end.
            for (size_t part : {size_t{7}, size_t{997}, size_t{1} << 16}) {
                TJpegStreamRecoder recoding;
                size_t at = 0;
                for (; first.size() - at > part; at += part) recoding.Feed(first.data() + at, part);
                recoding.End(TImageBytes(first.begin() + static_cast<long>(at), first.end()));
                EXPECT_TRUE(recoding.Source() == first) << part;
                EXPECT_TRUE(recoding.Result() == library) << part;
            }
        }
    }
    EXPECT_TRUE(RecodeJpegAsLibrary(TImageBytes{'n', 'o', 't'}).empty());
    EXPECT_TRUE(RecodeJpegAsLibrary(TImageBytes{}).empty());
    TJpegStreamRecoder garbage;
    garbage.Feed(reinterpret_cast<const uint8_t*>("not"), 3);
    garbage.End({});
    EXPECT_TRUE(garbage.Result().empty());
    // A recoding given up half-way (its page failed) ends without its end.
    TFreeBitmap page = Pattern(640, 480, 24, 300);
    const TImageBytes first = page.SaveToBytes(FIF_JPEG, 90);
    TJpegStreamRecoder halfway;
    halfway.Feed(first.data(), first.size() / 2);
}

// A page that ends early (the reader failed) gives no JPEG; a writer never
// written to ends quietly.
TEST(JpegWriter, PageThatNeverCompletesGivesNothing) {
    TFreeBitmap page = Pattern(200, 300, 24, 300);
    TJpegWriter jpeg(200, 300, 3, true, 75, 300);
    std::vector<const uint8_t*> rows(100, page.ScanLine(0));
    EXPECT_TRUE(jpeg.Write(rows.data(), 100));
    EXPECT_TRUE(jpeg.Finish().empty());
    TJpegWriter untouched(200, 300, 3, true, 75, 300);
}

// Rows encoded on the feeder's thread while the reader announces them in
// uneven steps: the library's bytes again.  A page that stops early gives
// nothing, and a feeder given up half-way ends without waiting for rows.
TEST(JpegWriter, RowsFedFromAnotherThreadGiveTheSameBytes) {
    for (const TPageShape& c : kCases) {
        SCOPED_TRACE(c.name);
        TFreeBitmap page = Pattern(c.width, c.height, c.bpp, c.dpi);
        const TImageBytes library = page.SaveToBytes(FIF_JPEG, 0);
        // The reader's buffer: top row first.
        const size_t stride = c.width * static_cast<unsigned>(c.bpp) / 8;
        std::vector<uint8_t> samples(stride * c.height);
        for (unsigned y = 0; y < c.height; ++y) {
            const uint8_t* row = page.ScanLine(static_cast<int>(c.height - 1 - y));
            std::copy(row, row + stride, samples.begin() + static_cast<std::ptrdiff_t>(stride * y));
        }
        const unsigned density = static_cast<unsigned>(0.5 + 0.0254 * FreeImage_GetDotsPerMeterX(page.Handle()));
        TJpegWriter jpeg(c.width, c.height, c.bpp == 24 ? 3 : 1, true, kLibraryJpegQuality, density);
        TJpegRowFeeder feeder(jpeg, samples.data(), stride, c.height);
        for (unsigned y = 0; y < c.height; y += c.step) feeder.RowsReady(std::min(y + c.step, c.height));
        EXPECT_TRUE(feeder.Finish() == library);

        TJpegWriter shortJpeg(c.width, c.height, c.bpp == 24 ? 3 : 1, true, kLibraryJpegQuality, density);
        TJpegRowFeeder shortPage(shortJpeg, samples.data(), stride, c.height);
        shortPage.RowsReady(c.height - 1);
        EXPECT_TRUE(shortPage.Finish().empty());

        TJpegWriter abandoned(c.width, c.height, c.bpp == 24 ? 3 : 1, true, kLibraryJpegQuality, density);
        TJpegRowFeeder givenUp(abandoned, samples.data(), stride, c.height);
        givenUp.RowsReady(c.height / 2);
    }
}

// A feeder page that comes short after its encoding began: its rows were
// given back as they were encoded (the large page), its JPEG is padded out,
// and its last partial band is encoded on its own.  Recoded, that is the
// library's JPEG of the shorter page, byte for byte, wherever it ends in a
// band (odd and even rows matter: libjpeg pads after subsampling).
TEST(JpegWriter, ShortFeederPageIsTheLibrarysShorterPage) {
    struct TCase {
        unsigned width, height, bpp;
        std::vector<unsigned> came;
    };
    const TCase cases[] = {
        {101, 67, 24, {1, 2, 15, 16, 17, 64, 66}}, {333, 211, 8, {2, 100, 113}}, {2000, 1500, 24, {1499, 778, 777}}};
    for (const TCase& c : cases) {
        TFreeBitmap page = Pattern(c.width, c.height, static_cast<int>(c.bpp), 300);
        const size_t stride = c.width * c.bpp / 8;
        const int components = c.bpp == 24 ? 3 : 1;
        for (unsigned came : c.came) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + ", " + std::to_string(came));
            // The rows that came, as the library would have had them.
            TFreeBitmap shorter;
            ASSERT_TRUE(shorter.Allocate(FIT_BITMAP, static_cast<int>(c.width), static_cast<int>(came),
                                         static_cast<int>(c.bpp)));
            for (unsigned y = 0; y < came; ++y)
                std::copy_n(page.ScanLine(static_cast<int>(c.height - 1 - y)), stride,
                            shorter.ScanLine(static_cast<int>(came - 1 - y)));
            shorter.SetDpi(300);
            const TImageBytes first = shorter.SaveToBytes(FIF_JPEG, 90);
            TFreeBitmap loaded;
            ASSERT_TRUE(loaded.LoadFromBytes(first.data(), first.size()));
            const TImageBytes library = loaded.SaveToBytes(FIF_JPEG, 0);

            std::vector<uint8_t> samples(stride * c.height);
            for (unsigned y = 0; y < c.height; ++y)
                std::copy_n(page.ScanLine(static_cast<int>(c.height - 1 - y)), stride, samples.data() + stride * y);
            TJpegWriter jpeg(c.width, c.height, components, true, 90, 300);
            TJpegRowFeeder feeder(jpeg, samples.data(), stride, c.height, true);
            for (unsigned y = 1; y <= came; y += 97) feeder.RowsReady(y);
            feeder.RowsReady(came);
            const TImageBytes padded = feeder.Finish(true);
            ASSERT_FALSE(padded.empty());
            TShortPage shortPage{came, {}};
            const unsigned band = came / 16 * 16;
            if (band < came) {
                TJpegWriter last(c.width, came - band, components, true, 90, 300);
                std::vector<const uint8_t*> rows;
                for (unsigned y = band; y < came; ++y) rows.push_back(samples.data() + stride * y);
                ASSERT_TRUE(last.Write(rows.data(), came - band));
                shortPage.lastBand = last.Finish();
            }
            EXPECT_TRUE(RecodeJpegAsLibrary(padded, shortPage) == library);
        }
    }
}

// Feeder pages recoded on several threads leave in page order whatever
// their sizes, each the library's recoding; a page that cannot be recoded
// lets the pages before it leave, none after it, and the scan hears of it.
TEST(JpegPageSender, PagesLeaveInOrderAndStopAtAFailedOne) {
    std::vector<TImageBytes> pages, expected;
    for (unsigned i = 0; i < 7; ++i) {
        // Large and small pages alternate, so later ones finish first.
        TFreeBitmap page = Pattern(i % 2 ? 40 : 900, i % 2 ? 30 : 700, 24, 300);
        pages.push_back(page.SaveToBytes(FIF_JPEG, 90));
        expected.push_back(RecodeJpegAsLibrary(pages.back()));
    }
    for (int failing : {-1, 0, 3, 6}) {
        SCOPED_TRACE(failing);
        std::mutex lock;
        std::vector<TImageBytes> sent;
        bool raised = false;
        {
            TJpegPageSender sender(true, [&](TImageBytes image) {
                std::lock_guard<std::mutex> guard(lock);
                sent.push_back(std::move(image));
            });
            try {
                for (int i = 0; i < 7; ++i) sender.Add(i == failing ? TImageBytes{'n', 'o'} : pages[i]);
                sender.Drain();
            } catch (const EScanConversion&) {
                raised = true;
            }
        }
        const size_t before = failing < 0 ? pages.size() : static_cast<size_t>(failing);
        EXPECT_EQ(raised, failing >= 0);
        ASSERT_EQ(sent.size(), before);
        for (size_t i = 0; i < before; ++i) EXPECT_TRUE(sent[i] == expected[i]) << i;
    }
}

}  // namespace
}  // namespace tavrel
