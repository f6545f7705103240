// File infos (what a print job says about each of its files) and the common
// print driver of the file classes: page ranges, reverse order, manual duplex
// and finding the printing service's job of a printed file.
//
// A printer target asks an info for its file object on a prepared printer and
// runs ExecutePrint.  Everything runs on the connection thread of the page
// that sent the job; OnManualDuplex blocks it until the user has answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/JsonText.h"
#include "jobs/CustomPaperSize.h"

namespace tavrel {

class TPrinter;
class TFileBase;

TAVREL_DECLARE_EXCEPTION(EJobFile, Exception);

// One entry of the installed printer's "page_trays".
struct TPageTrayItem {
    int32_t Page = 0;
    int32_t TrayIndex = -1;
    std::string TrayName;
};
using TPageTrayArray = std::vector<TPageTrayItem>;

// The message to show between the two passes of a manual duplex job.
using TManualDuplexEvent = std::function<void(const std::string& message)>;
// The encrypted password in, the clear password out.
using TPasswordEvent = std::function<std::string(const std::string& encrypted)>;
// The printing service's job id of a printed pass; 0 when it was not found.
using TJobCreatedEvent = std::function<void(int32_t jobId)>;
// Asked by long work on a job (copies of raw data, downloads, conversions):
// true when nobody will take the result any more (the page has gone, the
// service stops), and the work ends with kJobStoppedText.
using TStopCheck = std::function<bool()>;
extern const char* const kJobStoppedText;

class TJobFileInfoDuplexable;

class TJobFileInfo {
public:
    TJobFileInfo() = default;
    virtual ~TJobFileInfo();
    TJobFileInfo(const TJobFileInfo&) = delete;
    TJobFileInfo& operator=(const TJobFileInfo&) = delete;

    TManualDuplexEvent OnManualDuplex;
    TPasswordEvent OnPassword;
    TJobCreatedEvent OnJobCreated;
    TStopCheck ShouldStop;

    std::string Folder;        // the folder on disk that holds the file
    std::string FileName;      // "file_name"
    std::string DocName;       // "doc_name"
    int32_t ContentType = -1;  // "file_content_type"
    int32_t Copies = 1;        // "copies"
    std::string Password;      // "password" (encrypted)
    // Set by the installed-printer target, already in inches; owned.
    std::unique_ptr<TCustomPaperSize> CustomPaperSize;

    // Reads the keys of its type from a "metadata.json" element; raises on
    // values out of range.
    virtual void ReadKeys(const Json& element);

    virtual bool SupportsPassword() const { return false; }
    bool StopWanted() const { return ShouldStop && ShouldStop(); }
    // The clear password, asked for once through OnPassword; empty without one.
    std::string GetPassword();
    // The file object of this type on the printer; the caller owns it.
    virtual std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) = 0;
    // Raw data repeats itself for its copies, so the printing service must be
    // told one copy.
    virtual bool RepeatsCopies() const { return false; }

    virtual TJobFileInfoDuplexable* Duplexable() { return nullptr; }

private:
    std::string passwordCache_;
};

class TJobFileInfoDuplexable : public TJobFileInfo {
public:
    std::string Range;          // "range"; empty = all pages
    bool ManualDuplex = false;  // "manual_duplex"
    std::string DuplexMessage;  // "duplex_message"
    bool Reverse = false;       // "reverse"

    TJobFileInfoDuplexable* Duplexable() override { return this; }

protected:
    // "manual_duplex", "duplex_message", "range", "reverse".
    void ReadDuplexKeys(const Json& element);
};

using TJobFileInfoList = std::vector<std::unique_ptr<TJobFileInfo>>;

// The info's folder joined with its file name.  The name comes from the page:
// one leading "/" is dropped, and a name whose ".." components lead out of
// the folder is refused.
std::string JobFilePath(const TJobFileInfo& info);
std::string JoinInsideFolder(const std::string& folder, const std::string& fileName);

class TFileBase {
public:
    TFileBase(std::string path, TPrinter& printer, TJobFileInfo& info);
    virtual ~TFileBase();
    TFileBase(const TFileBase&) = delete;
    TFileBase& operator=(const TFileBase&) = delete;

    // All pages 1..PageCount through PrintPages; file classes that print as a
    // whole override it.  Answers the job id, 0 when the service gave none.
    virtual int32_t Print();
    virtual int32_t PrintPages(const std::vector<std::string>& pages) = 0;
    virtual int32_t PageCount() = 0;

    // The driver: page range, reverse order, manual duplex, job lookup and
    // OnJobCreated once per pass.
    void ExecutePrint();

    bool HasCustomSize() const;
    // The newest job of this user whose name contains name; 0 when none.
    int32_t QueryCupsJobId(const std::string& name);
    bool ValidatePageRange(const std::string& range);

    const std::string& Path() const { return path_; }
    TPrinter& Printer() const { return printer_; }
    TJobFileInfo& Info() const { return info_; }
    // Replaces the job callback taken from the info (a file printed on
    // behalf of another one reports through that one).
    void SetOnJobCreated(TJobCreatedEvent onJobCreated) { OnJobCreated = std::move(onJobCreated); }

protected:
    TManualDuplexEvent OnManualDuplex;
    TJobCreatedEvent OnJobCreated;
    // Set by a file class that has already reported its job (the office
    // document reports its PDF's job): the driver's own lookup is skipped.
    bool JobReported = false;

    std::string path_;
    TPrinter& printer_;
    TJobFileInfo& info_;
    TCustomPaperSize* customPaperSize_ = nullptr;

private:
    int32_t ReportPass(int32_t jobId);
};

// Ends (or, with abort, aborts) a document a drawn file began, after a
// failure that is what the caller reports: a second failure while ending is
// only noted on the printer's debug channel.
void EndDocumentAfterFailure(TPrinter& printer, bool abort);

// The name of an outside program the file classes run; tests point it at a
// stand-in.
class TProgramName {
public:
    explicit TProgramName(std::string name) : name_(std::move(name)) {}
    std::string Get() const;
    void Set(const std::string& name);

private:
    mutable std::mutex lock_;
    std::string name_;
};

// The range grammar: items split at ",", each a page or "first-last", spaces
// ignored, pages 1..pageCount; an empty range is valid.
bool ValidatePageRange(const std::string& range, int32_t pageCount);
// The page numbers of a (validated) range as texts; with manual duplex, pass
// 0 gives the even positions backwards and pass 1 the odd ones.
// How many pages a (validated) range names, repeats counted, without building
// the list.
int64_t RangePageTotal(const std::string& range);
std::vector<std::string> BuildPageList(const std::string& range, bool manualDuplex, bool reverse, int pass);
std::vector<std::string> ReverseStrings(const std::vector<std::string>& list);
// The page number of one entry of a page list; raises for a text that is not one.
int32_t PageEntryValue(const std::string& entry);

}  // namespace tavrel
