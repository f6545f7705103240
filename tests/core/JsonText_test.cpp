/*
 * Compares the serializer's output character by character with expected text, from scalars up to
 * nested envelopes. JsonText renders a whole value, and AppendJsonString adds one quoted, escaped
 * string to a buffer; member names get the same escaping as values. One test parses the text back
 * to show that nothing was lost on the way.
 */
#include "core/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace tavrel;

TEST(JsonText, SpacedFormOfObjectsArraysAndScalars) {
    // Braces of a filled object are padded inside, brackets are not, and empty ones close up. The
    // 64-bit limits show that integers do not pass through double, which would round
    // 18446744073709551615 up to 18446744073709551616.
    struct Case {
        Json value;
        std::string text;
    } cases[] = {
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {Json::parse(R"({"a":1})"), R"({ "a" : 1 })"},
        {Json::parse(R"([1,"x",true,false,null])"), R"([1, "x", true, false, null])"},
        {Json::parse(R"({"o":{},"a":[],"n":{"k":[{}]}})"), R"({ "o" : {}, "a" : [], "n" : { "k" : [{}] } })"},
        {Json(nullptr), "null"},
        {Json(-7), "-7"},
        {Json(4294967295u), "4294967295"},
        {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Json(1.5), "1.5"},
        {Json(0.1), "0.1"},
        {Json(-2.25e-7), "-2.25e-07"},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonText(c.value), c.text) << c.value.dump();
}

TEST(JsonText, EnvelopesKeepMemberOrder) {
    Json msg = Json::object();
    msg["id"] = "7";
    msg["type"] = "message";
    msg["data"] = Json::object({{"result", "Open"}});
    EXPECT_EQ(JsonText(msg), R"({ "id" : "7", "type" : "message", "data" : { "result" : "Open" } })");

    Json last = Json::object();
    last["id"] = "7";
    last["type"] = "message";
    last["last"] = true;
    EXPECT_EQ(JsonText(last), R"({ "id" : "7", "type" : "message", "last" : true })");

    // The names run backwards through the alphabet, so a container that sorts its members would
    // give x first.
    Json zyx = Json::parse(R"({"z":1,"y":2,"x":3})");
    EXPECT_EQ(JsonText(zyx), R"({ "z" : 1, "y" : 2, "x" : 3 })") << "parsed order is kept too";
}

TEST(JsonText, StringEscapes) {
    // The control-character case passes its length 3 because the literal starts with a NUL and
    // would otherwise be read as empty.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a/b", R"("a/b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"\xE2\x89\xA5 Low", "\"\xE2\x89\xA5 Low\""},      // "≥" passes as its bytes
        {"bad \xC3 utf8 \xFF", "\"bad \xC3 utf8 \xFF\""},  // invalid UTF-8 is passed, not refused
        {"x\"\\\ny", R"("x\"\\\ny")"},
    };
    for (const Case& c : cases) {
        std::string out;
        AppendJsonString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
    // Member names are escaped the same way, and the whole text parses back.
    Json obj = Json::object();
    obj["k\"\n"] = "v\t\x02";
    const std::string text = JsonText(obj);
    EXPECT_EQ(text, R"({ "k\"\n" : "v\t\u0002" })");
    EXPECT_EQ(Json::parse(text), obj);
}

TEST(JsonText, NonFiniteNumbersStillGiveValidJson) {
    // JSON has no spelling for NaN or infinity, so both come out as null and do not read back as
    // numbers.
    Json arr = Json::array({std::nan(""), std::numeric_limits<double>::infinity()});
    EXPECT_EQ(JsonText(arr), "[null, null]");
}
