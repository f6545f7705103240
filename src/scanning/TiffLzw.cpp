#include "scanning/detail/TiffLzw.h"

#include <cstring>

namespace tavrel {

namespace {

constexpr unsigned kClear = 256, kEnd = 257, kFirst = 258;
// libtiff clears the table one entry before 12-bit codes run out.
constexpr unsigned kFull = 4094;
constexpr unsigned kMinBits = 9;
constexpr long kCheckGap = 10000;

// Codes go out most significant bit first, in bytes as they fill.  Each
// code stores four bytes and moves on by the whole ones among them, with
// no branch: the bytes past those are written again by the next code (or
// End), so the room behind the last byte must take three more.
struct TBitWriter {
    uint8_t* out;
    uint32_t pending = 0;  // the bits not yet out, at the bottom
    unsigned pendingBits = 0;
    unsigned bits = kMinBits;
    long written = 0;  // bits out since the table was last cleared (libtiff's count)

    void Put(unsigned code) {
        // At most 7 bits wait, so with a code of at most 12 all fit in 19.
        pending = (pending << bits) | code;
        pendingBits += bits;
        const uint32_t top = __builtin_bswap32(pending << (32 - pendingBits));
        std::memcpy(out, &top, sizeof top);
        out += pendingBits >> 3;
        pendingBits &= 7;
        pending &= (1u << pendingBits) - 1;
        written += bits;
    }
    void End() {
        if (pendingBits > 0) *out++ = static_cast<uint8_t>(pending << (8 - pendingBits));
    }
};

}  // namespace

TLzwStripEncoder::TLzwStripEncoder() {
    std::memset(slot_, 0, sizeof slot_);
    std::memset(slotOf_, 0, sizeof slotOf_);
    std::memset(step_, 0, sizeof step_);
}

size_t TLzwStripEncoder::Encode(const uint8_t* data, size_t size, uint8_t* out) {
    TBitWriter w{out};
    if (size > 0) {
        unsigned next = kFirst;
        unsigned maxCode = (1u << kMinBits) - 1;
        long in = 1, checkpoint = kCheckGap, ratio = 0;
        // Empties the slots the table's codes took; the single bytes' codes
        // are never made anew, so their steps go with the table.
        auto empty = [&] {
            for (unsigned code = kFirst; code < made_; ++code) slot_[slotOf_[code]] = 0;
            made_ = kFirst;
            std::memset(step_, 0, 256 * sizeof step_[0]);
        };
        empty();
        auto restart = [&] {
            made_ = next;
            empty();
            ratio = 0;
            in = 0;
            w.written = 0;
            next = kFirst;
            w.Put(kClear);  // at the width before the restart, as libtiff writes it
            w.bits = kMinBits;
            maxCode = (1u << kMinBits) - 1;
        };
        w.Put(kClear);
        unsigned prefix = data[0];
        for (size_t i = 1; i < size; ++i) {
            const unsigned c = data[i];
            ++in;
            const uint32_t step = step_[prefix];
            if ((step >> 16) == ((kStepMark >> 16) | c)) {
                prefix = step & 0xffff;
                continue;
            }
            const uint32_t key = (c << 12) | prefix;
            // Fibonacci hashing: the strings of a row differ in few bits, and
            // a plainer mix of them piles their entries into long runs.
            unsigned h = (key * 2654435761u) >> (32 - kSlotBits);
            uint32_t entry;
            while ((entry = slot_[h]) != 0 && (entry >> 12) != key) h = (h + 1) & (kSlots - 1);
            if (entry != 0) {
                const unsigned code = entry & 0xfff;
                step_[prefix] = kStepMark | (c << 16) | code;
                prefix = code;
                continue;
            }
            w.Put(prefix);
            step_[prefix] = kStepMark | (c << 16) | next;
            step_[next] = 0;
            prefix = c;
            slot_[h] = key << 12 | next;
            slotOf_[next] = static_cast<uint16_t>(h);
            if (++next == kFull) {
                restart();
            } else if (next > maxCode) {
                ++w.bits;
                maxCode = (1u << w.bits) - 1;
            } else if (in >= checkpoint) {
                // libtiff restarts when the ratio of bytes in to bits out
                // (8 bits of fraction) stops growing.
                checkpoint = in + kCheckGap;
                const long now = in > 0x007fffff ? ((w.written >> 8) == 0 ? 0x7fffffff : in / (w.written >> 8))
                                                 : (in << 8) / w.written;
                if (now <= ratio)
                    restart();
                else
                    ratio = now;
            }
        }
        made_ = next;
        // The last string's code, and the width the end code then takes.
        w.Put(prefix);
        if (++next == kFull) {
            w.written = 0;
            w.Put(kClear);
            w.bits = kMinBits;
        } else if (next > maxCode) {
            ++w.bits;
        }
    }
    w.Put(kEnd);
    w.End();
    return static_cast<size_t>(w.out - out);
}

void DifferenceRow(uint8_t* row, size_t bytes, unsigned samples) {
    // From the end in blocks the compiler does in a few vector steps: the
    // samples left of a block are still the row's own when it is done.
    constexpr size_t kBlock = 32;
    size_t i = bytes;
    while (i >= samples + kBlock) {
        i -= kBlock;
        uint8_t block[kBlock], left[kBlock];
        std::memcpy(block, row + i, kBlock);
        std::memcpy(left, row + i - samples, kBlock);
        for (size_t k = 0; k < kBlock; ++k) block[k] = static_cast<uint8_t>(block[k] - left[k]);
        std::memcpy(row + i, block, kBlock);
    }
    while (i-- > samples) row[i] = static_cast<uint8_t>(row[i] - row[i - samples]);
}

}  // namespace tavrel
