// What the SANE session, the listings and the scan job's device share.
#pragma once

#include <sane/sane.h>

#include <cmath>
#include <mutex>
#include <string>

#include "scanning/ScannersWatcher.h"

namespace tavrel {

// The module lock of the two listings.
inline std::mutex& SaneListLock() {
    static std::mutex m;
    return m;
}

inline std::string WithStatus(const char* message, SANE_Status status) {
    return std::string(message) + SaneStatusText(status);
}

inline int RoundHalfEven(double v) { return static_cast<int>(std::nearbyint(v)); }

inline int OptionNumber(const SANE_Option_Descriptor* d, SANE_Word w) {
    return d->type == SANE_TYPE_FIXED ? RoundHalfEven(SaneUnfix(w)) : w;
}

}  // namespace tavrel
