// Plain text drawn on the printer canvas: laid out into lines and pages when
// the file object is made (the job's font, size, colour, style, margins,
// alignment and orientation), then drawn page by page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/DrawnFileInfos.h"
#include "printing/KivPrinters.h"

namespace tavrel {

// "#rrggbb" or "#rgb" (one leading "#" optional; what follows the first
// character that is not a letter, digit or underscore is ignored).  Red in
// the low byte, blue in the third; def for anything else.  length: the
// number of colour characters read (0 for an empty text).
uint32_t ParseHtmlColor(const std::string& text, int& length, uint32_t def);

class TFileWTXT : public TFileBase {
public:
    // Reads and lays out the file; fails with the file error when it cannot
    // be read.
    TFileWTXT(std::string path, TPrinter& printer, TJobFileTXTInfo& info);

    // The job id when it began and ended the document itself, else 0.
    int32_t PrintPages(const std::vector<std::string>& pages) override;
    int32_t PageCount() override { return pageCount_; }

    const std::vector<std::string>& Lines() const { return lines_; }
    int32_t LinesPerPage() const { return linesPerPage_; }
    int32_t LineHeight() const { return lineHeight_; }

private:
    struct Area {
        int32_t Left, Top, Width, Height;
    };
    void Paginate();
    // Margins and the usable size in dots, with the page size as it stands.
    Area UsableArea();
    void ApplyFont(TCanvasFont& font) const;

    TJobFileTXTInfo& txt_;
    std::vector<std::string> lines_;
    int32_t pageCount_ = 1;
    int32_t lineHeight_ = 0;
    int32_t linesPerPage_ = 0;
};

}  // namespace tavrel
