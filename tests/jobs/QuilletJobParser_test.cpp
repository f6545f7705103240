/*
 * Exercises TQuilletJobParser from a raw byte payload to files on disk. A payload is a 32-bit
 * little-endian length, a data part of that length and a printer JSON. The constructor checks all
 * three and makes a private job folder under TEMP. GetFilePath then writes one requested file at a
 * time into that folder and returns its path. The parser's destructor removes the folder, so many
 * tests end by looking for leftovers. Packages come from MakeZip and downloads from a local HTTP
 * server, so the tests need no outside network.
 */
#include "jobs/QuilletJobParser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "core/CommonUtils.h"
#include "core/ConfigManager.h"
#include "core/Limits.h"
#include "core/Process.h"
#include "core/SessionIdentity.h"
#include "jobs/QuilletPrinterParser.h"
#include "jobs/detail/FileRaw.h"
#include "support/HttpTestServer.h"
#include "support/TestJobPayloads.h"
#include "support/TestSupport.h"

using namespace tavrel;
using namespace tavrel::test;
namespace fs = std::filesystem;

namespace {

// The default printer JSON, type 0, is the one RawDataAndHeaders expects to become a
// TDefaultPrinter. Tests that care only about the data part can leave it out.
std::string Payload(const std::string& dataPart, const std::string& printerJson = R"({"type": 0})") {
    return JobPayload(dataPart, printerJson);
}

// Builds the text of a package's metadata.json: an array with one object per file, and "[]" for an
// empty list. In these tests content type 0 marks an entry that holds the document itself, and 4
// an entry that holds a small JSON object whose url tells where to fetch it.
std::string Metadata(const std::vector<std::pair<std::string, int>>& files) {
    Json list = Json::array();
    for (const auto& [name, contentType] : files)
        list.push_back({{"file_name", name}, {"file_type", 6}, {"copies", 1}, {"file_content_type", contentType}});
    return list.dump();
}

// Members are initialised in the order they are declared, so temp must stay above tempEnv, whose
// initialiser reads temp.path(). Zip files and served documents go into work, which keeps temp
// free of everything but job folders and lets JobFolders() be compared with an empty list.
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

// Each case gives a data part and what must remain once its header is taken off. In "PCC=2Xdata"
// the digits end at X, X itself is dropped as the closing byte, and "data" is left with 2 copies.
// Tag values of the wrong kind fall back to the defaults, so copies "2" as text gives 1 and
// doc_name 5 gives an empty name, while 2.9 is cut to 2.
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
        {"tags copies with a fraction", R"(PCTAGS={"copies": 2.9}|^XA)", 2, "", "^XA"},
        {"the most copies the printing service takes", "PCC=9999|x", 9999, "", "x"},
        {"empty tags", "PCTAGS=|x", 1, "", "x"},
        {"not a package", std::string("PK\x03\x05rest", 8), 1, "", std::string("PK\x03\x05rest", 8)},
        {"short data", "PK", 1, "", "PK"},
        {"empty data", "", 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload = Payload(c.dataPart);
        // The payload has a name of its own because the stream is built from a view; a temporary
        // string would be gone before the parser reads it.
        TMemoryStream stream{std::string_view(payload)};
        std::string folder;
        {
            TQuilletJobParser parser(stream);
            EXPECT_EQ(parser.FileType(), TFileType::ftRaw);
            EXPECT_NE(dynamic_cast<TDefaultPrinter*>(&parser.PrinterInfo()), nullptr);
            ASSERT_EQ(parser.Files().size(), 1u);
            // The pointer form of dynamic_cast gives null for another type, and the ASSERT that
            // follows ends the test before the pointer is used.
            auto* raw = dynamic_cast<TJobFileRAW*>(parser.Files()[0].get());
            ASSERT_NE(raw, nullptr);
            EXPECT_EQ(raw->Copies, c.copies);
            EXPECT_EQ(raw->DocName, c.docName);
            EXPECT_EQ(raw->FileName, parser.RawFileName());
            EXPECT_EQ(raw->FileName.substr(0, 3), "raw");
            // 35 is the "raw" prefix of 3 characters plus 32 more.
            EXPECT_EQ(raw->FileName.size(), 35u);

            folder = parser.JobFolder();
            // rfind with position 0 can match only at the very start, so this is a prefix test
            // that does not search the rest of the path.
            EXPECT_EQ(folder.rfind(temp.path() + "/pfg", 0), 0u) << folder;
            struct stat st {};
            ASSERT_EQ(stat(folder.c_str(), &st), 0);
            // The mask drops the file type bits from st_mode and leaves the permissions: 0700 lets
            // the owner in and nobody else.
            EXPECT_EQ(st.st_mode & 0777, 0700u);

            // Asked twice (a second pass of the job): the same bytes again.
            for (int i = 0; i < 2; ++i) {
                // Raw data has a single file, so the name and content type passed here have no
                // effect. The result is the folder with a closing slash, not the path of the file.
                EXPECT_EQ(parser.GetFilePath("ignored", -1), folder + "/");
                EXPECT_EQ(ReadFile(folder + "/" + raw->FileName), c.raw);
            }
        }
        // This stands outside the inner block because the folder goes away with the parser, whose
        // lifetime ends at that brace.
        EXPECT_FALSE(fs::exists(folder));
    }
}

// Everything here must be refused by the constructor, before a caller could ask for a file. The
// expected texts are prefixes, since some messages end in wording that comes from the JSON
// library.
TEST_F(ParserTest, RefusedPayloadsLeaveNothingBehind) {
    const std::string indexes = "Invalid QuilletJob: The data indexes are not consistent";
    // A well-formed payload from which the "N = Size - 3" case borrows its bytes. The length field
    // takes 4 bytes, so the data part can be at most Size - 4 long; Size - 3 is the first value
    // that runs past the end.
    const std::string good = Payload("hello");
    // The brackets alone reach exactly the allowed depth. Each case using them adds one enclosing
    // object or array, which makes the nesting one level too deep.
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
        // Copies are repeated here for raw data: past the printing service's
        // own ceiling they would only fill the disk.
        {"copies above the service's limit", Payload("PCC=2000000000|x"),
         "Invalid QuilletJob: copies must be from 1 to 9999 (the most the printing service accepts), not 2000000000"},
        {"no copies", Payload("PCC=0|x"), "Invalid QuilletJob: copies must be from 1 to 9999"},
        {"tags copies past 32 bits", Payload(R"(PCTAGS={"copies": 5000000000}|x)"),
         "Invalid QuilletJob: copies must be from 1 to 9999 (the most the printing service accepts), not 5000000000"},
        {"tags copies huge", Payload(R"(PCTAGS={"copies": 1e300}|x)"),
         "Invalid QuilletJob: copies must be from 1 to 9999"},
        {"tags copies negative", Payload(R"(PCTAGS={"copies": -3}|x)"),
         "Invalid QuilletJob: copies must be from 1 to 9999 (the most the printing service accepts), not -3"},
        {"tags copies just past the limit", Payload(R"(PCTAGS={"copies": 10000}|x)"),
         "Invalid QuilletJob: copies must be from 1 to 9999"},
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
    // ADD_FAILURE records a failure without throwing, so the catch below cannot swallow it and the
    // remaining cases still run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream stream{std::string_view(c.payload)};
        try {
            TQuilletJobParser parser(stream);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            // The catch takes std::exception because the refusals are not all of one type: broken
            // tags, for instance, surface as the JSON library's own parse error.
            EXPECT_EQ(std::string(e.what()).rfind(c.messageStart, 0), 0u) << e.what();
        }
        // When a constructor throws, the destructor of that object does not run. An empty list
        // therefore shows that the constructor itself leaves no folder behind on its way out.
        EXPECT_TRUE(JobFolders().empty());
    }
}

// Covers a package's whole life: the constructor reads the metadata, and GetFilePath unpacks just
// the entry asked for. The PCC header in front of the zip must be taken off before the data is
// recognised as a package.
TEST_F(ParserTest, PackageEntriesComeOutOneByOne) {
    const std::string zip = MakeZip(work, {{"metadata.json", Metadata({{"a.txt", 0}, {"sub/b.txt", 0}})},
                                           {"a.txt", "first file"},
                                           {"sub/b.txt", std::string(300000, 'b')}});
    const std::string payload = Payload("PCC=7|" + zip, R"({"type": 1, "name": "q1"})");
    WriteFile(work / "payload.bin", payload);

    // The same package read from memory and from a file-backed stream.
    TMemoryStream memory{std::string_view(payload)};
    TFileStream file(work / "payload.bin", TFileStream::Mode::OpenRead);
    // The casts give both list elements the same type; without them the compiler could not deduce
    // one for the braced list.
    for (TStream* stream : {static_cast<TStream*>(&memory), static_cast<TStream*>(&file)}) {
        TQuilletJobParser parser(*stream);
        EXPECT_EQ(parser.FileType(), TFileType::ftZIP);
        // The zip has three entries but the job has two files: the list comes from metadata.json,
        // which is not itself a file to print.
        ASSERT_EQ(parser.Files().size(), 2u);
        EXPECT_EQ(parser.Files()[0]->FileName, "a.txt");
        // The copies header counts for raw data only.
        EXPECT_EQ(parser.Files()[0]->Copies, 1);
        const std::string folder = parser.JobFolder() + "/";
        // Nothing is unpacked by the constructor, so a large package costs no disk space until its
        // files are asked for.
        EXPECT_FALSE(fs::exists(folder + "a.txt"));

        EXPECT_EQ(parser.GetFilePath("a.txt", 0), folder);
        EXPECT_EQ(ReadFile(folder + "a.txt"), "first file");
        EXPECT_FALSE(fs::exists(folder + "sub/b.txt"));
        // A folder deleted after an earlier file is made again.
        parser.DeleteJobFolder();
        EXPECT_EQ(parser.GetFilePath("sub/b.txt", 0), folder);
        // The file needs both the deleted job folder and the "sub" folder inside it, so
        // GetFilePath has to make the two again.
        EXPECT_EQ(ReadFile(folder + "sub/b.txt"), std::string(300000, 'b'));
        // A name the package lacks is not an error here.
        EXPECT_EQ(parser.GetFilePath("absent.txt", 0), folder);
        EXPECT_FALSE(fs::exists(folder + "absent.txt"));
    }
    // Each parser ended with its pass of the loop. The folder made again after DeleteJobFolder
    // must have been removed as well.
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

// The unpacked size is a budget for the whole job, not for each file. With 1048576 bytes allowed,
// a.bin takes 614400 and b.bin would bring the total to 1228800, so b.bin is refused although it
// would fit alone. The 64 MiB of bomb.bin go past the limit by themselves.
TEST_F(ParserTest, UnpackingStaysWithinTheJobLimits) {
    TJobLimits limits;
    limits.maxUnpackedBytes = 1 << 20;
    limits.maxMetadataBytes = 1024;
    const std::string zip = MakeZip(work, {{"metadata.json", Metadata({{"a.bin", 0}, {"b.bin", 0}, {"bomb.bin", 0}})},
                                           {"a.bin", std::string(600 << 10, 'a')},
                                           {"b.bin", std::string(600 << 10, 'b')},
                                           {"bomb.bin", std::string(64 << 20, '\0')}});
    ASSERT_LT(zip.size(), 1u << 20);  // the bomb is small until unpacked
    const std::string payload = Payload(zip);
    TMemoryStream stream{std::string_view(payload)};
    TQuilletJobParser parser(stream, limits);
    const std::string folder = parser.JobFolder() + "/";
    const std::string overLimit = " goes past the job's limit of 1048576 unpacked bytes";

    parser.GetFilePath("a.bin", 0);
    // Asked again, the file replaces itself and counts once.
    parser.GetFilePath("a.bin", 0);
    // Had the second request been counted again, 1228800 bytes would have gone past the limit and
    // the call above would have thrown.
    EXPECT_EQ(fs::file_size(folder + "a.bin"), 600u << 10);
    for (const char* name : {"b.bin", "bomb.bin"}) {
        SCOPED_TRACE(name);
        try {
            parser.GetFilePath(name, 0);
            ADD_FAILURE() << "accepted";
        } catch (const EQuilletJob& e) {
            EXPECT_EQ(e.what(), "\"" + std::string(name) + "\"" + overLimit);
        }
        // The refusal must also take away whatever part of the file was already written.
        EXPECT_FALSE(fs::exists(folder + name));
    }

    // A metadata file past its own limit refuses the package at once.
    const std::string bigMetadata = Metadata({{"a.bin", 0}}) + std::string(2000, ' ');
    const std::string refused = Payload(MakeZip(work, {{"metadata.json", bigMetadata}}));
    TMemoryStream refusedStream{std::string_view(refused)};
    try {
        TQuilletJobParser p(refusedStream, limits);
        ADD_FAILURE() << "accepted";
    } catch (const EQuilletJob& e) {
        EXPECT_STREQ(e.what(), "Invalid QuilletJob: \"metadata.json\" is larger than 1024 bytes");
    }
    EXPECT_EQ(JobFolders().size(), 1u);  // only the first parser's
}

TEST_F(ParserTest, UnpackingKeepsTheFreeSpaceMargin) {
    // A file system of its own that nothing else writes to, when there is one.
    const std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : temp.path();
    // mkdtemp replaces the six X characters in place, so the string has to be writable and holds
    // the real folder name afterwards.
    std::string own = base + "/tavrel-free-XXXXXX";
    ASSERT_NE(mkdtemp(own.data()), nullptr);
    // Overrides the fixture's TEMP for this test. It has to be set before the parser is made,
    // because the constructor chooses the job folder's place.
    ScopedEnv tempHere("TEMP", own.c_str());
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(own.c_str(), &vfs), 0);
    // f_bavail counts blocks of f_frsize bytes that an ordinary user may still take. The cast
    // makes the multiplication 64 bits wide.
    const uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    TJobLimits limits;
    // The margin is whatever is free now less 1 MiB, so the 4 bytes of small.txt pass while the 64
    // MiB of large.bin would eat into it.
    limits.freeSpaceMargin = available - (1 << 20);  // about 1 MiB may still be used

    const std::string zip = MakeZip(work, {{"metadata.json", Metadata({{"small.txt", 0}, {"large.bin", 0}})},
                                           {"small.txt", "fits"},
                                           {"large.bin", std::string(64 << 20, '\0')}});
    const std::string payload = Payload(zip);
    TMemoryStream stream{std::string_view(payload)};
    {
        TQuilletJobParser parser(stream, limits);
        parser.GetFilePath("small.txt", 0);
        try {
            parser.GetFilePath("large.bin", 0);
            ADD_FAILURE() << "accepted";
        } catch (const EQuilletJob& e) {
            EXPECT_EQ(std::string(e.what()),
                      "\"large.bin\" does not fit into the free space of the job folder's file system, which keeps " +
                          std::to_string(limits.freeSpaceMargin) + " bytes free");
        }
        EXPECT_FALSE(fs::exists(parser.JobFolder() + "/large.bin"));
    }
    // The block above has ended the parser, so its job folder must be gone from here too.
    EXPECT_TRUE(fs::is_empty(own));
    fs::remove_all(own);
}

TEST_F(ParserTest, DownloadsStayWithinTheJobLimits) {
    WriteFile(work / "big.txt", std::string(4096, 'x'));
    WriteFile(work / "small.txt", "fits");
    // The server hands out the work folder under /files/, which is why big.txt and small.txt were
    // written there first.
    HttpTestServer server({"--root", work.path()});
    auto ref = [](const std::string& url) { return Json{{"url", url}}.dump(); };
    const std::string zip = MakeZip(work,
                                    {{"metadata.json", Metadata({{"big.txt", 4}, {"slow.txt", 4}, {"small.txt", 4}})},
                                     {"big.txt", ref(server.Url("/files/big.txt"))},
                                     {"slow.txt", ref(server.Url("/trickle"))},
                                     {"small.txt", ref(server.Url("/files/small.txt"))}});
    TJobLimits limits;
    limits.maxUnpackedBytes = 1024;
    limits.downloadTimeLimit = std::chrono::milliseconds(1500);
    const std::string payload = Payload(zip);
    TMemoryStream stream{std::string_view(payload)};
    TQuilletJobParser parser(stream, limits);
    const std::string folder = parser.JobFolder() + "/";

    try {
        parser.GetFilePath("big.txt", 4);
        ADD_FAILURE() << "accepted";
    } catch (const EQuilletJob& e) {
        EXPECT_STREQ(e.what(), "\"big.txt\" goes past the job's limit of 1024 unpacked bytes");
    }
    EXPECT_FALSE(fs::exists(folder + "big.txt"));

    const auto start = std::chrono::steady_clock::now();
    try {
        parser.GetFilePath("slow.txt", 4);
        ADD_FAILURE() << "accepted";
    } catch (const EQuilletJob& e) {
        EXPECT_EQ(std::string(e.what()).rfind("The file slow.txt could not be downloaded: ", 0), 0u) << e.what();
    }
    // The bound is well above the 1.5 seconds allowed, which leaves room for a slow machine while
    // still showing that the transfer was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_FALSE(fs::exists(folder + "slow.txt"));

    // Refused files took nothing from the job: a small one still fits.
    parser.GetFilePath("small.txt", 4);
    EXPECT_EQ(ReadFile(folder + "small.txt"), "fits");
}

TEST_F(ParserTest, DownloadsStopWhenNoLongerWanted) {
    HttpTestServer server;
    const std::string zip = MakeZip(work, {{"metadata.json", Metadata({{"slow.txt", 4}})},
                                           {"slow.txt", Json{{"url", server.Url("/trickle")}}.dump()}});
    const std::string payload = Payload(zip);
    TMemoryStream stream{std::string_view(payload)};
    TQuilletJobParser parser(stream);
    // The check below watches the final name, so this test relies on the download writing straight
    // to it while the transfer is still running.
    const std::string target = parser.JobFolder() + "/slow.txt";
    // The page goes away once the first bytes have arrived.
    parser.SetStopCheck([&target] { return fs::exists(target) && fs::file_size(target) > 0; });
    const auto start = std::chrono::steady_clock::now();
    try {
        parser.GetFilePath("slow.txt", 4);
        ADD_FAILURE() << "accepted";
    } catch (const EQuilletJob& e) {
        EXPECT_NE(std::string(e.what()).find("stopped"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    // The bytes that triggered the stop were in this file, so the parser has to delete it after
    // giving up.
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ParserTest, AJobFolderThatIsNotOursAloneIsRefused) {
    // The folder is made again by name when a later file needs it; whatever
    // stands under that name by then must not be adopted.
    const std::string payload = Payload(MakeZip(work,
                                                {{"metadata.json", Metadata({{"a.txt", 0}})}, {"a.txt", "data"}}));
    TempDir elsewhere;
    struct Case {
        const char* name;
        // The planting functions return void because the ASSERT macros need that. A failed ASSERT
        // leaves just the function, not the whole test.
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"a link to another folder", [&](const std::string& f) { fs::create_directory_symlink(elsewhere.path(), f); }},
        {"a folder others may enter", [](const std::string& f) { ASSERT_EQ(mkdir(f.c_str(), 0755), 0); }},
        {"a folder of another user",
         [](const std::string& f) {
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
             // Only root can give a folder away. Any other user gets a folder of their own with
             // group access instead, which has to be refused for its permissions.
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
             } else {
                 ASSERT_EQ(chmod(f.c_str(), 0750), 0);  // without root: at least not private
             }
         }},
        {"a file", [](const std::string& f) { WriteFile(f, "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream stream{std::string_view(payload)};
        TQuilletJobParser parser(stream);
        const std::string folder = parser.JobFolder();
        // The name is read first and the folder deleted afterwards, which frees that name for the
        // planted item before GetFilePath comes to make the folder again.
        parser.DeleteJobFolder();
        c.plant(folder);
        try {
            parser.GetFilePath("a.txt", 0);
            ADD_FAILURE() << "accepted";
        } catch (const EQuilletJob& e) {
            EXPECT_NE(std::string(e.what()).find("is not a private folder of this user"), std::string::npos)
                << e.what();
        }
        // For the link case this shows that nothing was written through the link into the other
        // folder.
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        // remove_all deletes a link itself and does not follow it, so elsewhere survives for the
        // cases that come after.
        fs::remove_all(folder);
    }
}

// The administrator serving a desktop user (sudo, a package's script) makes
// job folders as that user: they are the user's own, and a job prints.  Runs
// in a copy of this program, since taking the user on cannot be undone.
TEST_F(ParserTest, AsTheAdministratorForADesktopUserTheJobFolderIsThatUsersAndWorks) {
    // The variable is set only for the copy started further down. It sends that copy into this
    // branch and keeps it from starting another one.
    if (std::getenv("TAVREL_ACTING_CHILD")) {
        const std::string payload = Payload(MakeZip(work, {{"metadata.json", Metadata({{"a.txt", 0}})},
                                                           {"a.txt", "printed"}}));
        // The job folder will be made inside temp by the user taken on, so that user must own temp
        // before the switch.
        ASSERT_EQ(chown(temp.path().c_str(), 65534, 65534), 0);
        ASSERT_TRUE(ActAsSessionUserForFiles()) << "SUDO_USER=nobody taken on";
        TMemoryStream stream{std::string_view(payload)};
        TQuilletJobParser parser(stream);
        const std::string folder = parser.GetFilePath("a.txt", 0);
        EXPECT_EQ(ReadFile(folder + "/a.txt"), "printed");
        struct stat st {};
        // lstat describes the entry itself, so a link in the folder's place could not pass for it.
        ASSERT_EQ(lstat(parser.JobFolder().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        // The folder is removed while the process still acts as the user who owns it.
        parser.DeleteJobFolder();
        // The administrator's file rights again, so that the fixture's own
        // folders can go.
        static TAdministratorFiles administrator;
        // The administrator object is static so that it lives past this return; the fixture's
        // folders are removed only afterwards, and an ordinary local would already be gone by
        // then.
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
    ProcessOptions options;
    options.env = std::vector<std::string>{"TAVREL_ACTING_CHILD=1", "PATH=/usr/bin:/bin", "USER=root",
                                           "SUDO_USER=nobody", "HOME=" + work.path()};
    const ProcessResult r = RunProcess(
        WithEmulator({fs::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=ParserTest.AsTheAdministratorForADesktopUserTheJobFolderIsThatUsersAndWorks"}),
        options);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The exit code is not enough: a filter that matches nothing, or a skipped test, also ends
    // with 0 but reports no passed test.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// The constructor accepts such names in the metadata; the refusal comes when GetFilePath is asked
// for one. The third name is missing from the metadata, so the check cannot depend on being listed
// there.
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
    // The job folder lies directly in temp, so one step up from it lands here: "../escape.txt"
    // would be temp/escape.txt, and "a/../../up.txt" would be temp/up.txt.
    EXPECT_FALSE(fs::exists(temp / "escape.txt"));
    EXPECT_FALSE(fs::exists(temp / "up.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
}

// For content type 4 the entry's url is fetched and the answer takes the entry's place under the
// same name. The url in plain.txt must never be called, because its content type is 0.
TEST_F(ParserTest, DownloadReferencesAreFetched) {
    WriteFile(work / "doc.txt", "downloaded document");
    HttpTestServer server({"--root", work.path()});
    auto ref = [](const std::string& url) { return Json{{"url", url}}.dump(); };
    const std::string zip = MakeZip(work,
                                    {{"metadata.json",
                                      Metadata({{"ok.txt", 4}, {"gone.txt", 4}, {"empty.txt", 4}, {"plain.txt", 0}})},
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
    // Neither the body of the 404 answer nor the JSON reference may be left under the document's
    // name, where it could be taken for the document.
    EXPECT_FALSE(fs::exists(folder + "gone.txt"));

    // No URL: the reference stays as it is; other content types are never fetched.
    parser.GetFilePath("empty.txt", 4);
    EXPECT_EQ(ReadFile(folder + "empty.txt"), R"({"url": ""})");
    parser.GetFilePath("plain.txt", 0);
    EXPECT_EQ(ReadFile(folder + "plain.txt"), ref("http://127.0.0.1:9/never"));
}
