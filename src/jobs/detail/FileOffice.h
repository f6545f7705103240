// Office documents: converted to PDF by LibreOffice in headless mode and then
// printed as a generic file.  The Word- and spreadsheet-specific types are
// accepted in the job description but refuse to print.
#pragma once

#include <chrono>
#include <vector>

#include "jobs/FileBase.h"

namespace tavrel {

class TJobFileDocumentGenericInfo : public TJobFileInfo {
public:
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TFileDocumentGeneric : public TFileBase {
public:
    using TFileBase::TFileBase;
    // Converts next to the document and prints the PDF; answers 0.
    int32_t Print() override;
    int32_t PrintPages(const std::vector<std::string>& pages) override;
    int32_t PageCount() override { return 1; }
    // Where LibreOffice writes the PDF of a document: the last extension
    // becomes ".pdf".
    static std::string PdfPathOf(const std::string& documentPath);
};

// The LibreOffice program; tests point it elsewhere.
void SetLibreOfficeProgram(const std::string& program);
// How long one conversion may run (default limits::kOfficeConversionTimeLimit).
void SetOfficeConversionTimeLimit(std::chrono::milliseconds limit);

class TJobFileDOCInfo : public TJobFileInfoDuplexable {
public:
    void ReadKeys(const Json& element) override;
    bool SupportsPassword() const override { return true; }
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TFileWDOC : public TFileBase {
public:
    using TFileBase::TFileBase;
    int32_t Print() override;
    int32_t PrintPages(const std::vector<std::string>& pages) override;
    int32_t PageCount() override;
};

class TJobFileXLSInfo : public TJobFileInfo {
public:
    int32_t FromPage = 0;
    int32_t ToPage = 0;
    std::vector<std::string> SheetNames;
    std::vector<int32_t> SheetIndexes;

    void ReadKeys(const Json& element) override;
    bool SupportsPassword() const override { return true; }
    // Refuses: the file object cannot be made.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TFileWXLS : public TFileBase {
public:
    // Refuses at once.
    TFileWXLS(std::string path, TPrinter& printer, TJobFileInfo& info);
    int32_t Print() override;
    int32_t PrintPages(const std::vector<std::string>& pages) override;
    int32_t PageCount() override { return 1; }
};

}  // namespace tavrel
