/*
 * Checks that optional values keep "empty" apart from values that merely look empty, such as "" or
 * false. Reading an empty holder must throw with a fixed text, and the JSON helpers must write
 * null for it while still adding the member.
 */
#include "core/Nullable.h"

#include <gtest/gtest.h>

#include "core/Exceptions.h"

using namespace tavrel;

namespace {

// Works for each holder type because it uses only HasValue and GetValue. The message is compared
// too, so a different Exception does not pass.
template <typename T>
void ExpectEmpty(const TNullable<T>& n) {
    EXPECT_FALSE(n.HasValue());
    try {
        n.GetValue();
        ADD_FAILURE() << "an empty holder gave a value";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Variable has no value");
    }
}

}  // namespace

TEST(Nullable, EmptyHoldersOfEveryTypeRefuseToGiveAValue) {
    ExpectEmpty(TNullableString());
    ExpectEmpty(TNullableBoolean());
    ExpectEmpty(TNullableDateTime());
    ExpectEmpty(TNullableLongWord());
}

TEST(Nullable, ClearDropsTheFlagNotTheValue) {
    auto text = TNullableString::CreateWithValue("");
    EXPECT_TRUE(text.HasValue()) << "an empty text is still a value";
    EXPECT_EQ(text.GetValue(), "");

    auto n = TNullableLongWord::CreateWithValue(42);
    EXPECT_EQ(n.GetValue(), 42u);
    n.Clear();
    ExpectEmpty(n);

    const auto when = std::chrono::system_clock::now();
    auto d = TNullableDateTime::CreateWithValue(when);
    EXPECT_EQ(d.GetValue(), when);
}

TEST(Nullable, JsonHelpersWriteValueOrNullAndReturnTheMemberIndex) {
    Json obj;  // null becomes an object
    // The returned index is the member's zero-based position, so it rises by one per call, null
    // members included.
    EXPECT_EQ(AddNullableString(obj, "name", TNullableString::CreateWithValue("")), 0u);
    EXPECT_EQ(AddNullableString(obj, "missing", TNullableString()), 1u);
    EXPECT_EQ(AddNullableBoolean(obj, "t", TNullableBoolean::CreateWithValue(true)), 2u);
    EXPECT_EQ(AddNullableBoolean(obj, "f", TNullableBoolean::CreateWithValue(false)), 3u);
    EXPECT_EQ(AddNullableBoolean(obj, "b", TNullableBoolean()), 4u);
    // The largest 32-bit unsigned value would show up as -1 if it passed through a signed 32-bit
    // type.
    EXPECT_EQ(AddNullableLongWord(obj, "max", TNullableLongWord::CreateWithValue(4294967295u)), 5u);
    EXPECT_EQ(AddNullableLongWord(obj, "none", TNullableLongWord()), 6u);
    EXPECT_EQ(
        JsonText(obj),
        R"({ "name" : "", "missing" : null, "t" : true, "f" : false, "b" : null, "max" : 4294967295, "none" : null })");

    // Members can be added to an object or to null, but an array must be refused.
    Json arr = Json::array();
    EXPECT_THROW(AddNullableString(arr, "x", TNullableString()), Exception);
}
