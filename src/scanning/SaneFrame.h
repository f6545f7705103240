// The layout of the frames a SANE backend delivers, checked before any of
// its data is read, and the packing of a frame's lines into image rows.
//
// A backend's parameters are outside input: a line length shorter than its
// pixels need, or sizes that overflow, must never steer a write.
#pragma once

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel {

// Samples per pixel of a frame: 3 for SANE_FRAME_RGB, else 1.
int FrameChannels(const SANE_Parameters& p);
// Bytes one line's pixels need (before any padding the backend adds).
size_t FrameRowBytes(const SANE_Parameters& p);
// True when the parameters describe a frame this service can read: depth 1,
// 8 or 16, a grey, colour or single-colour frame, positive pixels and line
// length, a line length at least what the pixels need, a line count of -1
// (unknown) or more, and a page whose size fits in memory addresses.
bool FrameParametersFit(const SANE_Parameters& p);

// The samples of one frame as packed rows: padding dropped, 16-bit samples
// big-endian, 1-bit colour spread to 8 bits.  Reads whole lines of raw (its
// size decides the line count, returned in lines) and writes into out, which
// may be raw itself (packing only drops bytes) unless grow is given: then
// grow is resized and written.  Gives the depth of the result, or 0 when the
// parameters do not fit (nothing is written then).
int PackFrame(const uint8_t* raw, size_t rawSize, const SANE_Parameters& p, int channels, int& lines, uint8_t* out,
              std::vector<uint8_t>* grow);

}  // namespace tavrel
