// A TIFF strip's LZW code, bit for bit what libtiff's encoder writes.
//
// libtiff clears its whole code hash table (9001 entries of 16 bytes) at
// the start of every strip, and a scanned page's strips are a single row
// each at the usual widths: clearing the table costs more than coding the
// row.  This encoder empties only the slots its codes took, from the
// codes' own record of where they lie, so a strip costs only its bytes,
// and a slot holds a whole entry (its string and code), so a look-up
// reads one word.  The codes it emits are libtiff's: the same clear code
// first, code widths growing at the same points, the table cleared when
// it fills and, as libtiff does, when the compression ratio checked every
// 10000 bytes stops improving, and the same last code before the end code.
//
// Each code also remembers its last step: the byte that last extended its
// string and the code of the longer string.  A scanned row repeats itself
// (flat areas, runs of the same difference), so the string being grown
// usually takes the step it took before, and one look at that record
// spares the search of the table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel {

class TLzwStripEncoder {
public:
    TLzwStripEncoder();
    // Bytes of room Encode needs for a strip of size bytes.
    static size_t Bound(size_t size) { return size + size / 2 + size / 64 + 20; }
    // Codes the strip into out (Bound(size) bytes of room); the bytes written.
    size_t Encode(const uint8_t* data, size_t size, uint8_t* out);

private:
    static constexpr unsigned kSlotBits = 13;
    static constexpr unsigned kSlots = 1u << kSlotBits;
    static constexpr unsigned kCodes = 4096;
    // A slot's entry: the string (its last byte << 12 | its prefix code)
    // << 12 | its code; 0 when empty (no code is 0).
    uint32_t slot_[kSlots];
    uint16_t slotOf_[kCodes];  // the slot a code's entry lies in
    // Codes below this were made since the table was last emptied.
    unsigned made_ = 0;
    // A code's last step: kStepMark | byte << 16 | the code it led to, or 0.
    // Codes from kFirst up forget theirs when they are made anew, the
    // single bytes' codes when the table starts afresh, so a step on
    // record always leads to a live code.
    static constexpr uint32_t kStepMark = 0x100u << 16;
    uint32_t step_[kCodes];
};

// The horizontal differencing of TIFF's predictor 2 for 8-bit samples, in
// place: each sample less the one samples before it in the row.
void DifferenceRow(uint8_t* row, size_t bytes, unsigned samples);

}  // namespace tavrel
