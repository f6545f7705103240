#include "core/PageJson.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>

#include "core/Limits.h"

using namespace tavrel;

namespace {

std::string Nested(size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "") {
    std::string s;
    s.reserve(depth * (open.size() + close.size()) + inner.size());
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
}

// An object of n members "k0".."k<n-1>", the key "k3" given again at the end.
std::string ManyKeys(size_t n) {
    std::string s = "{";
    for (size_t i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return s + "\"k3\":\"again\"}";
}

}  // namespace

// The page parser must build exactly what the library's own parser builds:
// same values, same member order, same duplicate handling, below and above
// the member count where its index starts.
TEST(PageJson, BuildsWhatTheLibraryParserBuilds) {
    const std::string texts[] = {
        R"({"id":"7","type":"ping","data":"{\"a\":1}"})",
        R"([1,-2,3.5,1e3,18446744073709551615,-9223372036854775808,true,false,null,"x\u00e9"])",
        R"({"z":1,"y":{"b":[{},[]],"a":2},"x":3})",
        R"({"a":1,"b":2,"a":3})",
        R"({"a":{"x":1},"a":[1,2]})",
        R"(  "just text"  )",
        "0",
        ManyKeys(15),
        ManyKeys(16),
        ManyKeys(40),
        "[" + ManyKeys(20) + "," + ManyKeys(3) + "]",
    };
    for (const std::string& t : texts) {
        const Json mine = ParsePageJson(t);
        const Json theirs = Json::parse(t);
        EXPECT_EQ(mine, theirs) << t;
        EXPECT_EQ(JsonText(mine), JsonText(theirs)) << t;
    }
}

TEST(PageJson, FailuresAreTheLibrarysExceptions) {
    const std::string bad[] = {"", "{not json", "[1,2", "{\"a\":1}x", "{\"a\" 1}", "[1,]", "nul"};
    for (const std::string& t : bad) EXPECT_THROW(ParsePageJson(t), Json::parse_error) << t;
    // A number beyond a double is out of range for both parsers.
    EXPECT_THROW(ParsePageJson("[1e999]"), Json::out_of_range);
    EXPECT_THROW(Json::parse("[1e999]"), Json::out_of_range);
}

TEST(PageJson, NestingIsLimitedWhileParsing) {
    const size_t limit = limits::kMaxJsonDepth;
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {Nested(limit), true},
        {Nested(limit + 1), false},
        {Nested(limit, "{\"a\":", "}", "1"), true},
        {Nested(limit + 1, "{\"a\":", "}", "1"), false},
        {Nested(limit / 2, "[{\"k\":", "}]", "1"), true},  // arrays and objects count alike
        {Nested(limit / 2, "[{\"k\":", "}]", "[]"), false},
        // Broken after the limit: the depth is what is refused.
        {Nested(limit + 1, "[", "", ""), false},
    };
    for (const Case& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(ParsePageJson(c.text)) << c.text.size();
        } else {
            try {
                ParsePageJson(c.text);
                ADD_FAILURE() << "accepted nesting of " << c.text.size() << " bytes";
            } catch (const Json::parse_error& e) {
                EXPECT_NE(std::string(e.what()).find("nested deeper than"), std::string::npos) << e.what();
            }
        }
    }
}

// Three million open brackets (6 MB) once ended the process on a stack
// overflow; refused at the limit, they cost nothing.
TEST(PageJson, MillionsOfBracketsAreRefusedAtOnce) {
    const std::string deep = Nested(3'000'000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ParsePageJson(deep), Json::parse_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The library's ordered object scans its members on every insert: 80,000
// keys took 5.9 s, and 300,000 would take over a minute.  Parsed in linear
// time they take well under a second; the bound leaves room for a loaded
// machine and sanitizer builds while still telling the two apart.
TEST(PageJson, ManyKeysParseInLinearTime) {
    const std::string text = ManyKeys(300'000);
    const auto start = std::chrono::steady_clock::now();
    const Json j = ParsePageJson(text);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(j.size(), 300'000u);
    EXPECT_EQ(j.begin().key(), "k0");
    EXPECT_EQ(std::prev(j.end()).key(), "k299999");
    EXPECT_EQ(j["k3"], "again");
    EXPECT_LT(took, std::chrono::seconds(20));
}
