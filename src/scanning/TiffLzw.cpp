#include "scanning/detail/TiffLzw.h"

#include <cstring>

namespace tavrel {

namespace {

constexpr unsigned kClear = 256, kEnd = 257, kFirst = 258;
// libtiff clears the table one entry before 12-bit codes run out.
constexpr unsigned kFull = 4094;
constexpr unsigned kMinBits = 9;
constexpr long kCheckGap = 10000;

// Codes go out most significant bit first, in bytes as they fill.
struct TBitWriter {
    uint8_t* out;
    uint32_t pending = 0;
    unsigned pendingBits = 0;
    unsigned bits = kMinBits;
    long written = 0;  // bits out since the table was last cleared (libtiff's count)

    void Put(unsigned code) {
        pending = (pending << bits) | code;
        pendingBits += bits;
        while (pendingBits >= 8) {
            *out++ = static_cast<uint8_t>(pending >> (pendingBits - 8));
            pendingBits -= 8;
        }
        written += bits;
    }
    void End() {
        if (pendingBits > 0) *out++ = static_cast<uint8_t>(pending << (8 - pendingBits));
    }
};

}  // namespace

TLzwStripEncoder::TLzwStripEncoder() {
    // Slots hold codes below kFirst only before their first use: never live.
    std::memset(slot_, 0, sizeof slot_);
    std::memset(slotOf_, 0, sizeof slotOf_);
    std::memset(entry_, 0, sizeof entry_);
}

size_t TLzwStripEncoder::Encode(const uint8_t* data, size_t size, uint8_t* out) {
    TBitWriter w{out};
    if (size > 0) {
        unsigned next = kFirst;
        unsigned maxCode = (1u << kMinBits) - 1;
        long in = 1, checkpoint = kCheckGap, ratio = 0;
        auto restart = [&] {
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
            const uint32_t key = (c << 12) | prefix;
            unsigned h = (c << 5) ^ prefix;  // below kSlots: prefix has 12 bits
            unsigned code;
            bool known = false;
            // Live: a code of this table whose entry lies in the slot.
            while ((code = slot_[h]) >= kFirst && code < next && slotOf_[code] == h) {
                if (entry_[code] == key) {
                    known = true;
                    break;
                }
                h = (h + 1) & (kSlots - 1);
            }
            if (known) {
                prefix = code;
                continue;
            }
            w.Put(prefix);
            prefix = c;
            slot_[h] = static_cast<uint16_t>(next);
            slotOf_[next] = static_cast<uint16_t>(h);
            entry_[next] = key;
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
    for (size_t i = bytes; i-- > samples;) row[i] = static_cast<uint8_t>(row[i] - row[i - samples]);
}

}  // namespace tavrel
