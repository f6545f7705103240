#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scanning/JpegRows.h"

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

// The rows come in uneven steps, as a reader fills them in.
TImageBytes EncodeInSteps(TFreeBitmap& page, unsigned step) {
    TJpegRows jpeg(page);
    for (unsigned y = step; y < page.Height(); y += step) jpeg.RowsReady(y);
    return jpeg.Finish();
}

// The encoded page must be the library's own save, byte for byte: the page
// gets the single-page JPEG whichever way it was made.
TEST(JpegRows, SameBytesAsTheLibrarysSave) {
    struct Case {
        const char* name;
        unsigned width, height;
        int bpp, dpi;
        unsigned step;
    };
    const Case cases[] = {
        {"colour, 300 dpi", 640, 480, 24, 300, 37},
        {"colour, odd size, 75 dpi", 101, 67, 24, 75, 1},
        {"colour, one step", 64, 40, 24, 600, 1000},
        {"colour, 1200 dpi", 50, 50, 24, 1200, 16},
        {"grey, 150 dpi", 333, 211, 8, 150, 5},
        {"grey, 2400 dpi", 17, 3, 8, 2400, 2},
        {"one row", 90, 1, 24, 72, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFreeBitmap page = Pattern(c.width, c.height, c.bpp, c.dpi);
        const TImageBytes library = page.SaveToBytes(FIF_JPEG, 0);
        ASSERT_FALSE(library.empty());
        EXPECT_TRUE(EncodeInSteps(page, c.step) == library);
    }
}

// A page that ends early (the reader failed) gives no JPEG and no hang.
TEST(JpegRows, PageThatNeverCompletesIsAbandoned) {
    TFreeBitmap page = Pattern(200, 300, 24, 300);
    {
        TJpegRows jpeg(page);
        jpeg.RowsReady(100);
    }
    {
        TJpegRows untouched(page);
    }
    SUCCEED();
}

}  // namespace
}  // namespace tavrel
