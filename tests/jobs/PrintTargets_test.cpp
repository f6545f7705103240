// The printer targets and the raw, generic and office files, printed on the
// private cupsd of tests/fixtures/cups: what reaches its capture backend, the
// job options and titles it records, and the errors a page would see.
#include <gtest/gtest.h>
#include <zip.h>

#include <cups/cups.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/MainThread.h"
#include "core/Process.h"
#include "jobs/QuilletPrinterParser.h"
#include "jobs/detail/FileGeneric.h"
#include "jobs/detail/FileOffice.h"
#include "jobs/detail/FileRaw.h"
#include "printing/OSPrinters.h"
#include "support/ErrorOf.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// A variable that is unset and one that is set but empty both come back as "", so callers need a
// single emptiness check and no string is ever built from a null pointer.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

using test::ErrorOf;

// The job's delivered bytes, once the capture backend has written them.
std::string CapturedJob(int32_t jobId, const char* suffix = ".prn") {
    // The wait is on the .prn file whatever the suffix, so a request for the .options file also
    // waits for the job's data to be there.
    const std::string path = Env("TAVREL_CUPS_CAPTURE_DIR") + "/job-" + std::to_string(jobId) + ".prn";
    // The function returns a value, so a fatal ASSERT cannot be used in it. A timeout is recorded
    // as a failure and the caller goes on with an empty string.
    if (auto there = test::WaitUntil([&] { return std::filesystem::exists(path); }, 60s); !there) {
        ADD_FAILURE() << "job " << jobId << " never reached the capture backend: " << there.message();
        return {};
    }
    return test::ReadFile(Env("TAVREL_CUPS_CAPTURE_DIR") + "/job-" + std::to_string(jobId) + suffix);
}

std::string CapturedOptions(int32_t jobId) {
    CapturedJob(jobId);
    return CapturedJob(jobId, ".options");
}

// One attribute of a job as the printing service keeps it (text or integer).
std::string JobAttribute(int32_t jobId, const char* attribute) {
    // cupsDoRequest frees the request it is given, so only the response is deleted below. The job
    // is named by its URI, while the connection is the client library's default one.
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    std::string value;
    // IPP_TAG_ZERO matches the attribute whatever its value type. A failed request and an absent
    // attribute both give "", so a test that needs a value must compare against it and not just
    // read it.
    if (ipp_attribute_t* attr = response ? ippFindAttribute(response, attribute, IPP_TAG_ZERO) : nullptr) {
        // Only the first value is read. A type that is neither a plain integer nor text, such as
        // an enum, makes ippGetString return null and leaves the result empty.
        if (ippGetValueTag(attr) == IPP_TAG_INTEGER)
            value = std::to_string(ippGetInteger(attr, 0));
        else if (const char* text = ippGetString(attr, 0, nullptr))
            value = text;
    }
    // The value has been copied into a std::string by now, so freeing the response does not
    // invalidate it. ippDelete accepts null, which covers a failed request.
    ippDelete(response);
    return value;
}

std::string JobName(int32_t jobId) { return JobAttribute(jobId, "job-name"); }

// Shared ground for the printing tests. RawInfo or a test body builds the file's info, PrintWith
// sends it to a target, and the info's callback appends the new job id to jobs, which the test
// then uses to ask the service or the capture folder. The callbacks hold a pointer to the fixture,
// so an info must not print after the fixture is gone.
class PrintTargets : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing cups fixture
        // shows up as this one message and not as a string of printing errors.
        ASSERT_FALSE(Env("CUPS_SERVER").empty() || Env("TAVREL_CUPS_CAPTURE_QUEUE").empty())
            << "the cups fixture is not running (tests/fixtures/cups/up.sh)";
        capture = Env("TAVREL_CUPS_CAPTURE_QUEUE");
        nullQueue = Env("TAVREL_CUPS_NULL_QUEUE");
    }

    // A raw file in the job folder, as the job parser would have put it.
    std::unique_ptr<TJobFileRAW> RawInfo(const std::string& data, int32_t copies = 1) {
        auto info = std::make_unique<TJobFileRAW>();
        // The trailing slash is part of the folder here, while the generic and office tests below
        // set the folder without one.
        info->Folder = dir.path() + "/";
        info->FileName = "raw0123456789ABCDEF0123456789ABCDEF";
        info->Copies = copies;
        info->OnJobCreated = [this](int32_t id) { jobs.push_back(id); };
        test::WriteFile(dir / info->FileName, data);
        return info;
    }

    // Prints like the print-job handler: a fresh printer per file, raw mode
    // for raw data, the target's copies from the info.
    void PrintWith(TQuilletPrinterParser& target, TJobFileInfo& info) {
        TCUPSPrinter printer;
        // Raw mode follows from the kind of file: an info that repeats its copies itself is
        // printed raw, and the others are not.
        printer.SetRawMode(info.RepeatsCopies());
        target.Copies = info.Copies;
        // The target gets a plain pointer and the fixture keeps ownership. It is null in tests of
        // the base fixture, which sets no dialog printer.
        target.DialogPrinter = dialogPrinter.get();
        target.Print(info, printer);
    }

    void PrintWith(const Json& printerJson, TJobFileInfo& info) {
        auto target = ParsePrinter(printerJson);
        PrintWith(*target, info);
        // The name is read after printing because the target settles it on the way: a request for
        // "default" ends with the real queue's name. If Print throws, this line is skipped and
        // printedOn keeps its earlier value.
        printedOn = target->Name;
    }

    test::TempDir dir{"tavrel-pfg"};
    std::string capture;
    std::string nullQueue;
    // Ids in the order the callbacks fired. A size of one shows a single report, and tests check
    // separately that the id is positive.
    std::vector<int32_t> jobs;
    std::string printedOn;
    std::unique_ptr<TDialogPrinter> dialogPrinter;  // the user-chosen target's
};

TEST_F(PrintTargets, RawCopiesArriveExactlyThatManyTimes) {
    // The hex escape ends at the @, which is no hex digit, so the data is 12 bytes starting with
    // ESC. Three copies must arrive as 36 bytes with nothing between them.
    auto info = RawInfo("\x1b@LINE ONE\r\n", 3);
    PrintWith(Json{{"type", 1}, {"name", capture}}, *info);
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_GT(jobs[0], 0);
    EXPECT_EQ(CapturedJob(jobs[0]), "\x1b@LINE ONE\r\n\x1b@LINE ONE\r\n\x1b@LINE ONE\r\n");
    // The service itself makes no further copies.
    const std::string copies = JobAttribute(jobs[0], "copies");
    // The service may leave the attribute out, which reads as "". Any number above one would
    // multiply copies that are already in the data.
    EXPECT_TRUE(copies.empty() || copies == "1") << copies;
    EXPECT_EQ(printedOn, capture);
}

// Many copies of a large raw file go out through the spool file: the
// process never holds the copies (or even the whole file) in memory.
TEST_F(PrintTargets, LargeRawCopiesDoNotGrowTheProcess) {
    // 8 << 20 is 8,388,608 bytes, so ten copies come to 80 MiB.
    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
    auto info = RawInfo(data, 10);
    // clear() alone keeps the capacity. shrink_to_fit asks for the 8 MiB to be given back, so that
    // the test's own buffer does not sit beside whatever printing allocates.
    data.clear();
    data.shrink_to_fit();
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    PrintWith(Json{{"type", 1}, {"name", nullQueue}}, *info);
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_GT(jobs[0], 0);
    // 80 MB went out; the peak may grow by a few blocks, not by the copies.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 24 * 1024) << "KiB of peak memory added";
}

TEST_F(PrintTargets, EmptyRawFileIsTheLowerLayersError) {
    auto info = RawInfo("");
    const std::string error = ErrorOf([&] { PrintWith(Json{{"type", 1}, {"name", capture}}, *info); });
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message is left unchecked.
    EXPECT_EQ(error.rfind("Unable to write to \"", 0), 0u) << error;
    EXPECT_TRUE(jobs.empty());
}

TEST_F(PrintTargets, DefaultNameAndUnknownNames) {
    struct Case {
        Json printer;
        std::string printedOn;  // empty: the error below
        std::string error;
    };
    // The name "default" is matched with its exact case: "Default" is looked up as a queue and
    // refused. With use_default an unknown name falls back to the same queue that type 0 prints
    // on.
    const Case cases[] = {
        {{{"type", 1}, {"name", "default"}}, nullQueue, ""},
        {{{"type", 0}}, nullQueue, ""},
        {{{"type", 1}, {"name", "Default"}}, "", "Printer \"Default\" doesn't exist."},
        {{{"type", 1}, {"name", "no-such-queue"}}, "", "Printer \"no-such-queue\" doesn't exist."},
        {{{"type", 1}, {"name", "no-such-queue"}, {"use_default", true}}, nullQueue, ""},
    };
    for (const Case& c : cases) {
        auto info = RawInfo("data");
        // All cases share one fixture, so the ids and the name left by the previous case must go
        // before the next is judged.
        jobs.clear();
        printedOn.clear();
        const std::string error = ErrorOf([&] { PrintWith(c.printer, *info); });
        if (c.printedOn.empty()) {
            EXPECT_EQ(error, c.error) << c.printer.dump();
            EXPECT_TRUE(jobs.empty());
        } else {
            EXPECT_EQ(error, "(no error)") << c.printer.dump();
            EXPECT_EQ(printedOn, c.printedOn) << c.printer.dump();
            EXPECT_EQ(jobs.size(), 1u);
        }
    }
}

TEST_F(PrintTargets, PaperAndTrayIndexesOutOfRange) {
    // The counts in the expected messages are asked from the queue itself, so the test does not
    // depend on how many papers and trays its PPD offers.
    TCUPSPrinter probe;
    probe.SetPrinter(capture);
    const size_t papers = probe.PaperSize().GetPaperNames().size();
    const size_t bins = probe.GetBins().size();

    struct Case {
        Json printer;
        std::string error;
    };
    // An index past the end is an error that states the supported count, but with use_default the
    // same paper index 9 is let through.
    const Case cases[] = {
        {{{"type", 1}, {"name", capture}, {"paper_index", 9}},
         "Paper index 9 is out of range (supported papers count: " + std::to_string(papers) + ")"},
        {{{"type", 1}, {"name", capture}, {"tray_index", 7}},
         "Tray index 7 is out of range (supported bins count: " + std::to_string(bins) + ")"},
        {{{"type", 1}, {"name", capture}, {"paper_index", 9}, {"use_default", true}}, "(no error)"},
        {{{"type", 1}, {"name", capture}, {"paper_index", 1}, {"tray_index", 1}}, "(no error)"},
    };
    for (const Case& c : cases) {
        auto info = RawInfo("data");
        EXPECT_EQ(ErrorOf([&] { PrintWith(c.printer, *info); }), c.error) << c.printer.dump();
    }
}

TEST_F(PrintTargets, JobOptionsReachTheService) {
    struct Case {
        Json printer;
        std::vector<std::string> options;
    };
    // Custom sizes reach the service in points: 100 mm / 25.4 * 72 = 283.46 and 150 mm / 25.4 * 72
    // = 425.20. Names the user sees are turned into the PPD's own choices, as "Tray 2" becomes
    // Tray2 and "Glossy Photo" becomes Glossy.
    const Case cases[] = {
        {{{"type", 1}, {"name", capture}, {"paper", "Custom.100x150mm"}},
         {"PageSize=Custom.283.46x425.20", "media=Custom.283.46x425.20"}},
        {{{"type", 1}, {"name", capture}, {"duplex", -1}}, {"Duplex=None"}},
        {{{"type", 1},
          {"name", capture},
          {"duplex", 2},
          {"paper", "A5"},
          {"tray", "Tray 2"},
          {"media_type", "Glossy Photo"}},
         {"Duplex=DuplexNoTumble", "PageSize=A5", "InputSlot=Tray2", "MediaType=Glossy"}},
        {{{"type", 1}, {"name", capture}, {"paper_index", 2}, {"tray_index", 2}}, {"PageSize=A5", "InputSlot=Manual"}},
    };
    for (const Case& c : cases) {
        auto info = RawInfo("data");
        jobs.clear();
        PrintWith(c.printer, *info);
        ASSERT_EQ(jobs.size(), 1u);
        // The added space lets the first option match as well, since each search below includes
        // the space before the option. Without that space a search could also hit the tail of a
        // longer option name.
        const std::string options = " " + CapturedOptions(jobs[0]);
        for (const std::string& option : c.options)
            EXPECT_NE(options.find(" " + option), std::string::npos) << option << " not in" << options;
    }

    // The custom size stays with the file's info, in inches.
    auto info = RawInfo("data");
    PrintWith(Json{{"type", 1}, {"name", capture}, {"paper", "Custom.100x150mm"}}, *info);
    ASSERT_TRUE(info->CustomPaperSize);
    // 100 / 25.4 = 3.937 and 150 / 25.4 = 5.9055, which is within the tolerance of 5.906.
    EXPECT_NEAR(info->CustomPaperSize->Width(), 3.937, 0.001);
    EXPECT_NEAR(info->CustomPaperSize->Height(), 5.906, 0.001);
}

TEST_F(PrintTargets, TitlesOfTheDefaultAndInstalledTargets) {
    auto info = RawInfo("data");
    info->DocName = "Quarterly report";
    // The same info is printed twice and only the target differs. The default target titles the
    // job with the file name even though DocName is set, and the installed one uses DocName.
    PrintWith(Json{{"type", 0}}, *info);
    PrintWith(Json{{"type", 1}, {"name", capture}}, *info);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(JobName(jobs[0]), info->FileName);
    EXPECT_EQ(JobName(jobs[1]), "Quarterly report");
}

TEST_F(PrintTargets, ParsingRefusals) {
    struct Case {
        Json printer;
        std::string error;
    };
    const std::string badType = "QuilletJob parsing error: Invalid printer type";
    // A missing, unknown or wrongly typed "type" gives one and the same message. Errors in
    // page_trays carry the index of the offending element: in the two-element case the first is
    // valid, so the message names [1].
    const Case cases[] = {
        {{{"name", "x"}}, badType},
        {{{"type", 7}}, badType},
        {{{"type", -1}}, badType},
        {{{"type", "1"}}, badType},
        {{{"type", 1}, {"duplex", 4}}, "Invalid values"},
        {{{"type", 1}, {"page_trays", {{{"page", 0}}}}},
         "page_trays[0]: \"page\" must be a positive integer (1-based)"},
        {{{"type", 1}, {"page_trays", {{{"page", 2}}, {{"tray_index", 1}}}}},
         "page_trays[1]: \"page\" must be a positive integer (1-based)"},
        {{{"type", 1}, {"page_trays", {3}}}, "page_trays[0] must be a JSON object"},
        {{{"type", 2}}, "ParallelPrinter: Port Name is required"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { ParsePrinter(c.printer); }), c.error) << c.printer.dump();

    // Unlike "type", these optional fields do not refuse a wrong JSON type but fall back: the
    // number 5 as name gives "", the text "2" as paper_index gives -1 and "yes" as use_default
    // gives false. Duplex 3 is still accepted, while 4 is refused above.
    auto installed = ParsePrinter(Json::parse(R"({"type": 1, "name": 5, "duplex": 3, "paper_index": "2",
        "page_trays": [{"page": 2, "tray_index": 1, "tray_name": "Tray 2"}], "use_default": "yes"})"));
    // The cast to a reference throws if the parser built another class. The installed pointer
    // keeps ownership, so it must outlive target.
    auto& target = dynamic_cast<TInstalledPrinter&>(*installed);
    EXPECT_EQ(target.RequestedName, "");  // a number is not a name
    EXPECT_EQ(target.Duplex, 3);
    EXPECT_EQ(target.PaperIndex, -1);
    EXPECT_FALSE(target.UseDefaultIfNotExist);
    ASSERT_EQ(target.PageTrays.size(), 1u);
    EXPECT_EQ(target.PageTrays[0].TrayName, "Tray 2");

    // A parallel port parses and refuses every file.
    auto parallel = ParsePrinter(Json{{"type", 2}, {"port", "LPT1"}});
    auto info = RawInfo("data");
    // The overload that takes a target is used because the other one would destroy it when Print
    // throws, and its name is checked afterwards.
    EXPECT_EQ(ErrorOf([&] { PrintWith(*parallel, *info); }).rfind("Direct printing to LPT port is not supported.", 0),
              0u);
    EXPECT_EQ(parallel->Name, "LPT1");
}

// ------------------------------------------------------------------ lpr files

TEST_F(PrintTargets, GenericFileGoesThroughLprAndIsFound) {
    TJobFileGenericInfo info;
    info.Folder = dir.path();
    // A quote, a dollar sign, spaces and a semicolon would be split or expanded by a shell. The
    // job name check below shows that the path arrives unchanged.
    info.FileName = "we\"ird $name; two words.txt";
    info.Copies = 2;
    info.OnJobCreated = [this](int32_t id) { jobs.push_back(id); };
    test::WriteFile(dir / info.FileName, "plain text for the printing service\n");

    PrintWith(Json{{"type", 1}, {"name", capture}}, info);
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_GT(jobs[0], 0) << "the lpr job was not found";
    EXPECT_EQ(JobName(jobs[0]), dir / info.FileName);
    EXPECT_FALSE(CapturedJob(jobs[0]).empty());
    // Here the service makes the copies, unlike raw files, whose copies are repeated in the data.
    EXPECT_EQ(JobAttribute(jobs[0], "copies"), "2");
}

TEST_F(PrintTargets, LprRefusalIsAFailure) {
    // The process id keeps the queue names of test runs going on at the same time apart.
    const std::string queue = "tavrel-refusing-" + std::to_string(getpid());
    auto run = [](std::vector<std::string> argv) {
        ProcessOptions o;
        o.searchPath = true;
        return RunProcess(argv, o).exitCode;
    };
    // After -p, the -E option enables the queue and makes it accept jobs; placed before it, the
    // same letter would ask for encryption.
    ASSERT_EQ(run({"lpadmin", "-h", Env("CUPS_SERVER"), "-p", queue, "-E", "-v", "file:///dev/null", "-P",
                   Env("TAVREL_CUPS_PPD")}),
              0);
    // The queue still exists, so the printer lookup succeeds and the refusal comes from lpr
    // itself.
    ASSERT_EQ(run({"cupsreject", "-h", Env("CUPS_SERVER"), queue}), 0);

    TJobFileGenericInfo info;
    info.Folder = dir.path();
    info.FileName = "a.txt";
    info.OnJobCreated = [this](int32_t id) { jobs.push_back(id); };
    test::WriteFile(dir / "a.txt", "text\n");
    const std::string error = ErrorOf([&] { PrintWith(Json{{"type", 1}, {"name", queue}}, info); });
    EXPECT_NE(error.find("lpr failed with exit status"), std::string::npos) << error;
    EXPECT_TRUE(jobs.empty());
    run({"lpadmin", "-h", Env("CUPS_SERVER"), "-x", queue});
}

// ------------------------------------------------------------- office files

// A minimal OpenDocument text with one paragraph.
void WriteOdt(const std::string& path, const std::string& paragraph) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    auto add = [&](const char* name, const std::string& text, bool store) {
        // libzip reads the buffer only when the archive is closed, after text may be gone. The
        // copy comes from malloc because the last argument of zip_source_buffer hands it to
        // libzip, which releases it with free.
        char* copy = static_cast<char*>(std::malloc(text.size()));
        std::memcpy(copy, text.data(), text.size());
        zip_source_t* src = zip_source_buffer(z, copy, text.size(), 1);
        zip_int64_t index = zip_file_add(z, name, src, ZIP_FL_OVERWRITE);
        if (store) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    };
    // OpenDocument wants the mimetype entry first in the archive and uncompressed, so that the
    // type can be read at a fixed place. Keep this call ahead of the others.
    add("mimetype", "application/vnd.oasis.opendocument.text", true);
    add("META-INF/manifest.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?>
<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">
<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>
<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>
</manifest:manifest>)",
        false);
    // The paragraph is put into the XML as it is, so it must not contain characters such as & or
    // <.
    add("content.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">
<office:body><office:text><text:p>)" +
            paragraph + R"(</text:p></office:text></office:body></office:document-content>)",
        false);
    // The archive is written here, so errors in reading the sources or writing the file surface at
    // this call.
    ASSERT_EQ(zip_close(z), 0);
}

TEST_F(PrintTargets, OfficeDocumentConvertsAndPrintsOnce) {
    TJobFileDocumentGenericInfo info;
    info.Folder = dir.path();
    // With two dots in the name, the expected letter.draft.pdf shows that only the last extension
    // is replaced.
    info.FileName = "letter.draft.odt";
    info.OnJobCreated = [this](int32_t id) { jobs.push_back(id); };
    WriteOdt(dir / info.FileName, "Hello from the office document test");
    test::TempDir tmp("tavrel-lo-tmp");
    // Temporary files go to a folder of the test's own, so anything left behind can be seen at the
    // end. tmpdir is declared after tmp and is therefore destroyed before it.
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());

    PrintWith(Json{{"type", 1}, {"name", capture}}, info);
    // One report: the PDF's job; the document's own path is not looked up.
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_GT(jobs[0], 0);
    EXPECT_EQ(JobName(jobs[0]), dir / "letter.draft.pdf");
    EXPECT_TRUE(std::filesystem::exists(dir / "letter.draft.pdf"));
    EXPECT_FALSE(CapturedJob(jobs[0]).empty());
    // The private profile folder is gone again.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(PrintTargets, ConversionFailures) {
    const std::string required = "LibreOffice software is required for printing this kind of document.";
    TJobFileDocumentGenericInfo info;
    info.Folder = dir.path();
    info.FileName = "a.odt";
    info.OnJobCreated = [this](int32_t id) { jobs.push_back(id); };
    test::WriteFile(dir / "a.odt", "not really a document");

    // A converter that is missing, one that fails, one that ends well without a PDF.
    for (const char* program : {"/nonexistent/libreoffice", "false", "true"}) {
        SetLibreOfficeProgram(program);
        EXPECT_EQ(ErrorOf([&] { PrintWith(Json{{"type", 1}, {"name", capture}}, info); }), required) << program;
    }
    // The program is set outside the fixture and would otherwise stay changed for later tests.
    SetLibreOfficeProgram("libreoffice");
    EXPECT_TRUE(jobs.empty());
}

TEST_F(PrintTargets, HungConversionIsStoppedWithItsHelpers) {
    // A converter that hands its work to a helper and then hangs, as
    // LibreOffice's launcher and office process can.
    const std::string helperPid = dir / "helper.pid";
    const std::string program = dir / "hung-office";
    // The shell starts the sleep in the background, records its process id and waits for it. Both
    // would run for 300 seconds, so an earlier end can only come from being stopped.
    test::WriteFile(program, "#!/bin/sh\nsleep 300 &\necho $! > '" + helperPid + "'\nwait\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    TJobFileDocumentGenericInfo info;
    info.Folder = dir.path();
    info.FileName = "a.odt";
    info.OnJobCreated = [this](int32_t id) { jobs.push_back(id); };
    test::WriteFile(dir / "a.odt", "a document");
    SetLibreOfficeProgram(program);
    SetOfficeConversionTimeLimit(std::chrono::seconds(1));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] {
                  PrintWith(Json{{"type", 1}, {"name", capture}}, info);
              }),
              "LibreOffice did not finish converting \"a.odt\" within its time limit of 1 s; the conversion was "
              "stopped");
    // Ten seconds leaves room for a slow machine after the limit of one, yet stays far below the
    // helper's 300.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The helper went with the launcher: nothing of the conversion runs on.
    const std::string pid = test::ReadFile(helperPid);
    // std::stoi throws on an empty string, so this check must come first. The newline that echo
    // adds does no harm, since parsing stops at it.
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(test::ProcessEnded(std::stoi(pid), std::chrono::seconds(5))) << pid;

    // A page that has gone stops the conversion at once, whatever the limit.
    SetOfficeConversionTimeLimit(std::chrono::minutes(5));
    info.ShouldStop = [] { return true; };
    EXPECT_EQ(ErrorOf([&] { PrintWith(Json{{"type", 1}, {"name", capture}}, info); }), kJobStoppedText);

    SetLibreOfficeProgram("libreoffice");
    EXPECT_TRUE(jobs.empty());
}

// ------------------------------------------------------- user-chosen printer

// A dialog the test scripts: it picks the given printer or is cancelled.
class TScriptedDialog {
public:
    std::string choose;  // empty: cancel
    std::atomic<int> shown{0};
    // Starts true and is only ever cleared, so one call from a wrong thread is remembered.
    std::atomic<bool> onMainThread{true};
    bool Show(TPrinter& printer, int copies) {
        ++shown;
        if (!mainthread::IsMainThread()) onMainThread = false;
        // Recorded before the cancel branch, so that a cancelled dialog also shows which copy
        // count it was offered.
        presetCopies = copies;
        if (choose.empty()) return false;
        printer.SetPrinter(choose);
        printer.SetCopies(copies);
        return true;
    }
    int presetCopies = 0;
};

class UserChosenPrinter : public PrintTargets {
protected:
    void SetUp() override {
        PrintTargets::SetUp();
        // The thread must be registered before anything asks for the main thread, and
        // InitOSPrinters must run before Printer.get() is passed on. The lambda holds its own
        // share of the dialog, so the callback stays valid as long as the dialog printer does.
        mainthread::Reset();
        mainthread::SetMainThread();
        InitOSPrinters();
        dialog = std::make_shared<TScriptedDialog>();
        dialogPrinter = std::make_unique<TDialogPrinter>(Printer.get(), [d = dialog](TPrinter& printer, int copies) {
            return d->Show(printer, copies);
        });
    }
    void TearDown() override {
        // The dialog printer holds a plain pointer to the global printer, so it goes before
        // FinalizeOSPrinters.
        dialogPrinter.reset();
        FinalizeOSPrinters();
        mainthread::Reset();
    }

    // Prints on a connection-like thread while this (main) thread serves the dialog.
    std::string PrintFromThread(TJobFileInfo& info) {
        std::string error = "(no error)";
        std::atomic<bool> done{false};
        std::thread worker([&] {
            error = ErrorOf([&] { PrintWith(Json{{"type", 5}}, info); });
            done = true;
        });
        // The dialog has to run on this thread, so joining at once would leave the worker waiting
        // for it. The error is a plain string, which is fine because it is read only after the
        // join.
        mainthread::WaitServing([&] { return done.load(); }, 120s);
        worker.join();
        return error;
    }

    std::shared_ptr<TScriptedDialog> dialog;
};

TEST_F(UserChosenPrinter, WithoutPrinterOrDialog) {
    auto info = RawInfo("data");
    // Three ways to have no usable dialog: no dialog printer at all, one without a printer whose
    // dialog would accept, and one with a printer but no dialog function. The last counts as a
    // cancel and not as an error of its own.
    dialogPrinter.reset();
    EXPECT_EQ(PrintFromThread(*info), "No printer is available for the print dialog");
    dialogPrinter = std::make_unique<TDialogPrinter>(nullptr, [](TPrinter&, int) { return true; });
    EXPECT_EQ(PrintFromThread(*info), "No printer is available for the print dialog");
    // No display: no dialog, so the user never accepts.
    dialogPrinter = std::make_unique<TDialogPrinter>(Printer.get(), nullptr);
    EXPECT_EQ(PrintFromThread(*info), "User has cancelled the operation.");
    EXPECT_EQ(dialog->shown.load(), 0);
    EXPECT_TRUE(jobs.empty());
}

TEST_F(UserChosenPrinter, CancelLeavesRawModeAsItWas) {
    // Both starting values are tried, because with only one of them a cancel that always set the
    // mode to a fixed value could pass.
    for (bool rawBefore : {false, true}) {
        Printer->SetRawMode(rawBefore);
        auto info = RawInfo("data", 2);
        EXPECT_EQ(PrintFromThread(*info), "User has cancelled the operation.");
        EXPECT_EQ(Printer->GetRawMode(), rawBefore);
        EXPECT_EQ(dialog->presetCopies, 2);
    }
    EXPECT_TRUE(dialog->onMainThread);
    EXPECT_TRUE(jobs.empty());
}

TEST_F(UserChosenPrinter, ChosenPrinterPrintsOnTheGlobalPrinter) {
    dialog->choose = capture;
    auto info = RawInfo("RAW", 2);
    EXPECT_EQ(PrintFromThread(*info), "(no error)");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(CapturedJob(jobs[0]), "RAWRAW");
    EXPECT_FALSE(Printer->GetRawMode());

    // A failing document does not leave the shared printer stuck printing.
    auto empty = RawInfo("");
    // The empty file fails after the dialog has accepted, so the shared printer has already been
    // set up for the job. Printing state and raw mode must both be back before the next job, which
    // then has to succeed.
    EXPECT_EQ(PrintFromThread(*empty).rfind("Unable to write to", 0), 0u);
    EXPECT_FALSE(Printer->GetPrinting());
    EXPECT_FALSE(Printer->GetRawMode());
    auto again = RawInfo("AGAIN");
    EXPECT_EQ(PrintFromThread(*again), "(no error)");
}

TEST_F(UserChosenPrinter, OneJobAtATimeOnTheGlobalPrinter) {
    dialog->choose = capture;
    std::vector<std::unique_ptr<TJobFileRAW>> infos;
    for (int i = 0; i < 4; ++i) infos.push_back(RawInfo("job" + std::to_string(i)));
    std::vector<std::string> errors(infos.size());
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    std::mutex jobsLock;
    for (size_t i = 0; i < infos.size(); ++i) {
        // RawInfo uses one fixed file name, so each job gets a name and a file of its own before
        // its worker starts.
        infos[i]->FileName = "raw" + std::to_string(i);
        test::WriteFile(dir / infos[i]->FileName, "job" + std::to_string(i));
        // Replaces RawInfo's callback, which appends without a lock, because here the reports come
        // from four threads.
        infos[i]->OnJobCreated = [&](int32_t id) {
            std::lock_guard<std::mutex> lock(jobsLock);
            jobs.push_back(id);
        };
        // i is captured by value since the loop goes on changing it. Each worker writes only its
        // own element of errors, so that vector needs no lock.
        workers.emplace_back([&, i] {
            errors[i] = ErrorOf([&] { PrintWith(Json{{"type", 5}}, *infos[i]); });
            ++done;
        });
    }
    // This thread serves the dialogs of all four workers and may join them only when the last has
    // counted itself done.
    mainthread::WaitServing([&] { return done.load() == static_cast<int>(infos.size()); }, 120s);
    for (auto& w : workers) w.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "(no error)");
    EXPECT_EQ(jobs.size(), infos.size());
    EXPECT_EQ(dialog->shown.load(), 4);
}

}  // namespace
}  // namespace tavrel
