// A print job as a page sends it in one binary message:
//   [N: int32 LE][data part: optional "PCC=<n>|" or "PCTAGS=<json>|" header,
//   then raw printer data or a ZIP print package][printer JSON]
// The payload stays where it is; the parser looks at it through windows and
// writes a file to the job folder only when a handler asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/KivFileStream.h"
#include "core/Limits.h"
#include "jobs/FileBase.h"
#include "jobs/detail/ClientJobParser.h"

typedef struct zip zip_t;

namespace tavrel {

class TQuilletPrinterParser;

enum class TFileType { ftRaw = 0, ftZIP = 1 };

TAVREL_DECLARE_EXCEPTION(EQuilletJob, Exception);

// The temporary folder ("TEMP", "TMP", "TMPDIR", else "/tmp/"), ending in "/".
std::string JobTempFolder();

// What one job may put into its job folder and how long a download may take
// (see core/Limits.h for the reasons behind the defaults).
struct TJobLimits {
    // Every entry and download of the job together, and each one alone.
    uint64_t maxUnpackedBytes = limits::kMaxJobUnpackedBytes;
    // Free space always left on the job folder's file system.
    uint64_t freeSpaceMargin = limits::kJobFolderFreeSpaceMargin;
    uint64_t maxMetadataBytes = limits::kMaxMetadataBytes;
    std::chrono::milliseconds downloadTimeLimit = limits::kDownloadTimeLimit;
};

// The copies a page asked for, refused when below 1 or above the printing
// service's limit (limits::kMaxCopies); asWritten is the page's own text of
// the value, for the refusal.
int32_t CheckedCopies(int64_t copies, const std::string& asWritten);

class TQuilletJobParser : public TClientJobParser {
public:
    // Reads and checks the payload and makes the job folder (0700).  The
    // stream is not owned and must outlive the parser.  Throws EQuilletJob
    // (or the printer target's / file factory's exception); nothing is left
    // on disk then.
    explicit TQuilletJobParser(TStream& payload, TJobLimits limits = {});
    // Deletes the job folder with its contents.
    ~TQuilletJobParser() override;

    // Puts the named file into the job folder and returns the folder + "/".
    // Raw data: the whole data part as the raw file.  Package: the entry of
    // that name, and for content type 4 the document its "url" names.
    std::string GetFilePath(const std::string& fileName, int32_t contentType);

    TJobFileInfoList& Files() { return files_; }
    TFileType FileType() const { return fileType_; }
    TQuilletPrinterParser& PrinterInfo() { return *printerInfo_; }
    const std::string& JobFolder() const { return jobFolder_; }
    const std::string& RawFileName() const { return rawFileName_; }
    int32_t Copies() const { return copies_; }
    const std::string& DocName() const { return docName_; }
    // Removes the job folder now (re-made by GetFilePath when needed).
    void DeleteJobFolder();
    // Asked while a download runs: true stops it (the page is gone, the
    // service stops) and GetFilePath fails.
    void SetStopCheck(std::function<bool()> stop) { stop_ = std::move(stop); }

private:
    void ReadHeader(int32_t dataLength);
    void ExtractPackage();
    void AddRawFile();
    // Writes the package entry name to the job folder, at most maxBytes of
    // it; false when the package has no such entry.
    bool ExtractEntry(const std::string& name, const std::string& target, uint64_t maxBytes,
                      const std::string& overflow);
    void EnsureJobFolder();
    // Bytes the next file of the job may still take, and the refusal that
    // names the limit which set that figure.
    uint64_t Allowance(const std::string& fileName, std::string& overflow) const;
    void DownloadReference(const std::string& fileName, const std::string& target);

    struct ZipCloser {
        void operator()(zip_t* z) const;
    };

    TStream& payload_;
    int32_t dataLength_ = 0;
    int64_t headerLength_ = 0;
    std::unique_ptr<TKivFileStream> dataWindow_;
    TJobFileInfoList files_;
    TFileType fileType_ = TFileType::ftRaw;
    std::unique_ptr<TQuilletPrinterParser> printerInfo_;
    std::string jobFolder_;
    std::string rawFileName_;
    std::string docName_;
    int32_t copies_ = 1;
    TJobLimits limits_;
    uint64_t unpacked_ = 0;  // bytes the job's files have taken so far
    std::function<bool()> stop_;
    // Declared last: closed first, before the window it reads.
    std::unique_ptr<zip_t, ZipCloser> zip_;
};

}  // namespace tavrel
