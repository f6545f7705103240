// The message a call fails with, or "(no error)", so that tables of cases can
// compare texts directly.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace tavrel::test {

inline std::string ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace tavrel::test
