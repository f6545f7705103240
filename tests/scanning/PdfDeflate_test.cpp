#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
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
// is read, its rows passing through a ring far smaller than the page (and
// shared by the pages one after the other): the stream holds exactly the
// rows that came (padding of the scanner's lines dropped, as is what goes
// past the page's height), and it is the same stream however the rows
// arrived.
TEST(PdfRowDeflater, StreamHoldsTheRowsThatCameWhateverTheirPace) {
    struct TCase {
        const char* name;
        unsigned width, height;
        bool grey;
        size_t padding;  // bytes past the samples of each scanner line
        unsigned came;   // lines the scanner sent (more than the height: dropped)
        size_t piece;    // bytes of each piece handed over
    };
    const TCase cases[] = {
        {"colour, whole, pieces across lines", 2480, 900, false, 0, 900, 65536},
        {"colour, padded lines, short mid-band", 1000, 1500, false, 4, 1111, 1000},
        {"colour, short on a band's end", 1024, 1500, false, 0, 3 * ((1u << 20) / (1024 * 3)), 4099},
        {"grey, whole, the last bytes on their own", 3001, 700, true, 3, 700, 3004 * 700 - 7},
        {"grey, one row", 50, 10, true, 0, 1, 7},
        {"grey, more lines than announced", 2000, 300, true, 0, 330, 3000},
        // Five times the ring: its rows are reused while bands still read.
        {"colour, tall", 3000, 5000, false, 2, 5000, 50000},
    };
    TSampleRing ring;  // shared by the pages one after the other, as a feeder's
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t row = static_cast<size_t>(c.width) * (c.grey ? 1 : 3), stride = row + c.padding;
        std::vector<uint8_t> lines(stride * c.came), samples;
        for (size_t i = 0; i < lines.size(); ++i)
            lines[i] = static_cast<uint8_t>((i * 7 + i / 997 * 13 + (i * i) % 251) & 0xFF);
        const unsigned rows = std::min(c.came, c.height);
        for (unsigned y = 0; y < rows; ++y)
            samples.insert(samples.end(), lines.begin() + static_cast<long>(stride * y),
                           lines.begin() + static_cast<long>(stride * y + row));

        // The scanner's data handed over in pieces that ignore its lines.
        TPdfRowDeflater deflater(ring, stride, c.width, c.height, c.grey);
        for (size_t at = 0; at < lines.size();) {
            const size_t n = std::min(c.piece, lines.size() - at);
            deflater.Put(lines.data() + at, n);
            at += n;
        }
        EXPECT_EQ(deflater.Rows(), rows);
        TDeflatedPage page;
        ASSERT_TRUE(deflater.Finish(page));
        EXPECT_EQ(page.width, c.width);
        EXPECT_EQ(page.height, rows);
        EXPECT_EQ(page.grey, c.grey);
        const std::vector<uint8_t> stream = Joined(page.parts);
        EXPECT_TRUE(Inflated(stream, samples.size()) == samples);

        // All rows at once, the page as tall as what came: the same bytes.
        TBandDeflate once(rows, row, [&](unsigned y, uint8_t* out) {
            std::copy_n(samples.begin() + static_cast<long>(row * y), row, out);
        });
        once.Ready(rows);
        std::vector<std::vector<uint8_t>> parts;
        ASSERT_TRUE(once.Finish(rows, parts));
        EXPECT_TRUE(Joined(parts) == stream);
    }
}

// No row, or a reader that gives up: no stream, and nothing waits.
TEST(PdfRowDeflater, NoRowsGiveNothingAndAGivenUpPageEnds) {
    TSampleRing ring;
    std::vector<uint8_t> lines(900 * 100, 0x5A);
    {
        TPdfRowDeflater deflater(ring, 900, 300, 100, false);
        deflater.Put(lines.data(), 899);  // not one whole line
        TDeflatedPage page;
        EXPECT_FALSE(deflater.Finish(page));
    }
    {
        TPdfRowDeflater deflater(ring, 900, 300, 100, false);
        deflater.Put(lines.data(), 900 * 50);
    }
}

}  // namespace
}  // namespace tavrel
