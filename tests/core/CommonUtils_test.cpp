/*
 * Pins down the exact results of the helpers in core/CommonUtils, from text, number and URL
 * parsing to streams, unique names, exception reports and UTF-8 repair. Most tests walk a table of
 * inputs and expected results and print the input when a row fails. The edge rows matter most:
 * empty text, missing separators, short reads and malformed bytes each have a defined result that
 * callers can see. Tests that need files make them in a temporary folder of their own.
 */
#include "core/CommonUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>

#include "support/TestSupport.h"

using namespace tavrel;
using tavrel::test::ReadFile;
using tavrel::test::TempDir;
using tavrel::test::WriteFile;

// Only the space character counts as a blank. Tabs and line breaks stay, and they also shield the
// spaces behind them: " \n x \n " loses just its outermost space on each side.
TEST(CommonUtils, TrimmingTouchesBlanksOnly) {
    struct Case {
        std::string in, leading, trailing, both;
    } cases[] = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"", "", "", ""},
        {"   ", "", "", ""},
        {"\ta\t", "\ta\t", "\ta\t", "\ta\t"},
        {" \n x \n ", "\n x \n ", " \n x \n", "\n x \n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrimLeadingBlanks(c.in), c.leading) << '[' << c.in << ']';
        EXPECT_EQ(TrimTrailingBlanks(c.in), c.trailing) << '[' << c.in << ']';
        EXPECT_EQ(TrimBlanks(c.in), c.both) << '[' << c.in << ']';
    }
}

TEST(CommonUtils, TextBeforeAfterAndSplitting) {
    struct Case {
        std::string text, sep, before, after, splitRest;
    } cases[] = {
        {"a=b=c", "=", "a", "b=c", "b=c"},
        {"abc", ",", "abc", "abc", ""},  // no separator: consumed whole by SplitFirst
        {"=x", "=", "", "x", "x"},
        {"x=", "=", "x", "", ""},
        {"k::v::w", "::", "k", "v::w", "v::w"},
        {"", ",", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextBefore(c.text, c.sep), c.before) << c.text;
        EXPECT_EQ(TextAfter(c.text, c.sep), c.after) << c.text;
        // SplitFirst changes its argument, so it works on a copy. For "a=b=c" it returns "a" and
        // leaves "b=c". Without a separator it leaves nothing, whereas TextAfter returns the whole
        // text.
        std::string rest = c.text;
        EXPECT_EQ(SplitFirst(rest, c.sep), c.before) << c.text;
        EXPECT_EQ(rest, c.splitRest) << c.text;
    }
    std::string text = "  key  :  value one  ";
    // Both halves are trimmed, the returned key and the rest left in the variable, but the blank
    // inside "value one" stays.
    EXPECT_EQ(SplitFirstTrimmed(text, ":"), "key");
    EXPECT_EQ(text, "value one");
}

// The value decides, not the number of digits: "0000000000255" passes and "256" does not. The
// twenty-digit row guards against a number that overflows and wraps back into range. Signs and
// blanks are refused here.
TEST(CommonUtils, ByteNumbersAndIPv4Addresses) {
    const std::pair<const char*, bool> bytes[] = {
        {"0", true},
        {"007", true},
        {"255", true},
        {"256", false},
        {"", false},
        {"+1", false},
        {"-0", false},
        {"1 ", false},
        {" 1", false},
        {"1a", false},
        {"99999999999999999999", false},
        {"0000000000255", true},
    };
    for (auto [text, expected] : bytes) EXPECT_EQ(IsByteNumber(text), expected) << '[' << text << ']';

    // Unlike IsByteNumber, the address check accepts spaces around each number, but not a tab.
    // There must be exactly four parts, none of them empty.
    const std::pair<const char*, bool> addresses[] = {
        {"1.2.3.4", true},    {" 1 . 2 .3. 4 ", true}, {"0.0.0.0", true}, {"255.255.255.255", true}, {"1.2.3", false},
        {"1.2.3.4.5", false}, {"1.2.3.256", false},    {"1..3.4", false}, {"a.b.c.d", false},        {"", false},
        {"1.2.3.4 x", false}, {"1.2.3.\t4", false},
    };
    for (auto [text, expected] : addresses) EXPECT_EQ(IsIPv4Address(text), expected) << '[' << text << ']';
}

// Six colon-separated pairs may stand anywhere in the text, so a whole line of tool output can be
// passed in. Lower-case digits and dashes do not match; a caller with such text has to convert it
// first.
TEST(CommonUtils, MacAddressesAreFoundInUpperCaseOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"00:1A:2B:3C:4D:5E", true},
        {"ether 00:1A:2B:3C:4D:5E  txqueuelen", true},
        {"00:1a:2b:3c:4d:5e", false},
        {"00-1A-2B-3C-4D-5E", false},
        {"00:1A:2B:3C:4D", false},
        {"00:1A:2B:3C:4D:5", false},
        {"", false},
        {"x0:1A:2B:3C:4D:5E:6F", true},  // unanchored: the match starts at the second pair
    };
    for (auto [text, expected] : cases) EXPECT_EQ(IsMacAddress(text), expected) << text;
}

// A full URL loses its scheme, user, host, port, query and fragment, while text that already
// starts with "/" comes back unchanged, query included. A URL with a host but no path gives an
// empty string, not "/".
TEST(CommonUtils, UrlPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"/getClientAppInfo?x=1#y", "/getClientAppInfo?x=1#y"},  // a path stays whole
        {"https://localhost:29443/a/b/c.html?x=1#frag", "/a/b/c.html"},
        {"wss://user:pw@host/getInstances", "/getInstances"},
        {"http://host", ""},
        {"http://host?q", ""},
        {"mailto:someone@example.com", "someone@example.com"},
    };
    for (auto [url, path] : cases) EXPECT_EQ(GetURLPath(url), path) << url;
    // Without a valid scheme there is no path to give: a scheme must be present and must not start
    // with a digit, otherwise EURIError is thrown.
    for (const char* bad : {"", "no scheme here", "://x", "1http://host/a"})
        EXPECT_THROW(GetURLPath(bad), EURIError) << bad;
}

TEST(CommonUtils, SmallTextForms) {
    EXPECT_EQ(BoolToText(true), "true");
    EXPECT_EQ(BoolToText(false), "false");
    // Each space becomes one underscore, so runs and outer spaces keep their length; a tab is left
    // alone.
    EXPECT_EQ(SpacesToUnderscores(" HP LaserJet  400 "), "_HP_LaserJet__400_");
    EXPECT_EQ(SpacesToUnderscores("a\tb"), "a\tb");
}

TEST(CommonUtils, LittleEndianBytes) {
    EXPECT_EQ(Int64ToBytesLE(0x0102030405060708LL), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(Int64ToBytesLE(-2), std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));

    // Exactly four bytes make a number; three, five or none give 0, which a caller cannot tell
    // from a stored 0. The first row has the sign bit set: 0x80000001 reads as -2147483647. The
    // explicit lengths are needed because a plain literal would end at its first zero byte.
    const std::pair<std::string, int32_t> cases[] = {
        {std::string("\x01\x00\x00\x80", 4), -2147483647}, {std::string("\x78\x56\x34\x12", 4), 0x12345678},
        {std::string("\xFF\xFF\xFF\xFF", 4), -1},          {std::string("\x01\x00\x00", 3), 0},
        {std::string("\x01\x00\x00\x00\x00", 5), 0},       {"", 0},
    };
    for (const auto& [bytes, value] : cases) EXPECT_EQ(BytesToInt32LE(bytes), value) << bytes.size();

    // The readers the parsers use: a short read gives 0 and never over-allocates.
    const std::string data = std::string("\x05\x00\x00\x00", 4) + "hello" + std::string("\x02\x00", 2);
    // The data is 11 bytes long: a length of 5, "hello", and two stray bytes.
    TMemoryStream s(data);
    EXPECT_EQ(ReadInt32LE(s), 5);
    EXPECT_EQ(ReadBytes(s, 5), "hello");
    // At position 9 only two bytes remain. The result is 0, yet both are consumed and the stream
    // stands at its end.
    EXPECT_EQ(ReadInt32LE(s), 0);
    EXPECT_EQ(s.Position(), static_cast<int64_t>(data.size()));
    s.SetPosition(4);
    // Asking for 2^40 bytes from position 4 returns the 7 that are there.
    EXPECT_EQ(ReadBytes(s, int64_t{1} << 40), "hello" + std::string("\x02\x00", 2));
}

// The current position is ignored: each stream is moved forward first, and the full content must
// still come back.
TEST(CommonUtils, StreamToBytesReadsFromTheFirstByte) {
    const std::string data = "0123456789";
    TMemoryStream mem(data);
    mem.SetPosition(6);
    EXPECT_EQ(StreamToBytes(mem), data);
    // The two numbers are a start and an end offset, the end excluded: 2 to 5 gives "234". Taken
    // as a length, 5 would give "23456".
    TKivFileStream window(mem, 2, 5);
    EXPECT_EQ(StreamToBytes(window), "234");
    TMemoryStream empty(std::string_view{});
    EXPECT_EQ(StreamToBytes(empty), "");

    TempDir dir;
    WriteFile(dir / "f", data);
    TFileStream file(dir / "f", TFileStream::Mode::OpenRead);
    file.SetPosition(9);
    EXPECT_EQ(StreamToBytes(file), data);
}

TEST(CommonUtils, UniqueNames) {
    const std::regex digits("[0-9A-F]{32}");
    // One set serves all prefixes and holds only the part after the prefix, so all 800 names must
    // differ in their digits, not merely in their prefix.
    std::set<std::string> seen;
    const std::pair<std::string, std::string> prefixes[] = {
        {"tmp", "tmp"}, {"", "tmp"}, {"pfg", "pfg"}, {"raw", "raw"}};
    // An empty prefix falls back to "tmp"; the others are used as given.
    for (const auto& [prefix, expected] : prefixes) {
        for (int i = 0; i < 200; ++i) {
            const std::string name = prefix.empty() ? MakeUniqueName("") : MakeUniqueName(prefix);
            ASSERT_EQ(name.size(), expected.size() + 32) << name;
            EXPECT_EQ(name.compare(0, expected.size(), expected), 0) << name;
            EXPECT_TRUE(std::regex_match(name.substr(expected.size()), digits)) << name;
            EXPECT_TRUE(seen.insert(name.substr(expected.size())).second) << "repeated: " << name;
        }
    }
    // Called without an argument: "tmp" and 32 digits make 35 characters.
    EXPECT_EQ(MakeUniqueName().size(), 35u);
}

TEST(CommonUtils, VersionsAndMachineInfo) {
    const std::string version = GetAppVersion();
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << version;
    const std::string shortVersion = GetAppShortVersion();
    EXPECT_TRUE(std::regex_match(shortVersion, std::regex(R"(\d+\.\d+)"))) << shortVersion;
    EXPECT_EQ(version.compare(0, shortVersion.size() + 1, shortVersion + "."), 0);

    const Json info = GetOSInfoJSON();
#if defined(__arm__)
    const char* arch = "arm";
#elif defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#else
    const char* arch = nullptr;
#endif
    if (arch) {
        // The text is compared character for character, so key order and the blanks around braces
        // and colons are fixed too. On an architecture not listed above only the number of entries
        // is checked.
        EXPECT_EQ(JsonText(info), R"({ "version" : ")" + version + R"(", "os" : "Linux", "arch" : ")" + arch + "\" }");
    } else {
        EXPECT_EQ(info.size(), 3u);
    }
}

namespace {

TAVREL_DECLARE_EXCEPTION(ETestFailure, Exception);

// Throws from the innermost of several nested calls (depths 3, 2, 1, 0 when started with 3), so
// that the captured stack has some depth to report.
[[noreturn]] void RaiseDeep(int depth) {
    if (depth == 0) throw ETestFailure("disk on fire");
    RaiseDeep(depth - 1);
}

}  // namespace

TEST(CommonUtils, ExceptionReports) {
    // Without an exception the report is only its heading, and a plain standard exception adds
    // class and message but no frames.
    EXPECT_EQ(FormatExceptionReport(nullptr), "Stacktrace:\n\n");

    const std::runtime_error plain("plain failure");
    EXPECT_EQ(FormatExceptionReport(&plain),
              "Stacktrace:\n\nException class: std::runtime_error\nMessage: plain failure\n");

    try {
        RaiseDeep(3);
    } catch (const ETestFailure& e) {
        // The report needs the exception object itself, as the frames come from the stack it
        // carries. The head is compared first and cut off, so what remains is the frame list
        // alone.
        const std::string report = FormatExceptionReport(&e);
        const std::string head = "Stacktrace:\n\nException class: ETestFailure\nMessage: disk on fire\n";
        ASSERT_EQ(report.compare(0, head.size(), head), 0) << report;
        const std::string frames = report.substr(head.size());
        ASSERT_GE(e.Stack().size(), 4u) << "the stack was captured where the exception was made";
        // Line breaks stand between frames: four frames would give three.
        EXPECT_EQ(static_cast<size_t>(std::count(frames.begin(), frames.end(), '\n')), e.Stack().size() - 1)
            << "one line per frame, none after the last";
        EXPECT_NE(frames.back(), '\n');
    }
}

TEST(CommonUtils, LoadLinesFromFile) {
    TempDir dir;
    const std::string missing = dir / "sites.allow";
    // The order matters here: the first call has to find no file, and the two checks after it look
    // at what that call left behind.
    EXPECT_TRUE(LoadLinesFromFile(missing).empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(missing)) << "a missing file is created empty";
    EXPECT_EQ(std::filesystem::file_size(missing), 0u);

    // CR, LF and CR LF each end one line, and a break at the end of the file starts no further
    // line: "a\nb\n" is two lines, while "\n" is a single empty one. Blanks inside lines and empty
    // lines are kept, and a leading byte order mark is dropped.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\rb\r\n\nc", {"a", "b", "", "c"}},
        {" spaced \n\n", {" spaced ", ""}},
        {"\xEF\xBB\xBFhttps://x.example\n", {"https://x.example"}},
        {"\n", {""}},
    };
    for (const auto& [content, lines] : cases) {
        WriteFile(dir / "f", content);
        EXPECT_EQ(LoadLinesFromFile(dir / "f"), lines) << content;
    }

    WriteFile(dir / "plain", "x");
    // "plain" is a regular file, so nothing can be created beneath it: a list that can be neither
    // read nor created throws instead of counting as empty.
    EXPECT_THROW(LoadLinesFromFile(dir / "plain/under-a-file"), Exception);
    EXPECT_THROW(LoadLinesFromFile(dir.path()), Exception) << "a folder is not a list";
}

// Blanks separate like commas, but a run of them makes no empty items, while two commas in a row
// do. Inside quotes blanks belong to the item and a doubled quote stands for one.
TEST(CommonUtils, CommaTextSplitsOnCommasAndBlanksAndKeepsQuotedGroups) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {"A,B", {"A", "B"}},
        {"A, b", {"A", "b"}},
        {"  A   B  ", {"A", "B"}},
        {"\"A B\",C", {"A B", "C"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"A,,B", {"A", "", "B"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommaText(c.text), c.want) << c.text;
}

// Valid text must come back unchanged. In broken text each offending byte is replaced on its own,
// so the cut-off "\xE2\x82" becomes two replacement characters, not one. Overlong forms,
// surrogates and values past the Unicode range count as broken although their bit patterns look
// like sequences.
TEST(CommonUtils, Utf8IsCheckedAndStrayBytesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        bool valid;
        std::string out;
    } cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA8", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x96\xA8"},
        {"a\xFF"
         "b",
         false, "a" + fffd + "b"},
        {"cut \xE2\x82", false, "cut " + fffd + fffd},
        {"\xC0\xAF", false, fffd + fffd},                        // overlong "/"
        {"\xED\xA0\x80", false, fffd + fffd + fffd},             // a surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.valid, IsValidUtf8(c.in)) << c.in;
        EXPECT_EQ(c.out, ToValidUtf8(c.in)) << c.in;
    }
}
