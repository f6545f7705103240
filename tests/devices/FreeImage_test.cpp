#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "devices/FreeImage.h"
#include "devices/FreeImageBitmap.h"
#include "support/BmpFiles.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace freeimage;

// Every test starts with no library loaded and the standard names.
class FreeImageBinding : public ::testing::Test {
protected:
    void SetUp() override {
        // Unloading matters as much as the names: a load while a library is bound changes nothing,
        // so new names would have no effect.
        UnloadFreeImage();
        SetFreeImageLibraryNames(DefaultFreeImageLibraryNames());
    }
    void TearDown() override {
        UnloadFreeImage();
        SetFreeImageLibraryNames(DefaultFreeImageLibraryNames());
    }
};

// A 24-bit BMP of w x h pixels at the given dots per metre: blue rises
// along the stored rows.
std::vector<uint8_t> MakeBmp(int w, int h, uint32_t dotsPerMetre) {
    // The widest image used here, 7 x 2, peaks at 40 * 6 + 10 * 1 = 250 and still fits a byte; a
    // width of 8 would reach 290 and wrap to 34.
    const std::string b = test::MakeBmp(w, h, dotsPerMetre, dotsPerMetre,
                                        [h](int x, int y) { return static_cast<uint8_t>(40 * x + 10 * (h - 1 - y)); });
    return std::vector<uint8_t>(b.begin(), b.end());
}

// Compares the whole message, because a failed load also raises EFreeImage, but with the loader's
// text. FAIL returns from this helper only, so the calling test carries on after a failure.
void ExpectNotLoaded(const std::function<void()>& call) {
    try {
        call();
        FAIL() << "the entry did not raise";
    } catch (const EFreeImage& e) {
        EXPECT_STREQ(e.what(), "img.so is not loaded");
    }
}

TEST_F(FreeImageBinding, EntriesRaiseUntilLoaded) {
    ExpectNotLoaded([] { FreeImage_GetFIFFromFilename("a.png"); });
    ExpectNotLoaded([] { FreeImage_Unload(nullptr); });
    ExpectNotLoaded([] { FreeImage_OpenMultiBitmap(FIF_TIFF, "x.tif", 0, 1, 0, 0); });
    EXPECT_FALSE(FreeImageLoaded());

    LoadFreeImage();
    EXPECT_TRUE(FreeImageLoaded());
    EXPECT_EQ(FreeImage_GetFIFFromFilename("a.png"), FIF_PNG);

    // Unloading (program end) puts every entry back at the stub.
    UnloadFreeImage();
    ExpectNotLoaded([] { FreeImage_GetFIFFromFilename("a.png"); });
}

TEST_F(FreeImageBinding, LibraryFileOrder) {
    struct Case {
        std::vector<std::string> names;
        std::string opened;
    };
    const std::string fake = TAVREL_FAKE_FREEIMAGE;
    const std::vector<Case> cases = {
        {DefaultFreeImageLibraryNames(), "libfreeimage.so.3"},
        {{"/nonexistent/libfreeimage.so.3", fake}, fake},  // only the second name exists
        {{fake, "libfreeimage.so.3"}, fake},               // both exist: the first wins
    };
    for (const Case& c : cases) {
        UnloadFreeImage();
        SetFreeImageLibraryNames(c.names);
        LoadFreeImage();
        EXPECT_EQ(FreeImageLibraryName(), c.opened);
    }
}

TEST_F(FreeImageBinding, NoLibraryRaisesTheLoaderErrorAndKeepsStubs) {
    SetFreeImageLibraryNames({"/nonexistent/libfreeimage.so.3", "/nonexistent/libfreeimage.so"});
    try {
        LoadFreeImage();
        FAIL() << "loading did not fail";
    } catch (const EFreeImage& e) {
        // The loader's text for the last name tried.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/libfreeimage.so"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(FreeImageLoaded());
    ExpectNotLoaded([] { FreeImage_GetWidth(nullptr); });
    // The wrappers pass the loader's failure on to the job that uses them.
    for (const auto& use : std::vector<std::function<void()>>{
             [] { TFreeBitmap().Allocate(FIT_BITMAP, 1, 1, 24); },
             [] { TFreeBitmap().LoadFromBytes(reinterpret_cast<const uint8_t*>("P5 1 1 255 x"), 12); },
             [] { TFreeBitmap().CanLoadByName("a.png"); }}) {
        // The bytes passed above are a complete 1 x 1 PGM of 12 bytes, so bad image data cannot be
        // what makes that call fail.
        try {
            use();
            ADD_FAILURE() << "no failure";
        } catch (const EFreeImage& e) {
            EXPECT_NE(std::string(e.what()).find("/nonexistent/libfreeimage.so"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(TFreeMultiBitmap(), EFreeImage);
}

TEST_F(FreeImageBinding, MissingExportKeepsItsStubOthersWork) {
    SetFreeImageLibraryNames({TAVREL_FAKE_FREEIMAGE});
    LoadFreeImage();
    EXPECT_EQ(FreeImage_GetFIFFromFilename("anything"), 4242);
    EXPECT_TRUE(FreeImage_FIFSupportsReading(4242));
    ExpectNotLoaded([] { FreeImage_Load(4242, "x", 0); });
    ExpectNotLoaded([] { FreeImage_GetFileType("x", 0); });
    // The bitmap's name test works on what the library offers.
    TFreeBitmap probe;
    EXPECT_TRUE(probe.CanLoadByName("x.whatever"));
}

TEST_F(FreeImageBinding, SecondLoadChangesNothing) {
    LoadFreeImage();
    auto* before = FreeImage_GetWidth;
    const std::string name = FreeImageLibraryName();
    SetFreeImageLibraryNames({TAVREL_FAKE_FREEIMAGE});
    LoadFreeImage();
    EXPECT_EQ(FreeImage_GetWidth, before);
    EXPECT_EQ(FreeImageLibraryName(), name);
}

TEST_F(FreeImageBinding, ConcurrentFirstUseSeesAFullTable) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // No thread loads the library beforehand, so the first uses race to do it. An entry
            // still at its stub would raise, and an exception leaving a thread function would end
            // the process, so it is counted instead.
            try {
                TFreeBitmap probe;
                if (!probe.CanLoadByName("x.png") || probe.CanLoadByName("x.bin")) ++failures;
            } catch (...) {
                ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(FreeImageBinding, BitmapWrapperRoundTrip) {
    const auto bmp = MakeBmp(4, 2, 3937);  // 100 dots per inch
    TFreeBitmap image;
    ASSERT_TRUE(image.LoadFromBytes(bmp.data(), bmp.size()));
    EXPECT_EQ(image.Width(), 4u);
    EXPECT_EQ(image.Height(), 2u);
    EXPECT_EQ(image.Bpp(), 24u);
    // BMP stores whole dots per metre: 3937 * 0.0254 = 99.9998, hence the tolerance.
    EXPECT_NEAR(image.HorizontalDpi(), 100.0, 0.01);
    EXPECT_NEAR(image.VerticalDpi(), 100.0, 0.01);

    ASSERT_TRUE(image.Rotate(90));
    EXPECT_EQ(image.Width(), 2u);
    EXPECT_EQ(image.Height(), 4u);

    // Unknown dither algorithms never reach the library (it would crash).
    EXPECT_FALSE(image.Dither(7));
    EXPECT_FALSE(image.Dither(-1));
    EXPECT_TRUE(image.IsValid());

    const auto png = image.SaveToBytes(FIF_PNG);
    // A PNG signature alone takes 8 bytes, with 'P' as its second.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    TFreeBitmap again;
    ASSERT_TRUE(again.LoadFromBytes(png.data(), png.size()));
    // Width 2 rather than 4 shows that the rotated image was the one saved.
    EXPECT_EQ(again.Width(), 2u);
    ASSERT_TRUE(again.Threshold(128));
    EXPECT_EQ(again.Bpp(), 1u);

    const std::vector<uint8_t> junk = {1, 2, 3, 4, 5};
    TFreeBitmap bad;
    EXPECT_FALSE(bad.LoadFromBytes(junk.data(), junk.size()));
    EXPECT_FALSE(bad.IsValid());
}

TEST_F(FreeImageBinding, CanLoadByContentThenByName) {
    test::TempDir dir;
    const auto bmp = MakeBmp(2, 2, 0);
    std::string data(bmp.begin(), bmp.end());
    test::WriteFile(dir / "picture.bin", data);  // content decides when the file opens
    test::WriteFile(dir / "text.png", "not an image at all");

    TFreeBitmap probe;
    struct Case {
        std::string path;
        bool loadable;
    };
    const std::vector<Case> cases = {
        {dir / "picture.bin", true}, {dir / "text.png", true},  // unknown content: the extension decides
        {dir / "missing.JPG", true}, {dir / "missing.bin", false}, {dir / "missing", false},
    };
    for (const Case& c : cases) EXPECT_EQ(probe.CanLoad(c.path), c.loadable) << c.path;
    // The same name was loadable above only through its BMP content.
    EXPECT_FALSE(probe.CanLoadByName("picture.bin"));
}

TEST_F(FreeImageBinding, MultiPageWriteAndRead) {
    test::TempDir dir;
    const std::string path = dir / "pages.tif";
    {
        TFreeMultiBitmap out;
        ASSERT_TRUE(out.Open(path, /*createNew=*/true, /*readOnly=*/false));
        // Distinct widths let the reading half recognise a page by its size.
        for (int w : {3, 5, 7}) {
            const auto bmp = MakeBmp(w, 2, 0);
            // The page and its source bytes are gone before Close writes the file, so the appended
            // copy must not depend on them.
            TFreeBitmap page;
            ASSERT_TRUE(page.LoadFromBytes(bmp.data(), bmp.size()));
            out.AppendPage(page);
        }
        EXPECT_TRUE(out.Close());
    }
    TFreeMultiBitmap in;
    ASSERT_TRUE(in.Open(path, false, true));
    ASSERT_EQ(in.PageCount(), 3);
    // Pages count from 0, so 2 is the third one, 7 pixels wide.
    FIBITMAP* page = in.LockPage(2);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(page), 7u);
    in.UnlockPage(page, false);

    TFreeMultiBitmap missing;
    // A missing file gives false, whereas a missing library raises.
    EXPECT_FALSE(missing.Open(dir / "none.tif", false, true));
}

}  // namespace
}  // namespace tavrel
