// Pictures for the image-library tests, written by hand as 24-bit BMP files
// (the one format whose stored resolution a test can set freely).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace tavrel::test {

// 0xRRGGBB of the pixel at (x, y), y counted from the top.
using PixelFn = std::function<uint32_t(int x, int y)>;

// A w x h picture; 0 dots per metre stores no resolution.
inline std::string MakeBmp(int w, int h, uint32_t dotsPerMetreX, uint32_t dotsPerMetreY, const PixelFn& pixel) {
    const int row = (w * 3 + 3) & ~3;
    std::string b(54 + static_cast<size_t>(row) * h, '\0');
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, static_cast<uint32_t>(b.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    put16(26, 1);
    put16(28, 24);
    put32(34, static_cast<uint32_t>(row * h));
    put32(38, dotsPerMetreX);
    put32(42, dotsPerMetreY);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = pixel(x, h - 1 - y);  // rows are stored bottom-up
            char* p = &b[54 + static_cast<size_t>(y) * row + static_cast<size_t>(x) * 3];
            p[0] = static_cast<char>(c & 0xFF);
            p[1] = static_cast<char>((c >> 8) & 0xFF);
            p[2] = static_cast<char>((c >> 16) & 0xFF);
        }
    return b;
}

}  // namespace tavrel::test
