/*
 * Prints office documents by having LibreOffice convert them to a PDF beside the source and
 * handing that PDF to TFileGeneric. Print runs in a fixed order: it removes an old PDF, converts
 * inside a temporary profile, checks that the new PDF exists, then prints it and passes the job id
 * on. The program name and time limit are shared by the whole process. The DOC and XLS types read
 * their keys but end in an EJobFile refusal.
 */
#include "jobs/detail/FileOffice.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "core/Limits.h"
#include "core/Process.h"
#include "core/TempPaths.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/detail/FileGeneric.h"

namespace tavrel {

namespace {

// One text serves several failures: no profile folder, a program that did not start, a non-zero
// exit status and a missing PDF.
const char* const kLibreOfficeRequired = "LibreOffice software is required for printing this kind of document.";
const char* const kDocRefused = "Advanced DOC printing is not yet supported for UNIX systems";
const char* const kXlsRefused = "Advanced XLS printing is not yet supported for UNIX systems";

TProgramName gLibreOffice("libreoffice");
// Print loads this once per conversion, so a new limit applies to the next conversion and not to
// one already running.
std::atomic<int64_t> gConversionLimitMs{limits::kOfficeConversionTimeLimit.count()};

// Percent-encodes the path byte by byte, leaving slashes as separators. A space (0x20) becomes
// %20, and a UTF-8 letter stored as C3 A9 becomes %C3%A9. The unsigned char matters: a negative
// value would break both isalnum and the index into kHex.
std::string FileUrl(const std::string& path) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

// A profile folder of this conversion alone: a fixed shared folder could be
// prepared by another user, and parallel conversions would fight over it.
class TPrivateProfile {
public:
    TPrivateProfile() {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = (tmp && *tmp) ? tmp : "/tmp";
        // "/var/tmp/" becomes "/var/tmp". A bare "/" becomes empty, and the slash added below
        // still makes a valid path.
        if (base.back() == '/') base.pop_back();
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string, and path_ is taken from it only afterwards.
        std::string tmpl = base + "/LibO_Conversion-XXXXXX";
        if (!mkdtemp(tmpl.data())) throw EJobFile(kLibreOfficeRequired);
        path_ = tmpl;
        TrackTemporary(path_);
    }
    ~TPrivateProfile() {
        // With an error code the removal does not throw for file system errors, which matters
        // because this destructor also runs while Print is unwinding from a failure.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        UntrackTemporary(path_);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

void SetLibreOfficeProgram(const std::string& program) { gLibreOffice.Set(program); }

void SetOfficeConversionTimeLimit(std::chrono::milliseconds limit) { gConversionLimitMs = limit.count(); }

// ------------------------------------------------------- office documents

std::unique_ptr<TFileBase> TJobFileDocumentGenericInfo::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileDocumentGeneric>(JobFilePath(*this), printer, *this);
}

// Must give the name LibreOffice chooses in the output folder. Only the last extension goes, and
// the dot is sought in the file name alone: "/srv/a.b/report.v2.docx" gives
// "/srv/a.b/report.v2.pdf".
std::string TFileDocumentGeneric::PdfPathOf(const std::string& documentPath) {
    const size_t slash = documentPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : documentPath.substr(0, slash);
    std::string name = slash == std::string::npos ? documentPath : documentPath.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return folder + "/" + name + ".pdf";
}

int32_t TFileDocumentGeneric::Print() {
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash);
    const std::string pdfPath = PdfPathOf(path_);
    // A PDF left from an earlier run must not pass for this conversion's.
    if (pdfPath != path_) {
        // The guard above keeps a source already named .pdf from being deleted as its own
        // leftover. A missing file is no error here.
        std::error_code ec;
        std::filesystem::remove(pdfPath, ec);
    }

    {
        // The inner block ends the profile's life before printing starts, and also when one of the
        // throws below leaves it.
        TPrivateProfile profile;
        ProcessOptions options;
        options.captureOutput = false;
        options.searchPath = true;
        // A hung conversion must not hold the page's connection for ever;
        // LibreOffice works in a helper process, so the whole group goes.
        const std::chrono::milliseconds limit(gConversionLimitMs.load());
        options.timeLimit = limit;
        options.ownProcessGroup = true;
        options.shouldStop = info_.ShouldStop;
        const ProcessResult result = RunProcess({gLibreOffice.Get(), "-env:UserInstallation=" + FileUrl(profile.Path()),
                                                 "--headless", "--convert-to", "pdf", "-outdir", folder, path_},
                                                options);
        // Stop and timeout are tested before the exit status, because a process that was ended
        // early may also report failure and would then be blamed on a missing LibreOffice.
        if (result.stopped) throw EJobFile(kJobStoppedText);
        if (result.timedOut)
            throw EJobFile("LibreOffice did not finish converting \"" + info_.FileName +
                           "\" within its time limit of " + std::to_string(limit.count() / 1000) +
                           " s; the conversion was stopped");
        if (!result.started || result.exitCode != 0) throw EJobFile(kLibreOfficeRequired);
    }
    std::error_code ec;
    // An exit status of zero does not prove that a PDF was written, so the file itself is checked.
    if (!std::filesystem::is_regular_file(pdfPath, ec)) throw EJobFile(kLibreOfficeRequired);

    TFileGeneric pdf(pdfPath, printer_, info_);
    int32_t pdfJob = 0;
    // The callback writes to a local variable, which is valid because pdf and pdfJob both live
    // until ExecutePrint has returned. The id is forwarded as soon as it is known; Print itself
    // returns 0.
    pdf.SetOnJobCreated([this, &pdfJob](int32_t jobId) {
        pdfJob = jobId;
        if (OnJobCreated) OnJobCreated(jobId);
    });
    pdf.ExecutePrint();
    // Looking the document's own path up could only find nothing.
    if (pdfJob != 0) JobReported = true;
    return 0;
}

// The page list is ignored and the whole document is printed.
int32_t TFileDocumentGeneric::PrintPages(const std::vector<std::string>&) { return Print(); }

// ------------------------------------------------------- refused types

void TJobFileDOCInfo::ReadKeys(const Json& element) {
    ReadDuplexKeys(element);
    Password = ReadTextKey(element, "password");
}

// Creating the object does not raise the refusal; Print, PrintPages and PageCount do.
std::unique_ptr<TFileBase> TJobFileDOCInfo::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileWDOC>(JobFilePath(*this), printer, *this);
}

int32_t TFileWDOC::Print() { throw EJobFile(kDocRefused); }
int32_t TFileWDOC::PrintPages(const std::vector<std::string>&) { throw EJobFile(kDocRefused); }
int32_t TFileWDOC::PageCount() { throw EJobFile(kDocRefused); }

void TJobFileXLSInfo::ReadKeys(const Json& element) {
    FromPage = ReadIntKey(element, "from_page", 0);
    ToPage = ReadIntKey(element, "to_page", 0);
    Password = ReadTextKey(element, "password");
    // Both lists are cleared first, so reading a second element replaces the sheets instead of
    // adding to them. A missing key or a value that is not an array leaves the list empty.
    SheetNames.clear();
    if (auto it = element.find("sheet_names"); it != element.end() && it->is_array()) {
        for (const Json& v : *it) SheetNames.push_back(v.is_string() ? v.get<std::string>() : JsonText(v));
    }
    SheetIndexes.clear();
    if (auto it = element.find("sheet_indexes"); it != element.end() && it->is_array()) {
        for (const Json& v : *it) {
            // Unlike sheet names, where other JSON values are turned into text, an index that is
            // not a number rejects the whole element.
            if (!v.is_number()) throw EJobFile("FileInfo invalid. sheet_indexes must hold integers");
            SheetIndexes.push_back(JsonNumberToInt32(v));
        }
    }
}

std::unique_ptr<TFileBase> TJobFileXLSInfo::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileWXLS>(JobFilePath(*this), printer, *this);
}

// Throwing here makes CreateFile itself fail, so an XLS job is refused before any print call.
TFileWXLS::TFileWXLS(std::string path, TPrinter& printer, TJobFileInfo& info)
    : TFileBase(std::move(path), printer, info) {
    throw EJobFile(kXlsRefused);
}

int32_t TFileWXLS::Print() { throw EJobFile(kXlsRefused); }
int32_t TFileWXLS::PrintPages(const std::vector<std::string>&) { throw EJobFile(kXlsRefused); }

}  // namespace tavrel
