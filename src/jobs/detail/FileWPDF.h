// The PDF members of a file group, drawn page by page as vectors at their
// actual size: a page of the paper's size fills the sheet from its corner,
// any other page starts at the printable area's corner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobs/DrawnFileInfos.h"
#include "printing/PdfDocument.h"

namespace tavrel {

// "/usr/lib/" + the lower-case internal name + the major version.
std::string GetPdfLibraryFolder();

// The program that renders PDF pages in a process of its own (tests point it
// elsewhere); by default "tavrel-pdf-probe" beside the running program, else
// in the build's folder.
TProgramName& PdfProbeProgram();
// The time one page may take to render (limits::kPdfPageRenderTimeLimit;
// tests shorten it).
void SetPdfPageTimeLimit(std::chrono::seconds limit);
std::chrono::seconds PdfPageTimeLimit();

class TFileWPDF : public TFileBase {
public:
    // Loads the whole file and opens it with the info's password; a file
    // that cannot be opened fails naming the file.
    TFileWPDF(std::string path, TPrinter& printer, TJobFilePDFInfo& info);
    ~TFileWPDF() override;

    // The job id when it began and ended the document itself, else 0.
    int32_t PrintPages(const std::vector<std::string>& pages) override;
    int32_t PageCount() override;

private:
    // Renders the pages in the probe process first: a page that takes too
    // long, or a stop, fails the file before anything of it is drawn.
    void ProbePages(const std::vector<std::string>& pages);
    void DrawPage(int pageNumber);

    TJobFilePDFInfo& pdf_;
    std::unique_ptr<TPdfDocument> document_;
};

}  // namespace tavrel
