#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "scanning/detail/PdfDeflate.h"

namespace tavrel {
namespace {

std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<uint8_t> Inflated(const std::vector<uint8_t>& stream, size_t expected) {
    std::vector<uint8_t> out(expected + 1);
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) return {};
    out.resize(size);
    return out;
}

// A page read straight from the scanner is deflated band by band while it
// is read, its rows given back behind the bands: the stream holds exactly the
// rows that came (padding of the scanner's lines dropped), and it is the
// same stream however the rows arrived.
TEST(PdfRowDeflater, StreamHoldsTheRowsThatCameWhateverTheirPace) {
    struct TCase {
        const char* name;
        unsigned width, height;
        bool grey;
        size_t padding;  // bytes past the samples of each scanner line
        unsigned came;
    };
    const TCase cases[] = {
        {"colour, whole", 2480, 900, false, 0, 900},
        {"colour, padded lines, short mid-band", 1000, 1500, false, 4, 1111},
        {"colour, short on a band's end", 1024, 1500, false, 0, 3 * ((1u << 20) / (1024 * 3))},
        {"grey, whole", 3001, 700, true, 3, 700},
        {"grey, one row", 50, 10, true, 0, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t row = static_cast<size_t>(c.width) * (c.grey ? 1 : 3), stride = row + c.padding;
        std::vector<uint8_t> lines(stride * c.height), samples;
        for (size_t i = 0; i < lines.size(); ++i)
            lines[i] = static_cast<uint8_t>((i * 7 + i / 997 * 13 + (i * i) % 251) & 0xFF);
        for (unsigned y = 0; y < c.came; ++y)
            samples.insert(samples.end(), lines.begin() + static_cast<long>(stride * y),
                           lines.begin() + static_cast<long>(stride * y + row));

        // Rows put in place from another thread, a few at a time.
        std::vector<uint8_t> buffer(lines.size());
        TPdfRowDeflater deflater(buffer.data(), stride, c.width, c.height, c.grey);
        std::thread reader([&] {
            for (unsigned y = 0; y < c.came;) {
                const unsigned next = std::min(c.came, y + 37);
                deflater.WaitForRoom(next);
                std::copy(lines.begin() + static_cast<long>(stride * y),
                          lines.begin() + static_cast<long>(stride * next),
                          buffer.begin() + static_cast<long>(stride * y));
                deflater.RowsReady(next);
                y = next;
            }
        });
        reader.join();
        TDeflatedPage page;
        ASSERT_TRUE(deflater.Finish(c.came, page));
        EXPECT_EQ(page.width, c.width);
        EXPECT_EQ(page.height, c.came);
        EXPECT_EQ(page.grey, c.grey);
        const std::vector<uint8_t> stream = Joined(page.parts);
        EXPECT_TRUE(Inflated(stream, samples.size()) == samples);

        // All rows at once, the page as tall as what came: the same bytes.
        TBandDeflate once(c.came, row, [&](unsigned y, uint8_t* out) {
            std::copy_n(samples.begin() + static_cast<long>(row * y), row, out);
        });
        once.Ready(c.came);
        std::vector<std::vector<uint8_t>> parts;
        ASSERT_TRUE(once.Finish(c.came, parts));
        EXPECT_TRUE(Joined(parts) == stream);
    }
}

// No row, or a reader that gives up: no stream, and nothing waits.
TEST(PdfRowDeflater, NoRowsGiveNothingAndAGivenUpPageEnds) {
    std::vector<uint8_t> buffer(300 * 3 * 100);
    {
        TPdfRowDeflater deflater(buffer.data(), 900, 300, 100, false);
        TDeflatedPage page;
        EXPECT_FALSE(deflater.Finish(0, page));
    }
    {
        TPdfRowDeflater deflater(buffer.data(), 900, 300, 100, false);
        deflater.RowsReady(50);
    }
}

}  // namespace
}  // namespace tavrel
