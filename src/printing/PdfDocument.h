// PDF documents drawn as vectors on a cairo context.  The PDF library
// (poppler-glib) is loaded at run time, once, from "pdf.so" in the folder set
// with SetPdfLibraryFolder, else "pdf.so" through the system's library
// search, else the library's own name; the program starts without it and a
// missing library is an error of the job that needed it.
//
// The library is not thread-safe: every call into it, from loading a
// document to drawing a page and freeing the document, runs under one
// process-wide lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Exceptions.h"

typedef struct _cairo cairo_t;
typedef struct _PopplerDocument PopplerDocument;

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EPdf, Exception);

// A process-wide setting; every PDF file sets the same folder.
void SetPdfLibraryFolder(const std::string& folder);
std::string PdfLibraryFolder();
// The file names tried, in order, with the current folder.
std::vector<std::string> PdfLibraryNames();
// Loads the library when it is not loaded yet; raises the loader's error
// text when no file can be loaded.
void LoadPdfLibrary();
// The library file that was loaded, empty while none is.
std::string PdfLibraryLoaded();

struct TPdfPageSize {
    double Width = 0;  // points
    double Height = 0;
};

class TPdfDocument {
public:
    TPdfDocument();
    ~TPdfDocument();
    TPdfDocument(const TPdfDocument&) = delete;
    TPdfDocument& operator=(const TPdfDocument&) = delete;

    // Takes the whole file's content (kept until the document is freed).
    // Raises EPdf with the library's reason (damaged, wrong password).
    void LoadFromMemory(std::vector<uint8_t> content, const std::string& password);
    int PageCount() const;
    // 0-based; raises EPdf for an index past the end.
    TPdfPageSize PageSize(int index) const;
    // Draws the page in points from (0, 0) onto the context's current
    // transformation, clipped to the page.
    void RenderPage(int index, cairo_t* cr) const;

private:
    std::vector<uint8_t> content_;
    PopplerDocument* document_ = nullptr;
};

}  // namespace tavrel
