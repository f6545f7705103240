/*
 * Records up to 48 stack frames as text while an exception is built; if none can be had, the list
 * stays empty and the message still stands.
 */
#include "core/Exceptions.h"

#include <execinfo.h>

#include <cstdlib>

namespace tavrel {

Exception::Exception(const std::string& message) : std::runtime_error(message) {
    void* frames[48];
    int n = backtrace(frames, 48);
    if (n <= 1) return;
    // Frame 0 is this constructor; the caller's frames follow.
    char** symbols = backtrace_symbols(frames + 1, n - 1);
    if (!symbols) return;
    stack_.reserve(static_cast<size_t>(n - 1));
    for (int i = 0; i < n - 1; ++i) stack_.emplace_back(symbols[i]);
    std::free(symbols);
}

}  // namespace tavrel
