// Job groups built in memory: the header and metadata checks with their exact
// texts, and the job windows at the edges of the jobs part.
#include "jobs/QuilletJobGroupParser.h"

#include <gtest/gtest.h>

#include "core/Limits.h"
#include "jobs/QuilletPrinterParser.h"
#include "support/ErrorOf.h"
#include "support/TestJobPayloads.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using test::ErrorOf;
using test::Int32LE;

// C, D, the jobs part and the metadata text.
std::string Group(int32_t count, int32_t jobsLength, const std::string& jobs, const std::string& metadata) {
    return Int32LE(count) + Int32LE(jobsLength) + jobs + metadata;
}

std::string RawJob(const std::string& data) { return test::JobPayload(data, R"({"type": 0})"); }

class GroupParserTest : public ::testing::Test {
protected:
    test::TempDir temp{"tavrel-group"};
    test::ScopedEnv tempEnv{"TEMP", temp.path().c_str()};
};

TEST_F(GroupParserTest, RefusedGroups) {
    const std::string indexes = "Invalid QuilletJobGroup: The data indexes are not consistent";
    const std::string count = "Invalid QuilletJobGroup: Jobs Count does not match JSON metadata value";
    const std::string incomplete = "Invalid QuilletJobGroup: JSON metadata is not complete";
    const std::string badJson = "Invalid QuilletJobGroup: JSON data is not valid: ";
    const std::string jobs(30, 'j');
    const std::string meta = R"([{"startIndex": 0, "endIndex": 9}, {"startIndex": 10, "endIndex": 29}])";
    const std::string tooDeep = std::string(limits::kMaxJsonDepth, '[') + std::string(limits::kMaxJsonDepth, ']');
    struct Case {
        const char* what;
        std::string group;
        std::string error;  // a prefix for the JSON parser's messages
    } cases[] = {
        {"empty", "", indexes},
        {"seven bytes", std::string(7, '\0'), indexes},
        {"negative D", Group(2, -1, jobs, meta), indexes},
        // Size 40 (8 + 30 + 2): D = Size - 7 reaches past the end, D = Size - 8 leaves no metadata.
        {"D = Size - 7", Group(0, 33, jobs, "[]"), indexes},
        {"D = Size - 8", Group(0, 32, jobs, "[]"), badJson},
        {"D far past the end", Group(0, 0x7FFFFFFF, jobs, "[]"), indexes},
        {"no metadata text", Group(0, 30, jobs, ""), badJson},
        {"metadata not JSON", Group(0, 30, jobs, "[{"), badJson},
        {"metadata not an array", Group(1, 30, jobs, R"({"startIndex": 0, "endIndex": 1})"), badJson},
        {"C 1, two elements", Group(1, 30, jobs, meta), count},
        {"C 3, two elements", Group(3, 30, jobs, meta), count},
        {"no endIndex", Group(1, 30, jobs, R"([{"startIndex": 0}])"), incomplete},
        {"element not an object", Group(1, 30, jobs, "[5]"), incomplete},
        {"metadata nested past the limit", Group(1, 30, jobs, "[" + tooDeep + "]"), badJson},
    };
    for (const Case& c : cases) {
        TMemoryStream stream(c.group);
        const std::string error = ErrorOf([&] { TQuilletJobGroupParser parser(stream); });
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
    }
}

TEST_F(GroupParserTest, JobsAreWindowsOverTheGroup) {
    // Two jobs given in the other order of their positions, with a gap between them.
    const std::string first = RawJob("FIRST-JOB");
    const std::string second = RawJob("SECOND");
    const std::string jobsPart = second + "gap" + first;
    const Json meta = Json::array({{{"startIndex", second.size() + 3}, {"endIndex", jobsPart.size() - 1}},
                                   {{"startIndex", 0}, {"endIndex", second.size() - 1}}});
    const std::string bytes = Group(2, static_cast<int32_t>(jobsPart.size()), jobsPart, meta.dump());
    TMemoryStream stream(bytes);
    TQuilletJobGroupParser parser(stream);
    ASSERT_EQ(parser.Count(), 2);

    auto job0 = parser.GetJob(0);
    EXPECT_EQ(job0->Window->Start(), static_cast<int64_t>(8 + second.size() + 3));
    EXPECT_EQ(job0->Window->End(), static_cast<int64_t>(8 + jobsPart.size()));
    // No copy: the job's bytes are the group's bytes.
    ASSERT_TRUE(job0->Window->Memory().has_value());
    EXPECT_EQ(job0->Window->Memory()->data(), bytes.data() + 8 + second.size() + 3);
    const std::string folder0 = job0->Parser->JobFolder();
    const std::string path0 = job0->Parser->GetFilePath(job0->Parser->RawFileName(), -1);
    EXPECT_EQ(test::ReadFile(path0 + job0->Parser->RawFileName()), "FIRST-JOB");
    job0.reset();
    // Freeing a job deletes its folder.
    EXPECT_FALSE(std::filesystem::exists(folder0));

    auto job1 = parser.GetJob(1);
    const std::string path1 = job1->Parser->GetFilePath(job1->Parser->RawFileName(), -1);
    EXPECT_EQ(test::ReadFile(path1 + job1->Parser->RawFileName()), "SECOND");

    EXPECT_EQ(ErrorOf([&] { parser.GetJob(2); }), "QuilletJobGroup parsing error: Index overflow");
    EXPECT_EQ(ErrorOf([&] { parser.GetJob(-1); }), "QuilletJobGroup parsing error: Index overflow");
}

TEST_F(GroupParserTest, JobWindowsAtTheEdges) {
    const std::string jobs(30, 'j');
    struct Case {
        Json element;
        bool inside;  // of the 30-byte jobs part
    } cases[] = {
        {{{"startIndex", 0}, {"endIndex", 9}}, true},
        {{{"startIndex", 10}, {"endIndex", 29}}, true},  // up to the last byte of the jobs part
        {{{"startIndex", 0}, {"endIndex", "9"}}, true},  // not a number: 0, a one-byte job
        {{{"startIndex", 30}, {"endIndex", 29}}, true},  // empty, at the very end
        {{{"startIndex", 0}, {"endIndex", 30}}, false},  // one byte into the metadata
        {{{"startIndex", -1}, {"endIndex", 3}}, false},
        {{{"startIndex", 5}, {"endIndex", 3}}, false},           // ends before it starts
        {{{"startIndex", 0}, {"endIndex", 2147483647}}, false},  // end + 1 overflows 32 bits
        {{{"startIndex", 2147483647}, {"endIndex", -2147483648}}, false},
    };
    for (const Case& c : cases) {
        const std::string bytes = Group(1, 30, jobs, Json::array({c.element}).dump());
        TMemoryStream stream(bytes);
        TQuilletJobGroupParser parser(stream);
        const std::string error = ErrorOf([&] { parser.GetJob(0); });
        if (!c.inside) {
            EXPECT_EQ(error.rfind("QuilletJobGroup parsing error: job 0 (bytes ", 0), 0u) << c.element.dump() << error;
            EXPECT_NE(error.find("lies outside the jobs data of 30 bytes"), std::string::npos) << error;
            continue;
        }
        // Thirty 'j' are no print job: the window is made, then the job parser refuses it.
        EXPECT_EQ(error.rfind("Invalid QuilletJob:", 0), 0u) << c.element.dump() << error;
    }

    // A group without jobs is valid.
    const std::string empty = Group(0, 0, "", "[]");
    TMemoryStream stream(empty);
    TQuilletJobGroupParser parser(stream);
    EXPECT_EQ(parser.Count(), 0);
    EXPECT_EQ(ErrorOf([&] { parser.GetJob(0); }), "QuilletJobGroup parsing error: Index overflow");
}

}  // namespace
}  // namespace tavrel
