// Small generated pages for the scanning tests and what a converted image holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/FreeImageBitmap.h"

namespace tavrel::test {

// A PNM page (P4 1-bit, P5 8 or 16-bit grey, P6 8-bit colour) whose sample
// at (x, y) is sample(x, y) (0 or 1 for P4, 1 = black).
template <class F>
std::vector<uint8_t> MakePnm(char kind, int w, int h, int maxval, F sample) {
    std::string header = std::string("P") + kind + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    if (kind != '4') header += std::to_string(maxval) + "\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    for (int y = 0; y < h; ++y) {
        if (kind == '4') {
            std::vector<uint8_t> row((w + 7) / 8, 0);
            for (int x = 0; x < w; ++x)
                if (sample(x, y)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            out.insert(out.end(), row.begin(), row.end());
            continue;
        }
        for (int x = 0; x < w; ++x) {
            int v = sample(x, y);
            int channels = kind == '6' ? 3 : 1;
            for (int c = 0; c < channels; ++c) {
                if (maxval > 255) out.push_back(static_cast<uint8_t>(v >> 8));
                out.push_back(static_cast<uint8_t>(v & 0xFF));
            }
        }
    }
    return out;
}

struct TDecoded {
    freeimage::FREE_IMAGE_FORMAT format = freeimage::FIF_UNKNOWN;
    unsigned width = 0, height = 0, bpp = 0;
    double dpi = 0;  // the horizontal resolution the file records
};

inline TDecoded Decode(const std::vector<uint8_t>& bytes) {
    TDecoded d;
    if (bytes.empty()) return d;
    TFreeMemoryIO io(bytes.data(), bytes.size());
    d.format = io.FileType();
    TFreeBitmap b;
    if (!b.LoadFromMemory(io)) return d;
    d.width = b.Width();
    d.height = b.Height();
    d.bpp = b.Bpp();
    d.dpi = b.HorizontalDpi();
    return d;
}

}  // namespace tavrel::test
