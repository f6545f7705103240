// A TIFF strip's LZW code, bit for bit what libtiff's encoder writes.
//
// libtiff clears its whole code hash table (9001 entries of 16 bytes) at
// the start of every strip, and a scanned page's strips are a single row
// each at the usual widths: clearing the table costs more than coding the
// row.  This encoder keeps its table from strip to strip and tells a live
// entry from a stale one by the code's own record, so a strip costs only
// its bytes.  The codes it emits are libtiff's: the same clear code first,
// code widths growing at the same points, the table cleared when it fills
// and, as libtiff does, when the compression ratio checked every 10000
// bytes stops improving, and the same last code before the end code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel {

class TLzwStripEncoder {
public:
    TLzwStripEncoder();
    // Bytes of room Encode needs for a strip of size bytes.
    static size_t Bound(size_t size) { return size + size / 2 + size / 64 + 16; }
    // Codes the strip into out (Bound(size) bytes of room); the bytes written.
    size_t Encode(const uint8_t* data, size_t size, uint8_t* out);

private:
    static constexpr unsigned kSlots = 8192;
    static constexpr unsigned kCodes = 4096;
    uint16_t slot_[kSlots];    // the code whose entry lies in each slot, if live
    uint32_t entry_[kCodes];   // a code's prefix code and last byte
    uint16_t slotOf_[kCodes];  // the slot a code's entry lies in
};

// The horizontal differencing of TIFF's predictor 2 for 8-bit samples, in
// place: each sample less the one samples before it in the row.
void DifferenceRow(uint8_t* row, size_t bytes, unsigned samples);

}  // namespace tavrel
