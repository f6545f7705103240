#include "jobs/QuilletJobParser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/CommonUtils.h"
#include "core/ConfigManager.h"
#include "core/Limits.h"
#include "jobs/FileRaw.h"
#include "jobs/QuilletPrinterParser.h"
#include "jobs/JobPayloads.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"

using namespace tavrel;
using namespace tavrel::test;
namespace fs = std::filesystem;

namespace {

std::string Payload(const std::string& dataPart, const std::string& printerJson = R"({"type": 0})") {
    return JobPayload(dataPart, printerJson);
}

std::string Metadata(const std::vector<std::pair<std::string, int>>& files) {
    Json list = Json::array();
    for (const auto& [name, contentType] : files)
        list.push_back({{"file_name", name}, {"file_type", 6}, {"copies", 1}, {"file_content_type", contentType}});
    return list.dump();
}

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override { OpenConfigAt(settings / "settings.config"); }
    // Job folders made under the test's own temporary folder.
    std::vector<std::string> JobFolders() const { return test::EntriesIn(temp); }

    TempDir temp;
    TempDir settings;
    TempDir work;
    ScopedEnv tempEnv{"TEMP", temp.path().c_str()};
};

}  // namespace

TEST_F(ParserTest, RawDataAndHeaders) {
    struct Case {
        const char* name;
        std::string dataPart;
        int32_t copies;
        std::string docName;
        std::string raw;
    } cases[] = {
        {"no header", "hello", 1, "", "hello"},
        {"copies 3", "PCC=3|ZPL", 3, "", "ZPL"},
        {"copies 1234", "PCC=1234|\x1b@", 1234, "", "\x1b@"},
        {"copies with leading zeros", "PCC=000000000002|x", 2, "", "x"},
        {"copies closed by any byte", "PCC=2Xdata", 2, "", "data"},
        {"tags", R"(PCTAGS={"copies": 2, "doc_name": "Label"}|^XA)", 2, "Label", "^XA"},
        {"tags copies as text", R"(PCTAGS={"copies": "2", "doc_name": 5}|^XA)", 1, "", "^XA"},
        {"empty tags", "PCTAGS=|x", 1, "", "x"},
        {"not a package", std::string("PK\x03\x05rest", 8), 1, "", std::string("PK\x03\x05rest", 8)},
        {"short data", "PK", 1, "", "PK"},
        {"empty data", "", 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload = Payload(c.dataPart);
        TMemoryStream stream{std::string_view(payload)};
        std::string folder;
        {
            TQuilletJobParser parser(stream);
            EXPECT_EQ(parser.FileType(), TFileType::ftRaw);
            EXPECT_NE(dynamic_cast<TDefaultPrinter*>(&parser.PrinterInfo()), nullptr);
            ASSERT_EQ(parser.Files().size(), 1u);
            auto* raw = dynamic_cast<TJobFileRAW*>(parser.Files()[0].get());
            ASSERT_NE(raw, nullptr);
            EXPECT_EQ(raw->Copies, c.copies);
            EXPECT_EQ(raw->DocName, c.docName);
            EXPECT_EQ(raw->FileName, parser.RawFileName());
            EXPECT_EQ(raw->FileName.substr(0, 3), "raw");
            EXPECT_EQ(raw->FileName.size(), 35u);

            folder = parser.JobFolder();
            EXPECT_EQ(folder.rfind(temp.path() + "/pfg", 0), 0u) << folder;
            struct stat st {};
            ASSERT_EQ(stat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);

            // Asked twice (a second pass of the job): the same bytes again.
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(parser.GetFilePath("ignored", -1), folder + "/");
                EXPECT_EQ(ReadFile(folder + "/" + raw->FileName), c.raw);
            }
        }
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(ParserTest, RefusedPayloadsLeaveNothingBehind) {
    const std::string indexes = "Invalid QuilletJob: The data indexes are not consistent";
    const std::string good = Payload("hello");
    const std::string tooDeep = std::string(limits::kMaxJsonDepth, '[') + std::string(limits::kMaxJsonDepth, ']');
    struct Case {
        const char* name;
        std::string payload;
        std::string messageStart;
    } cases[] = {
        {"N = -1", Int32LE(-1) + "hello{}", indexes},
        {"N = Size - 3", Int32LE(static_cast<int32_t>(good.size() - 3)) + good.substr(4), indexes},
        {"shorter than N", std::string("\x05\0\0", 3), indexes},
        {"N = Size - 4: no printer JSON", Int32LE(5) + "hello", "Invalid QuilletJob: JSON data is invalid: "},
        {"printer JSON broken", Payload("x", "{\"type\": "), "Invalid QuilletJob: JSON data is invalid: "},
        {"printer JSON not UTF-8", Payload("x", "{\"type\": 0, \"n\": \"\xff\"}"),
         "Invalid QuilletJob: JSON data is invalid: "},
        {"printer JSON not an object", Payload("x", "[0]"), "Invalid QuilletJob: JSON data is invalid: "},
        {"no type", Payload("x", R"({"name": "q"})"), "QuilletJob parsing error: Invalid printer type"},
        {"type 9", Payload("x", R"({"type": 9})"), "QuilletJob parsing error: Invalid printer type"},
        {"copies without digits", Payload("PCC=|x"), "'' is not a valid integer value"},
        {"copies too large", Payload("PCC=99999999999|x"), "'99999999999' is not a valid integer value"},
        // The scan must stop at the data part, not run into the printer JSON.
        {"copies header not closed", Payload("PCC=12"), "Invalid QuilletJob: The copies header"},
        {"tags header not closed", Payload(R"(PCTAGS={"copies": 2})"), "Invalid QuilletJob: The tags header"},
        {"tags not an object", Payload("PCTAGS=[2]|x"), "Invalid QuilletJob: The tags header is not a JSON object"},
        {"tags not JSON", Payload("PCTAGS={copies}|x"), "[json.exception.parse_error"},
        {"corrupt package", Payload(std::string("PK\x03\x04garbage", 11)),
         "Invalid QuilletJob: The PrintFileGroup is corrupt: "},
        // JSON nested past the limit is refused as JSON that does not parse.
        {"printer JSON nested too deeply", Payload("x", R"({"type": 0, "n": )" + tooDeep + "}"),
         "Invalid QuilletJob: JSON data is invalid: "},
        {"tags nested too deeply", Payload("PCTAGS={\"a\":" + tooDeep + "}|x"), "[json.exception.parse_error"},
        {"metadata.json nested too deeply", Payload(MakeZip(work, {{"metadata.json", "[" + tooDeep + "]"}})),
         "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream stream{std::string_view(c.payload)};
        try {
            TQuilletJobParser parser(stream);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.messageStart, 0), 0u) << e.what();
        }
        EXPECT_TRUE(JobFolders().empty());
    }
}

TEST_F(ParserTest, PackageEntriesComeOutOneByOne) {
    const std::string zip = MakeZip(work, {{"metadata.json", Metadata({{"a.txt", 0}, {"sub/b.txt", 0}})},
                                           {"a.txt", "first file"},
                                           {"sub/b.txt", std::string(300000, 'b')}});
    const std::string payload = Payload("PCC=7|" + zip, R"({"type": 1, "name": "q1"})");
    WriteFile(work / "payload.bin", payload);

    // The same package read from memory and from a file-backed stream.
    TMemoryStream memory{std::string_view(payload)};
    TFileStream file(work / "payload.bin", TFileStream::Mode::OpenRead);
    for (TStream* stream : {static_cast<TStream*>(&memory), static_cast<TStream*>(&file)}) {
        TQuilletJobParser parser(*stream);
        EXPECT_EQ(parser.FileType(), TFileType::ftZIP);
        ASSERT_EQ(parser.Files().size(), 2u);
        EXPECT_EQ(parser.Files()[0]->FileName, "a.txt");
        // The copies header counts for raw data only.
        EXPECT_EQ(parser.Files()[0]->Copies, 1);
        const std::string folder = parser.JobFolder() + "/";
        EXPECT_FALSE(fs::exists(folder + "a.txt"));

        EXPECT_EQ(parser.GetFilePath("a.txt", 0), folder);
        EXPECT_EQ(ReadFile(folder + "a.txt"), "first file");
        EXPECT_FALSE(fs::exists(folder + "sub/b.txt"));
        // A folder deleted after an earlier file is made again.
        parser.DeleteJobFolder();
        EXPECT_EQ(parser.GetFilePath("sub/b.txt", 0), folder);
        EXPECT_EQ(ReadFile(folder + "sub/b.txt"), std::string(300000, 'b'));
        // A name the package lacks is not an error here.
        EXPECT_EQ(parser.GetFilePath("absent.txt", 0), folder);
        EXPECT_FALSE(fs::exists(folder + "absent.txt"));
    }
    EXPECT_TRUE(JobFolders().empty());
}

TEST_F(ParserTest, PackageWithoutMetadataIsRefused) {
    const std::string zip = MakeZip(work, {{"a.txt", "x"}});
    const std::string payload = Payload(zip);
    TMemoryStream stream{std::string_view(payload)};
    try {
        TQuilletJobParser parser(stream);
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid QuilletJob: Invalid ZIP file");
    }
    EXPECT_TRUE(JobFolders().empty());

    // The factory's own message for a metadata file it refuses.
    const std::string bad = Payload(MakeZip(work, {{"metadata.json", R"({"file_name": "a"})"}}));
    TMemoryStream badStream{std::string_view(bad)};
    EXPECT_THROW(TQuilletJobParser parser(badStream), EJobFile);
    EXPECT_TRUE(JobFolders().empty());
}

TEST_F(ParserTest, NamesLeadingOutOfTheJobFolderAreRefused) {
    const std::string zip = MakeZip(work, {{"metadata.json", Metadata({{"../escape.txt", 0}, {"/abs.txt", 0}})},
                                           {"../escape.txt", "evil"},
                                           {"/abs.txt", "evil"},
                                           {"a/../../up.txt", "evil"}});
    const std::string payload = Payload(zip);
    TMemoryStream stream{std::string_view(payload)};
    TQuilletJobParser parser(stream);
    for (const char* name : {"../escape.txt", "/abs.txt", "a/../../up.txt"}) {
        EXPECT_ANY_THROW(parser.GetFilePath(name, 0)) << name;
    }
    EXPECT_FALSE(fs::exists(temp / "escape.txt"));
    EXPECT_FALSE(fs::exists(temp / "up.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
}

TEST_F(ParserTest, DownloadReferencesAreFetched) {
    WriteFile(work / "doc.txt", "downloaded document");
    HttpTestServer server({"--root", work.path()});
    auto ref = [](const std::string& url) { return Json{{"url", url}}.dump(); };
    const std::string zip =
        MakeZip(work, {{"metadata.json", Metadata({{"ok.txt", 4}, {"gone.txt", 4}, {"empty.txt", 4}, {"plain.txt", 0}})},
                       {"ok.txt", ref(server.Url("/files/doc.txt"))},
                       {"gone.txt", ref(server.Url("/files/none.txt"))},
                       {"empty.txt", R"({"url": ""})"},
                       {"plain.txt", ref("http://127.0.0.1:9/never")}});
    const std::string payload = Payload(zip);
    TMemoryStream stream{std::string_view(payload)};
    TQuilletJobParser parser(stream);
    const std::string folder = parser.JobFolder() + "/";

    parser.GetFilePath("ok.txt", 4);
    EXPECT_EQ(ReadFile(folder + "ok.txt"), "downloaded document");

    try {
        parser.GetFilePath("gone.txt", 4);
        ADD_FAILURE() << "a 404 answer was accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "The file gone.txt could not be downloaded: HTTP status 404");
    }
    EXPECT_FALSE(fs::exists(folder + "gone.txt"));

    // No URL: the reference stays as it is; other content types are never fetched.
    parser.GetFilePath("empty.txt", 4);
    EXPECT_EQ(ReadFile(folder + "empty.txt"), R"({"url": ""})");
    parser.GetFilePath("plain.txt", 0);
    EXPECT_EQ(ReadFile(folder + "plain.txt"), ref("http://127.0.0.1:9/never"));
}
