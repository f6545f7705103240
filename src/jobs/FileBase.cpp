/*
 * Prints one file of a job and reports the resulting job ids. ExecutePrint either prints the file
 * as a whole or checks its page range, turns it into a page list and sends one or two passes
 * through PrintPages. After each pass ReportPass hands the id to OnJobCreated, asking CUPS for it
 * when the print call gave 0. The file object copies the info's callbacks when it is built but
 * keeps a reference to the info itself, so callbacks must be set before that and the info must
 * outlive the object.
 */
#include "jobs/FileBase.h"

#include "core/Limits.h"

#include "jobs/JobFileInfoFactory.h"
#include "printing/CupsConnect.h"
#include "printing/KivPrinters.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace tavrel {

// ------------------------------------------------------------------- infos

const char* const kJobStoppedText = "The job was stopped: its page is gone or the service is stopping";

TJobFileInfo::~TJobFileInfo() = default;

void TJobFileInfo::ReadKeys(const Json&) {}

// Range is taken as plain text here: the page count it is checked against is known only to the
// file object, so ExecutePrint does that.
void TJobFileInfoDuplexable::ReadDuplexKeys(const Json& element) {
    ManualDuplex = ReadBoolKey(element, "manual_duplex");
    Reverse = ReadBoolKey(element, "reverse");
    DuplexMessage = ReadTextKey(element, "duplex_message");
    Range = ReadTextKey(element, "range");
}

// An empty cache means "not asked yet", so an empty answer from OnPassword is not remembered and
// the next call asks again.
std::string TJobFileInfo::GetPassword() {
    if (!SupportsPassword() || Password.empty()) return {};
    if (!passwordCache_.empty()) return passwordCache_;
    if (!OnPassword) return {};
    passwordCache_ = OnPassword(Password);
    return passwordCache_;
}

// Works on the text alone and raises as soon as the depth drops below zero: "a/../b" goes 1, 0, 1
// and passes, "a/../../b" goes 1, 0, -1 and is refused. Empty components and "." leave the depth
// as it is.
std::string JoinInsideFolder(const std::string& folder, const std::string& fileName) {
    std::string name = fileName;
    if (!name.empty() && name[0] == '/') name.erase(0, 1);

    // Walk the components: ".." may climb only within what the name itself
    // went down into.
    int depth = 0;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t next = name.find('/', pos);
        if (next == std::string::npos) next = name.size();
        std::string part = name.substr(pos, next - pos);
        if (part == "..") {
            if (--depth < 0) throw EJobFile("Invalid file name \"" + fileName + "\": it leads out of the job folder");
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        // For the last component next is name.size(), so this steps past the end and stops the
        // loop.
        pos = next + 1;
    }

    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string JobFilePath(const TJobFileInfo& info) { return JoinInsideFolder(info.Folder, info.FileName); }

// -------------------------------------------------------------- page ranges

namespace {

// Drops only the space character, so "1 - 3" becomes "1-3" and "1 2" becomes "12"; a tab stays and
// makes ParsePage fail.
std::string WithoutSpaces(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

// Strict split: empty fields stay.
std::vector<std::string> SplitAt(const std::string& text, char delimiter) {
    // There is always at least one part, even for an empty text, so callers may read parts[0]
    // unchecked. "1,,3" gives "1", "" and "3", and the empty one is then refused as a page.
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        size_t next = text.find(delimiter, pos);
        if (next == std::string::npos) {
            parts.push_back(text.substr(pos));
            return parts;
        }
        parts.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
}

// A page number: decimal digits only, within 32 bits.
bool ParsePage(const std::string& text, int32_t& value) {
    // from_chars alone would accept a leading minus, hence the digit check first; it still has to
    // catch overflow, so "2147483648" is refused.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int32_t PageEntryValue(const std::string& text) {
    int32_t value = 0;
    if (!ParsePage(text, value)) throw EJobFile("\"" + text + "\" is not a valid integer value");
    return value;
}

// With 5 pages, "2-4,5" and "3-3" pass, while "0", "6", "4-2", "1-2-3" and "1," are refused.
bool ValidatePageRange(const std::string& range, int32_t pageCount) {
    const std::string compact = WithoutSpaces(range);
    if (compact.empty()) return true;
    for (const std::string& item : SplitAt(compact, ',')) {
        const auto parts = SplitAt(item, '-');
        if (parts.size() > 2) return false;
        int32_t first = 0;
        if (!ParsePage(parts[0], first) || first < 1 || first > pageCount) return false;
        if (parts.size() == 2) {
            int32_t last = 0;
            if (!ParsePage(parts[1], last) || last < 1 || last > pageCount || last < first) return false;
        }
    }
    return true;
}

// Counts in 64 bits because many wide items can add up past 32 bits. "1-3,2" gives 4; an item that
// does not parse adds nothing.
int64_t RangePageTotal(const std::string& range) {
    int64_t total = 0;
    const std::string compact = WithoutSpaces(range);
    if (compact.empty()) return 0;
    for (const std::string& item : SplitAt(compact, ',')) {
        const auto parts = SplitAt(item, '-');
        int32_t first = 0, last = 0;
        if (!ParsePage(parts[0], first)) continue;
        if (parts.size() == 1) {
            ++total;
        } else if (ParsePage(parts[1], last) && last >= first) {
            total += int64_t{last} - first + 1;
        }
    }
    return total;
}

std::vector<std::string> ReverseStrings(const std::vector<std::string>& list) {
    return std::vector<std::string>(list.rbegin(), list.rend());
}

// For "1-5" with manual duplex, pass 0 gives 4, 2 and pass 1 gives 1, 3, 5. With reverse as well,
// the list is first 5, 4, 3, 2, 1, so pass 0 gives 2, 4 and pass 1 gives 5, 3, 1. A list of one
// page leaves pass 0 empty. Without manual duplex pass is ignored.
std::vector<std::string> BuildPageList(const std::string& range, bool manualDuplex, bool reverse, int pass) {
    std::vector<std::string> list;
    const std::string compact = WithoutSpaces(range);
    if (!compact.empty()) {
        for (const std::string& item : SplitAt(compact, ',')) {
            const auto parts = SplitAt(item, '-');
            if (parts.size() == 1) {
                list.push_back(parts[0]);
                continue;
            }
            const int32_t first = PageEntryValue(parts[0]);
            const int32_t last = PageEntryValue(parts[1]);
            // The counter is 64 bits wide: with last at 2147483647 a 32-bit one would overflow
            // before the loop could end.
            for (int64_t p = first; p <= last; ++p) list.push_back(std::to_string(p));
        }
    }
    // Must come before the split, which goes by position in the list and not by page number.
    if (reverse) std::reverse(list.begin(), list.end());
    if (!manualDuplex) return list;

    std::vector<std::string> half;
    if (pass == 0) {
        for (size_t i = 1; i < list.size(); i += 2) half.push_back(list[i]);
        std::reverse(half.begin(), half.end());
    } else {
        for (size_t i = 0; i < list.size(); i += 2) half.push_back(list[i]);
    }
    return half;
}

// Meant to be called while another failure is being handled, so no std::exception leaves it to
// take that one's place; the GetPrinting test is inside the try for the same reason.
void EndDocumentAfterFailure(TPrinter& printer, bool abort) {
    try {
        if (!printer.GetPrinting()) return;
        if (abort)
            printer.Abort();
        else
            printer.EndDoc();
    } catch (const std::exception& e) {
        PrinterDebug(std::string("Ending the document after a failure failed: ") + e.what());
    }
}

// Answers a copy made under the lock, so a Set on another thread cannot change the text while the
// caller uses it.
std::string TProgramName::Get() const {
    std::lock_guard<std::mutex> lock(lock_);
    return name_;
}

void TProgramName::Set(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    name_ = name;
}

// ------------------------------------------------------------ file objects

TFileBase::TFileBase(std::string path, TPrinter& printer, TJobFileInfo& info)
    : OnManualDuplex(info.OnManualDuplex),
      OnJobCreated(info.OnJobCreated),
      path_(std::move(path)),
      printer_(printer),
      info_(info),
      customPaperSize_(info.CustomPaperSize.get()) {}

TFileBase::~TFileBase() = default;

int32_t TFileBase::Print() {
    std::vector<std::string> pages;
    const int32_t count = PageCount();
    for (int32_t p = 1; p <= count; ++p) pages.push_back(std::to_string(p));
    return PrintPages(pages);
}

// A custom size with a zero width or height counts as none. The pointer is borrowed from the info,
// which owns the size.
bool TFileBase::HasCustomSize() const {
    return customPaperSize_ && customPaperSize_->Width() != 0 && customPaperSize_->Height() != 0;
}

// The tavrel:: prefix is needed: inside the class the plain name finds this member and hides the
// free function.
bool TFileBase::ValidatePageRange(const std::string& range) { return tavrel::ValidatePageRange(range, PageCount()); }

// A non-zero id is passed on as it is. With 0 the job is looked up by the file's path, which works
// for prints that use the path as job title, as TFileGeneric does; if that finds nothing, 0 is
// reported.
int32_t TFileBase::ReportPass(int32_t jobId) {
    // Nobody to tell (the members of a file group): no lookup either.
    if (!OnJobCreated) return jobId;
    if (jobId == 0) jobId = QueryCupsJobId(path_);
    OnJobCreated(jobId);
    return jobId;
}

// An info without duplex settings is printed whole by Print. The others always go through
// PrintPages, once, or twice with manual duplex.
void TFileBase::ExecutePrint() {
    TJobFileInfoDuplexable* dup = info_.Duplexable();
    if (!dup) {
        const int32_t jobId = Print();
        // Read only after Print, since it is during printing that a file class sets it.
        if (JobReported) return;
        ReportPass(jobId);
        return;
    }

    if (!dup->Range.empty()) {
        if (!ValidatePageRange(dup->Range)) throw EJobFile(info_.FileName + ": Invalid Page Range");
        // The total is computed without building the list, so a short text that repeats a wide
        // range many times is refused before it takes memory. The limit grows with the page count,
        // and max keeps it above zero for a file of no pages.
        const int64_t allowed = int64_t{std::max(PageCount(), 1)} * limits::kMaxRangePagesPerPage;
        if (RangePageTotal(dup->Range) > allowed)
            throw EJobFile(info_.FileName + ": Invalid Page Range. It names more than " + std::to_string(allowed) +
                           " pages (use copies to print pages again)");
    } else {
        // A later print of the same info uses the stored range.
        dup->Range = "1-" + std::to_string(PageCount());
    }

    // Without manual duplex this pass prints the whole list. A file of no pages has the range
    // "1-0" here, which gives an empty list.
    ReportPass(PrintPages(BuildPageList(dup->Range, dup->ManualDuplex, dup->Reverse, 0)));
    if (!dup->ManualDuplex) return;
    // The second pass starts when this returns; if it raises, the odd positions are not printed.
    // Without a handler the second pass follows at once.
    if (OnManualDuplex) OnManualDuplex(dup->DuplexMessage);
    ReportPass(PrintPages(BuildPageList(dup->Range, true, dup->Reverse, 1)));
}

// ------------------------------------------------------------- job lookup

namespace {

// These two let unique_ptr release the connection and the response on every way out, exceptions
// included.
struct HttpCloser {
    void operator()(http_t* http) const { httpClose(http); }
};
struct IppDeleter {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

}  // namespace

// A failed connection raises, but a request without a response gives 0, the same answer as no
// matching job.
int32_t TFileBase::QueryCupsJobId(const std::string& name) {
    std::unique_ptr<http_t, HttpCloser> http(ConnectToCups());
    if (!http) {
        const char* err = cupsLastErrorString();
        std::string text = (err && *err) ? err : std::strerror(errno);
        throw EJobFile("Unable to connect to CUPS server: " + text);
    }

    // Held as a plain pointer because cupsDoRequest frees the request itself; deleting it here as
    // well would free it twice.
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost");
    static const char* const kAttributes[] = {"job-id", "job-name"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttributes);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    // Completed jobs too: a fast queue finishes a job before it is looked up.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    // Limits the answer to jobs of the requesting-user-name given above, so another user's job
    // with a similar title is not picked.
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);

    std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(http.get(), request, "/"));
    if (!response) return 0;

    std::vector<std::pair<int32_t, std::string>> jobs;
    int32_t id = 0;
    std::string jobName;
    // The response is one flat run of attributes, so id and name are gathered until a job ends and
    // then stored as a pair. With id still 0 nothing is stored, which makes a repeated separator
    // harmless.
    auto flush = [&] {
        if (id != 0) jobs.emplace_back(id, jobName);
        id = 0;
        jobName.clear();
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get())) {
        const char* attrName = ippGetName(attr);
        if (!attrName) {  // separator between two jobs
            flush();
            continue;
        }
        // Skips the attributes of the response itself, such as its charset, which come ahead of
        // the jobs.
        if (ippGetGroupTag(attr) != IPP_TAG_JOB) continue;
        if (std::strcmp(attrName, "job-id") == 0 && ippGetValueTag(attr) == IPP_TAG_INTEGER) {
            id = ippGetInteger(attr, 0);
        } else if (std::strcmp(attrName, "job-name") == 0) {
            const char* text = ippGetString(attr, 0, nullptr);
            jobName = text ? text : "";
        }
    }
    // No separator follows the last job, so without this call it would be lost.
    flush();

    // Newest first: an earlier job of the same file must not be taken.
    std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // With jobs 41 and 57 both carrying the name, 57 is answered.
    for (const auto& [jobId, jobTitle] : jobs)
        if (jobTitle.find(name) != std::string::npos) return jobId;
    return 0;
}

}  // namespace tavrel
