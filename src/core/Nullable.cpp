/*
 * Writes nullable values into a JSON object, an empty one as null, and reports the member's
 * position. The public functions differ only in value type and share AddMember.
 */
#include "core/Nullable.h"

#include "core/Exceptions.h"

namespace tavrel {

void ThrowNullableEmpty() { throw Exception("Variable has no value"); }

namespace {

template <typename T>
size_t AddMember(Json& object, const std::string& name, const TNullable<T>& value) {
    // A null value becomes an object on first use; an array, string or number is refused, not
    // overwritten.
    if (!object.is_object()) {
        if (!object.is_null())
            throw Exception("Cannot add member \"" + name + "\" to a JSON value that is not an object");
        object = Json::object();
    }
    if (value.HasValue())
        object[name] = value.GetValue();
    else
        object[name] = nullptr;
    // Counted from 0 in the object's iteration order: the first member of a new object gives 0.
    size_t index = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++index)
        if (it.key() == name) break;
    return index;
}

}  // namespace

size_t AddNullableString(Json& object, const std::string& name, const TNullableString& value) {
    return AddMember(object, name, value);
}

size_t AddNullableBoolean(Json& object, const std::string& name, const TNullableBoolean& value) {
    return AddMember(object, name, value);
}

size_t AddNullableLongWord(Json& object, const std::string& name, const TNullableLongWord& value) {
    return AddMember(object, name, value);
}

}  // namespace tavrel
