// What a call throws, as text: the message of the exception, or "(no error)"
// when it returns, so that tables of cases compare texts directly.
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
