// A SANE backend's frame: its parameters (format, depth, pixels, line
// length, lines; 20 bytes, little-endian) and the data it sends, packed in
// place and into a buffer of its own, as the scanner device does.
#include <cstdint>
#include <cstring>
#include <vector>

#include "scanning/SaneFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 20) return 0;
    int32_t v[5];
    std::memcpy(v, data, sizeof v);
    SANE_Parameters p{};
    p.format = static_cast<SANE_Frame>(v[0] & 7);
    p.depth = v[1] & 31;
    p.pixels_per_line = v[2] % 4096;
    p.bytes_per_line = v[3] % 16384;
    p.lines = v[4] % 64;
    p.last_frame = SANE_TRUE;
    // The data as the device reads it: in a buffer of its own size only.
    std::vector<uint8_t> raw(data + 20, data + size);
    int lines = 0;
    const int channels = tavrel::FrameChannels(p);
    tavrel::PackFrame(raw.data(), raw.size(), p, channels, lines, raw.data(), nullptr);
    std::vector<uint8_t> grown;
    std::vector<uint8_t> again(data + 20, data + size);
    tavrel::PackFrame(again.data(), again.size(), p, channels, lines, nullptr, &grown);
    // A frame that claims another channel count than its format is refused.
    tavrel::PackFrame(again.data(), again.size(), p, 4 - channels, lines, again.data(), nullptr);
    return 0;
}
