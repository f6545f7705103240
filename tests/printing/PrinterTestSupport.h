// Small helpers of the printing tests.
#pragma once

#include <exception>
#include <string>

namespace tavrel::test {

// The message of what f throws, or "(no exception)".
template <typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace tavrel::test
