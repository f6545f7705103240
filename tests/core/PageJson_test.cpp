#include "core/PageJson.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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

namespace {

// Values equal down to the kind of each number (1, 1u and 1.0 differ here).
bool SameValue(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!SameValue(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !SameValue(x.value(), y.value())) return false;
        return true;
    }
    return a == b || (a.is_number_float() && std::isnan(a.get<double>()) && std::isnan(b.get<double>()));
}

// What a parse gives: the value, or the exception's kind and text.
struct Outcome {
    Json value;
    std::string error;
};
template <class Parse>
Outcome ParseOutcome(Parse&& parse) {
    try {
        return {parse(), ""};
    } catch (const Json::parse_error& e) {
        return {nullptr, std::string("parse_error: ") + e.what()};
    } catch (const Json::out_of_range& e) {
        return {nullptr, std::string("out_of_range: ") + e.what()};
    }
}

}  // namespace

// Page messages take a fast pass; where it is not sure the library decides.
// Either way the answer, and every error text, must be the library's.
TEST(PageJson, TheFastPassAnswersAsTheLibraryDoes) {
    const std::string link = R"({"id":"l1","type":"tcp","data":"{\"data\":\")" + std::string(70000, 'x') +
                             R"(\\r\\n\"}"})";
    struct Case {
        std::string text;
        bool fast;  // taken by the fast pass
    } cases[] = {
        {link, true},
        {R"({"data":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t \u0000 end"})", true},
        {"[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"]", true},
        {R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615])", true},
        {R"([18446744073709551616,-9223372036854775809,1.5,-2.5e-3,1E+2,0.1,1e308])", true},
        {R"( {"a" : [ true , false , null ] , "a" : {} } )", true},
        {Nested(limits::kMaxJsonDepth), true},
        {Nested(limits::kMaxJsonDepth + 1), false},
        {ManyKeys(100), false},
        {"\xEF\xBB\xBF{\"a\":1}", false},  // a byte-order mark, which the library skips
        {"[1e-400]", false},               // below a double: the library reads 0
        {"[1e999]", false},
        {"", false},
        {" ", false},
        {"-", false},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"+1", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{\"a\"}", false},
        {"[1 2]", false},
        {"tru", false},
        {"nulls", false},
        {"\"abc", false},
        {"\"a\x01\"", false},
        {"\"\\x\"", false},
        {"\"\\u12\"", false},
        {"\"\\ud800\"", false},
        {"\"\\udc00\"", false},
        {"\"\\ud800\\u0041\"", false},
        {"\"\xC0\x80\"", false},
        {"\"\xED\xA0\x80\"", false},
        {"\"\xF4\x90\x80\x80\"", false},
        {"\"\xE0\x9F\xBF\"", false},
        {"\"\xC3\"", false},
        {"\"\x80\"", false},
        {std::string("[1]\0", 4), false},
    };
    for (const Case& c : cases) {
        const std::string shown = c.text.substr(0, 60);
        const Outcome library = ParseOutcome([&] { return ParsePageJsonWithLibrary(c.text); });
        const Outcome page = ParseOutcome([&] { return ParsePageJson(c.text); });
        EXPECT_EQ(page.error, library.error) << shown;
        EXPECT_TRUE(SameValue(page.value, library.value)) << shown;
        Json fast;
        EXPECT_EQ(ParsePageJsonFast(c.text, fast), c.fast) << shown;
    }
}
