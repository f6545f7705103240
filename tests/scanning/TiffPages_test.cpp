// The TIFF written with strips compressed on several threads must be the
// image library's own file, byte for byte: whole files are compared with
// the library's save of the same bitmap.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/JsonText.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/detail/ImageUtils.h"
#include "scanning/detail/TiffPages.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace freeimage;

// Sample c of pixel (x, y), (0, 0) at the top left, c 0 red (or grey).
using TSample = std::function<uint8_t(unsigned x, unsigned y, unsigned c)>;

uint32_t Mix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    return v ^ (v >> 16);
}

const TSample kNoise = [](unsigned x, unsigned y, unsigned c) {
    return static_cast<uint8_t>(Mix(x * 2654435761U + y * 40503U + c * 97U));
};
// Flat for the first 10000 samples of a row, busy after: the ratio libtiff
// checks falls, and it starts its table afresh before the table fills.
const TSample kFlatThenBusy = [](unsigned x, unsigned y, unsigned c) {
    return static_cast<uint8_t>(x < 10000 ? 7 : Mix(x * 31U + y * 7U + c) & 3);
};
const TSample kFlat = [](unsigned, unsigned, unsigned c) { return static_cast<uint8_t>(200 - 50 * c); };
// Short stretches that recur, now and then broken: the encoder takes the
// same steps again and again while its table fills and starts afresh.
const TSample kRecurring = [](unsigned x, unsigned y, unsigned c) {
    return static_cast<uint8_t>(x % 97 < 90 ? Mix(x % 331 + c) & 15 : Mix(x * 7 + y + c));
};
// A page as a scanner gives one: smooth areas, edges, a little noise.
const TSample kScanLike = [](unsigned x, unsigned y, unsigned c) {
    const unsigned band = (x / 97 + y / 61) % 5;
    const unsigned base = band == 0 ? 250 : band == 1 ? (x * 3 + y) % 256 : band == 2 ? 20 : 128 + c * 40;
    return static_cast<uint8_t>(base + (Mix(x + y * 7919U) & 3));
};

// Rows repeated in stretches, shorter and shorter, then one row to the end
// (a page's blank foot): strips like the one before them, and ones not.
const TSample kRepeatedRows = [](unsigned x, unsigned y, unsigned c) {
    return kScanLike(x, std::min(y, 150u) * std::min(y, 150u) / 97, c);
};

TFreeBitmap Page(unsigned w, unsigned h, unsigned bpp, const TSample& sample, double dpi = 300) {
    TFreeBitmap b;
    EXPECT_TRUE(b.Allocate(FIT_BITMAP, static_cast<int>(w), static_cast<int>(h), static_cast<int>(bpp)));
    const unsigned channels = bpp / 8;
    for (unsigned y = 0; y < h; ++y) {
        uint8_t* row = b.ScanLine(static_cast<int>(h - 1 - y));
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < channels; ++c)
                // The bitmap keeps blue first.
                row[x * channels + (channels == 3 ? 2 - c : c)] = sample(x, y, c);
    }
    b.SetDpi(dpi);
    return b;
}

TImageBytes Ours(const TFreeBitmap& page, int flags) {
    std::vector<TEncodedTiffPage> pages;
    pages.push_back(EncodeTiffPage(page, flags));
    return WriteTiff(std::move(pages), false);
}

// The library's save of the page.  Saved into a file: into memory, the
// library leaves the byte libtiff skips before an aligned block as it
// found it in its buffer, which this writer makes 0 as a file has it.
TImageBytes LibraryFile(const TFreeBitmap& page, int flags = 0) {
    test::TempDir dir;
    const std::string path = dir / "page.tiff";
    EXPECT_TRUE(page.Save(FIF_TIFF, path, flags));
    const std::string text = test::ReadFile(path);
    return TImageBytes(text.begin(), text.end());
}

// The library's multi-page document of the pages, as the feeder's TIFF was written.
TImageBytes LibraryDocument(const std::vector<TFreeBitmap*>& pages, int flags = 0) {
    test::TempDir dir;
    const std::string path = dir / "doc.tiff";
    {
        TFreeMultiBitmap doc;
        EXPECT_TRUE(doc.Open(FIF_TIFF, path, true, false, flags));
        for (TFreeBitmap* p : pages) doc.AppendPage(*p);
        EXPECT_TRUE(doc.Close(flags));
    }
    const std::string text = test::ReadFile(path);
    return TImageBytes(text.begin(), text.end());
}

// Where two files first differ, for the failure message.
std::string FirstDifference(const TImageBytes& a, const TImageBytes& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at " +
           std::to_string(i);
}

#define EXPECT_SAME_FILE(ours, library)                   \
    do {                                                  \
        const TImageBytes& o_ = (ours);                   \
        const TImageBytes& l_ = (library);                \
        ASSERT_FALSE(l_.empty());                         \
        EXPECT_TRUE(o_ == l_) << FirstDifference(o_, l_); \
    } while (0)

struct TCase {
    const char* name;
    unsigned width, height, bpp;
    TSample sample;
    double dpi;
};

const std::vector<TCase>& Cases() {
    static const std::vector<TCase> cases = {
        {"colour A4 at 100 dpi, scan-like", 827, 1169, 24, kScanLike, 100},
        {"grey A4 at 100 dpi, scan-like", 827, 1169, 8, kScanLike, 100},
        // One strip is one row of 8190 bytes: noise fills the code table,
        // so the encoder clears it within the strip.
        {"colour noise, full code table", 2730, 40, 24, kNoise, 300},
        {"grey noise, strips of 8 rows", 1001, 203, 8, kNoise, 600},
        // Rows past 10000 bytes: libtiff checks its compression ratio
        // within the strip and starts the table afresh when it falls.
        {"colour A4 at 600 dpi wide, scan-like", 4961, 40, 24, kScanLike, 600},
        {"colour wide noise, ratio checks", 5001, 12, 24, kNoise, 600},
        {"grey wide, scan-like with noise", 20011, 9, 8, kScanLike, 1200},
        {"grey wide, flat then busy", 30000, 3, 8, kFlatThenBusy, 1200},
        {"colour wide, flat then busy", 12000, 2, 24, kFlatThenBusy, 1200},
        {"colour flat", 1999, 301, 24, kFlat, 300},
        {"colour wide, recurring stretches", 6007, 7, 24, kRecurring, 600},
        {"grey, recurring stretches in strips of 2 rows", 3001, 9, 8, kRecurring, 300},
        {"grey flat", 4097, 17, 8, kFlat, 150},
        // Two rows a strip and one in the last: it is the start of the
        // one before, but not that one.
        {"colour, rows repeated in stretches", 997, 211, 24, kRepeatedRows, 300},
        {"grey, rows repeated in stretches in strips of 8 rows", 1001, 203, 8, kRepeatedRows, 300},
        {"colour, odd width", 37, 5, 24, kScanLike, 300},
        {"grey, one row", 3001, 1, 8, kNoise, 300},
        {"colour, one column in strips of 2730 rows", 1, 3000, 24, kNoise, 75},
        {"colour, one pixel", 1, 1, 24, kNoise, 300},
        {"grey, one pixel", 1, 1, 8, kFlat, 300},
        {"grey, no resolution", 300, 300, 8, kScanLike, 0},
        {"colour, odd resolution", 123, 77, 24, kScanLike, 96.7},
    };
    return cases;
}

TEST(TiffPages, SinglePageIsTheLibrarysFile) {
    for (const TCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        TFreeBitmap page = Page(c.width, c.height, c.bpp, c.sample, c.dpi);
        for (int flags : {kTiffLibraryDefault, kTiffLibraryNone}) {
            SCOPED_TRACE(flags);
            ASSERT_TRUE(TiffEncodableAsLibrary(page, flags));
            const TImageBytes library = LibraryFile(page, flags);
            EXPECT_SAME_FILE(Ours(page, flags), library);
            // The conversion a scan goes through takes this road.
            EXPECT_SAME_FILE(ConvertBitmap(page.Clone(), FIF_TIFF, kNoDither, 0, 0, flags), library);
        }
        // The LZW flag writes the same file as the default.
        EXPECT_SAME_FILE(LibraryFile(page, kTiffLibraryLzw), LibraryFile(page));
    }
}

// A single page's strips may leave ahead of its file: its header (in place
// of the bytes that held its place), its strips in their chunks' order, and
// its directory are the library's file.  Strips that do not lie so are not
// sent around.
TEST(TiffPages, StripsSentAheadMakeTheLibrarysFileWithTheirHeadAndDirectory) {
    for (const TCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        TFreeBitmap bitmap = Page(c.width, c.height, c.bpp, c.sample, c.dpi);
        for (int flags : {kTiffLibraryDefault, kTiffLibraryNone}) {
            SCOPED_TRACE(flags);
            TEncodedTiffPage page = EncodeTiffPage(bitmap, flags);
            TImageBytes head, rest;
            ASSERT_TRUE(TiffAroundStrips(page, head, rest));
            TImageBytes file = head;
            for (const TMappedBytes& chunk : page.chunks)
                file.insert(file.end(), chunk.data(), chunk.data() + chunk.size());
            file.insert(file.end(), rest.begin(), rest.end());
            EXPECT_SAME_FILE(file, LibraryFile(bitmap, flags));
            if (page.strips.size() > 1) {
                std::swap(page.strips[0], page.strips[1]);
                EXPECT_FALSE(TiffAroundStrips(page, head, rest)) << "strips out of their order";
            }
        }
    }
}

TEST(TiffPages, TurnedPagesAreTheLibrarysFile) {
    for (unsigned bpp : {8u, 24u}) {
        for (int angle : {90, 180, 270, 33}) {
            SCOPED_TRACE(std::to_string(bpp) + " bits turned by " + std::to_string(angle));
            TFreeBitmap page = Page(211, 97, bpp, kScanLike, 200);
            TFreeBitmap turned = page.Clone();
            ASSERT_TRUE(turned.Rotate(angle));
            EXPECT_TRUE(TiffEncodableAsLibrary(turned, 0));
            EXPECT_SAME_FILE(ConvertBitmap(std::move(page), FIF_TIFF, kNoDither, 0, angle, 0), LibraryFile(turned));
        }
    }
}

// A PNG of the page with an XMP packet, which the library reads into the
// page's metadata and its TIFF save writes as a tag of its own.
TImageBytes PngWithXmp(const TFreeBitmap& page, const std::string& packet) {
    TImageBytes png = page.SaveToBytes(FIF_PNG, 0);
    std::string chunk = std::string("iTXt") + "XML:com.adobe.xmp" + '\0' + '\0' + '\0' + '\0' + '\0' + packet;
    const uint32_t length = static_cast<uint32_t>(chunk.size() - 4);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()),
                                                     static_cast<uInt>(chunk.size())));
    TImageBytes bytes;
    auto be32 = [&bytes](uint32_t v) {
        for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    be32(length);
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    be32(crc);
    // After the signature and the header chunk.
    png.insert(png.begin() + 8 + 25, bytes.begin(), bytes.end());
    return png;
}

TEST(TiffPages, OtherPagesAndFlagsStayWithTheLibrary) {
    TFreeBitmap colour = Page(20, 10, 24, kScanLike);
    for (int flags : {0x0100 /* PackBits */, 0x0200 /* deflate */, 0x0801 /* none, CMYK */, 0x8000 /* JPEG */,
                      0x4001 /* LZW, CMYK */}) {
        SCOPED_TRACE(flags);
        EXPECT_FALSE(TiffEncodableAsLibrary(colour, flags));
    }

    TFreeBitmap paletted = Page(20, 10, 8, kScanLike);
    FreeImage_GetPalette(paletted.Handle())[4 * 7 + 2] = 99;  // one colour not grey
    EXPECT_FALSE(TiffEncodableAsLibrary(paletted, 0));
    EXPECT_SAME_FILE(ConvertBitmap(paletted.Clone(), FIF_TIFF, kNoDither, 0, 0, 0), LibraryFile(paletted));

    TFreeBitmap bits1;
    ASSERT_TRUE(bits1.Allocate(FIT_BITMAP, 20, 10, 1));
    EXPECT_FALSE(TiffEncodableAsLibrary(bits1, 0));
    TFreeBitmap grey16;
    ASSERT_TRUE(grey16.Allocate(FIT_UINT16, 20, 10, 16));
    EXPECT_FALSE(TiffEncodableAsLibrary(grey16, 0));

    // A page with metadata the library's save writes keeps its metadata.
    const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>scanned</x:xmpmeta>";
    const TImageBytes png = PngWithXmp(colour, packet);
    TFreeBitmap withXmp;
    ASSERT_TRUE(withXmp.LoadFromBytes(png.data(), png.size()));
    EXPECT_FALSE(TiffEncodableAsLibrary(withXmp, 0));
    const TImageBytes tiff = ConvertBitmap(std::move(withXmp), FIF_TIFF, kNoDither, 0, 0, 0);
    EXPECT_NE(std::string(tiff.begin(), tiff.end()).find(packet), std::string::npos);
}

TEST(TiffPages, MultiPageDocumentIsTheLibrarysFile) {
    struct TDoc {
        const char* name;
        std::vector<TCase> pages;
    };
    const std::vector<TDoc> docs = {
        {"one colour page", {{"", 827, 1169, 24, kScanLike, 100}}},
        {"grey pages of several sizes",
         {{"", 1001, 203, 8, kNoise, 300}, {"", 37, 5, 8, kScanLike, 300}, {"", 1, 1, 8, kFlat, 300}}},
        {"colour and grey", {{"", 640, 480, 24, kScanLike, 150}, {"", 640, 480, 8, kScanLike, 150}}},
    };
    for (const TDoc& d : docs) {
        for (int flags : {kTiffLibraryDefault, kTiffLibraryNone}) {
            SCOPED_TRACE(std::string(d.name) + ", flags " + std::to_string(flags));
            std::vector<TFreeBitmap> originals, pages;
            std::vector<TFreeBitmap*> refs;
            for (const TCase& c : d.pages) originals.push_back(Page(c.width, c.height, c.bpp, c.sample, c.dpi));
            for (TFreeBitmap& p : originals) {
                refs.push_back(&p);
                pages.push_back(p.Clone());
            }
            const TImageBytes library = LibraryDocument(refs, flags);
            EXPECT_SAME_FILE(ImagesToTiff(pages, FIF_TIFF, kNoDither, 0, 0, flags), library);
        }
    }
}

TEST(TiffPages, DocumentWithAPageForTheLibraryIsTheLibrarysFile) {
    // The held pages go to the library when a later one needs it.
    TFreeBitmap first = Page(300, 200, 24, kScanLike, 300);
    TFreeBitmap second = Page(300, 200, 8, kScanLike, 300);
    FreeImage_GetPalette(second.Handle())[4 * 9] = 1;  // not the grey palette
    TFreeBitmap third = Page(300, 200, 8, kNoise, 300);
    const TImageBytes library = LibraryDocument({&first, &second, &third});
    std::vector<TFreeBitmap> pages;
    pages.push_back(first.Clone());
    pages.push_back(second.Clone());
    pages.push_back(third.Clone());
    EXPECT_SAME_FILE(ImagesToTiff(pages, FIF_TIFF, kNoDither, 0, 0, 0), library);
}

TEST(TiffPages, CodedPagesJoinTheDocumentWhereverTheLibraryWritesIt) {
    // A feeder's pages coded as they were read, before and after one only
    // the library writes (a palette not grey): the library's document.
    TFreeBitmap first = Page(300, 200, 24, kScanLike, 300);
    TFreeBitmap second = Page(300, 200, 8, kScanLike, 300);
    FreeImage_GetPalette(second.Handle())[4 * 9] = 1;
    TFreeBitmap third = Page(250, 120, 8, kNoise, 300);
    const TImageBytes library = LibraryDocument({&first, &second, &third});
    const TClientScanJobParser job(Json{
        {"scanner_name", "s"}, {"resolution", 300}, {"output_image_format", 2}, {"enable_feeder", true}});
    std::vector<TImageBytes> out;
    TScanPageWriter writer(job, 300, [&](TImageBytes image) { out.push_back(std::move(image)); });
    writer.Add(EncodeTiffPage(first, 0));
    writer.Add(second.Clone());
    writer.Add(EncodeTiffPage(third, 0));
    writer.Finish();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_SAME_FILE(out[0], library);
}

// The page of rows coded as they were read, of which only the first came.
TEncodedTiffPage CodedAsRead(unsigned width, unsigned height, unsigned samples, const TSample& sample, unsigned came,
                             int flags) {
    const size_t rowBytes = static_cast<size_t>(width) * samples;
    std::vector<uint8_t> rows(rowBytes * height);
    for (unsigned y = 0; y < came; ++y)
        for (unsigned x = 0; x < width; ++x)
            for (unsigned c = 0; c < samples; ++c) rows[y * rowBytes + x * samples + c] = sample(x, y, c);
    TTiffRowEncoder encoder(rows.data(), rowBytes, width, height, samples, 11811 /* 300 dpi */, flags);
    for (unsigned y = 1; y <= came; ++y) {
        encoder.WaitForRoom(y);
        encoder.RowsReady(y);
    }
    TEncodedTiffPage page;
    EXPECT_TRUE(encoder.Finish(came, page));
    return page;
}

// Where each directory of a little-endian TIFF lies, in file order.
std::vector<size_t> DirectoryOffsets(const TImageBytes& tiff) {
    auto u16 = [&](size_t at) { return size_t(tiff.at(at)) | size_t(tiff.at(at + 1)) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(tiff.at(0), 'I');
    std::vector<size_t> offsets;
    for (size_t at = u32(4); at != 0 && offsets.size() < 100; at = u32(at + 2 + 12 * u16(at))) offsets.push_back(at);
    return offsets;
}

TEST(TiffPages, FeederDocumentLeavesInPiecesAsItsPagesCome) {
    // Three pages, the second short: after each page all of the document
    // but that page's directory has gone, and the pieces are the library's
    // document of what came.
    for (int flags : {kTiffLibraryDefault, kTiffLibraryNone}) {
        SCOPED_TRACE(flags);
        TFreeBitmap first = Page(640, 480, 24, kScanLike, 300);
        TFreeBitmap second = Page(1000, 211, 8, kNoise, 300);
        TFreeBitmap third = Page(1, 1, 24, kNoise, 300);
        const TImageBytes library = LibraryDocument({&first, &second, &third}, flags);

        Json feeder = {{"scanner_name", "s"},   {"resolution", 300}, {"output_image_format", 2},
                       {"enable_feeder", true}, {"feeder_count", 3}, {"tiff_compression", flags}};
        const TClientScanJobParser job(feeder);
        const std::vector<size_t> directories = DirectoryOffsets(library);
        ASSERT_EQ(directories.size(), 3u);
        TImageBytes document;
        std::vector<size_t> expected;
        bool ended = false;
        std::vector<TImageBytes> whole;
        TScanPageWriter writer(
            job, 300, [&](TImageBytes image) { whole.push_back(std::move(image)); },
            [&](const uint8_t* data, size_t size, size_t about, bool last) {
                EXPECT_FALSE(ended) << "a piece after the last";
                document.insert(document.end(), data, data + size);
                expected.push_back(about);
                ended = last;
            });
        // All up to the page's directory (less the byte that aligns it).
        auto sentUpTo = [&](size_t directory) {
            EXPECT_LE(document.size(), directory);
            EXPECT_GE(document.size() + 1, directory);
        };
        writer.Add(EncodeTiffPage(first, flags));
        sentUpTo(directories[0]);
        writer.Add(CodedAsRead(1000, 300, 1, kNoise, 211, flags));
        sentUpTo(directories[1]);
        // A page in a bitmap joins the same way.
        writer.Add(third.Clone());
        sentUpTo(directories[2]);
        EXPECT_FALSE(ended);
        writer.Finish();
        EXPECT_TRUE(whole.empty());
        EXPECT_TRUE(ended);
        // The size announced is about three of the first page.
        EXPECT_GE(expected.front(), 3 * directories[0]);
        EXPECT_LT(expected.front(), 4 * directories[0] + (256 << 10));
        EXPECT_SAME_FILE(document, library);
    }
}

TEST(TiffPages, APageForTheLibraryCannotFollowPiecesSent) {
    // The pages before it have left: the scan fails rather than send a
    // document the library would not have written.
    const TClientScanJobParser job(Json{
        {"scanner_name", "s"}, {"resolution", 300}, {"output_image_format", 2}, {"enable_feeder", true}});
    TFreeBitmap paletted = Page(30, 20, 8, kScanLike, 300);
    FreeImage_GetPalette(paletted.Handle())[4 * 9] = 1;
    size_t pieces = 0;
    TScanPageWriter writer(
        job, 300, [](TImageBytes) { ADD_FAILURE() << "a whole document"; },
        [&](const uint8_t*, size_t, size_t, bool) { ++pieces; });
    writer.Add(EncodeTiffPage(Page(30, 20, 24, kScanLike, 300), 0));
    EXPECT_GT(pieces, 0u);
    EXPECT_THROW(writer.Add(std::move(paletted)), EScanConversion);
}

TEST(TiffPages, AFeederPagesRowsLeaveFromWhereTheyWereRead) {
    // Uncompressed, a page's strips are its rows: they go to the sink from
    // the page's own memory, not from a copy in the document.
    const unsigned width = 300, height = 200, rowBytes = width * 3;
    TMappedBytes rows;
    rows.resize(size_t{rowBytes} * height);
    for (size_t i = 0; i < rows.size(); ++i) rows.data()[i] = static_cast<uint8_t>(Mix(static_cast<uint32_t>(i)));
    const uint8_t* read = rows.data();
    const TImageBytes samples(read, read + rows.size());
    TTiffDocumentWriter writer(/*multiPage=*/true, [&](const uint8_t* data, size_t size, bool) {
        if (data == read) {
            EXPECT_EQ(size, samples.size());
            EXPECT_TRUE(std::equal(data, data + size, samples.begin()));
            read = nullptr;
        }
    });
    writer.Add(UncompressedTiffPage(std::move(rows), width, height, height, 3, 11811));
    EXPECT_EQ(read, nullptr) << "the rows were copied";
    writer.Finish();
}

TEST(TiffPages, AFeederPagesRowsGoBackAsTheyLeave) {
    // A page of 12 MB leaves in slices, in order and byte for byte, and the
    // memory of the slices gone is given back before the next one leaves:
    // the next page, read meanwhile, takes its place.
    const unsigned width = 2000, height = 2000, rowBytes = width * 3;
    TMappedBytes rows;
    rows.resize(size_t{rowBytes} * height);
    for (size_t i = 0; i < rows.size(); ++i) rows.data()[i] = static_cast<uint8_t>(Mix(static_cast<uint32_t>(i)));
    const auto first = reinterpret_cast<uintptr_t>(rows.data());
    const size_t size = rows.size();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t next = 0, slices = 0, resident = 0;
    TTiffDocumentWriter writer(/*multiPage=*/true, [&](const uint8_t* data, size_t n, bool) {
        const auto at = reinterpret_cast<uintptr_t>(data);
        if (at < first || at - first >= size) return;
        ++slices;
        EXPECT_EQ(at - first, next) << "out of order";
        EXPECT_LE(n, size_t(4) << 20);
        for (size_t i = 0; i < n; ++i)
            if (data[i] != static_cast<uint8_t>(Mix(static_cast<uint32_t>(next + i)))) {
                ADD_FAILURE() << "byte " << next + i;
                break;
            }
        next += n;
        // Whole 2 MiB blocks before this slice are no longer resident.
        constexpr uintptr_t kBlock = uintptr_t(2) << 20;
        const uintptr_t begin = (first + kBlock - 1) & ~(kBlock - 1), end = at & ~(kBlock - 1);
        if (end > begin) {
            std::vector<unsigned char> in((end - begin) / page);
            ASSERT_EQ(mincore(reinterpret_cast<void*>(begin), end - begin, in.data()), 0);
            for (unsigned char c : in) resident += c & 1;
        }
    });
    writer.Add(UncompressedTiffPage(std::move(rows), width, height, height, 3, 11811));
    EXPECT_EQ(next, size);
    EXPECT_GE(slices, 3u);
    EXPECT_EQ(resident, 0u) << "pages of slices gone are still held";
    writer.Finish();
}

}  // namespace
}  // namespace tavrel
