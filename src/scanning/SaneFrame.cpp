#include "scanning/SaneFrame.h"

#include <cstring>
#include <limits>
#include <type_traits>

namespace tavrel {

namespace {

bool HostIsLittleEndian() {
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// A page larger than this cannot be held, whatever the word size.
constexpr size_t kMaxFrameBytes = std::numeric_limits<size_t>::max() / 4;

}  // namespace

int FrameChannels(const SANE_Parameters& p) { return p.format == SANE_FRAME_RGB ? 3 : 1; }

size_t FrameRowBytes(const SANE_Parameters& p) {
    const size_t samples = static_cast<size_t>(p.pixels_per_line) * FrameChannels(p);
    return p.depth == 1 ? (samples + 7) / 8 : samples * static_cast<size_t>(p.depth / 8);
}

bool FrameParametersFit(const SANE_Parameters& p) {
    if (p.depth != 1 && p.depth != 8 && p.depth != 16) return false;
    // A backend may hand any number here: read it as the number it is, since
    // loading an enum outside its values is undefined.
    std::underlying_type_t<SANE_Frame> format;
    std::memcpy(&format, &p.format, sizeof format);
    if (format < SANE_FRAME_GRAY || format > SANE_FRAME_BLUE) return false;
    if (p.pixels_per_line <= 0 || p.bytes_per_line <= 0 || p.lines < -1) return false;
    // Three samples of two bytes per pixel: the row size stays far from overflow
    // for any 32-bit pixel count on 64-bit hosts; check it on 32-bit ones.
    if (static_cast<uint64_t>(p.pixels_per_line) * 3 * 2 > kMaxFrameBytes) return false;
    if (static_cast<size_t>(p.bytes_per_line) < FrameRowBytes(p)) return false;
    // A spread 1-bit colour row is a byte per sample.
    if (p.depth == 1 && p.format == SANE_FRAME_RGB && static_cast<uint64_t>(p.pixels_per_line) * 3 > kMaxFrameBytes)
        return false;
    if (p.lines > 0 && static_cast<uint64_t>(p.bytes_per_line) * static_cast<uint64_t>(p.lines) > kMaxFrameBytes)
        return false;
    return true;
}

int PackFrame(const uint8_t* raw, size_t rawSize, const SANE_Parameters& p, int channels, int& lines, uint8_t* out,
              std::vector<uint8_t>* grow) {
    lines = 0;
    if (!FrameParametersFit(p) || channels != FrameChannels(p)) return 0;
    const int ppl = p.pixels_per_line;
    const size_t bpl = static_cast<size_t>(p.bytes_per_line);
    const size_t lineCount = rawSize / bpl;
    if (lineCount > static_cast<size_t>(std::numeric_limits<int>::max())) return 0;
    const bool spreadBits = p.depth == 1 && channels == 3;
    const int depth = spreadBits ? 8 : p.depth;
    const size_t samples = static_cast<size_t>(ppl) * channels;
    const size_t inRow = FrameRowBytes(p);
    const size_t outRow = depth == 1 ? inRow : samples * (depth / 8);
    // In place, a row may only shrink; spreading bits needs a buffer of its own.
    if (!grow && outRow > bpl) return 0;
    if (grow) {
        if (outRow && lineCount > kMaxFrameBytes / outRow) return 0;
        grow->resize(outRow * lineCount);
        out = grow->data();
    }
    lines = static_cast<int>(lineCount);
    const bool swap = depth == 16 && HostIsLittleEndian();
    for (size_t y = 0; y < lineCount; ++y) {
        const uint8_t* src = raw + y * bpl;
        uint8_t* dst = out + y * outRow;
        if (spreadBits) {
            for (size_t i = 0; i < samples; ++i) dst[i] = (src[i / 8] >> (7 - i % 8)) & 1 ? 255 : 0;
        } else if (swap) {
            for (size_t i = 0; i + 1 < outRow; i += 2) {
                uint8_t a = src[i], b = src[i + 1];
                dst[i] = b;
                dst[i + 1] = a;
            }
        } else if (dst != src) {
            std::memmove(dst, src, outRow);
        }
    }
    return depth;
}

}  // namespace tavrel
