// A value a record may or may not know (print-job states, Bluetooth device
// properties), and the routines that write such a field as its value or null.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/JsonText.h"

namespace tavrel {

// Throws the plain error "Variable has no value".
[[noreturn]] void ThrowNullableEmpty();

template <typename T>
class TNullable {
public:
    TNullable() : value_() { Clear(); }
    explicit TNullable(T value) : hasValue_(true), value_(std::move(value)) {}
    static TNullable CreateWithValue(T value) { return TNullable(std::move(value)); }

    bool HasValue() const { return hasValue_; }
    const T& GetValue() const {
        if (!hasValue_) ThrowNullableEmpty();
        return value_;
    }
    // Only the flag: the stored value stays until it is overwritten.
    void Clear() { hasValue_ = false; }

private:
    bool hasValue_ = false;
    T value_;
};

using TNullableString = TNullable<std::string>;
using TNullableBoolean = TNullable<bool>;
using TNullableDateTime = TNullable<std::chrono::system_clock::time_point>;
using TNullableLongWord = TNullable<uint32_t>;

// Each adds the member name to object (a null object becomes an empty object)
// and returns the member's index.  An empty holder gives JSON null.
size_t AddNullableString(Json& object, const std::string& name, const TNullableString& value);
size_t AddNullableBoolean(Json& object, const std::string& name, const TNullableBoolean& value);
size_t AddNullableLongWord(Json& object, const std::string& name, const TNullableLongWord& value);

}  // namespace tavrel
