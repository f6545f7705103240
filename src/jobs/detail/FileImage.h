// Pictures drawn on the printer canvas: one image file on one page, placed by
// markers in its name or fitted to the page, and the selected pages of a
// multi-page TIFF, turned, fitted or at actual size, and centred.  Inside a
// file group the printer is already printing: they draw into the running
// document and neither begin nor end it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/FreeImageBitmap.h"
#include "jobs/DrawnFileInfos.h"
#include "printing/KivPrinters.h"

namespace tavrel {

// Placement asked for by markers in an image's file name, in printer dots:
// "PW=", "PH=", "PX=", "PY=" (inches) and "PO=L" (turned by 90 degrees).
struct TImagePlacement {
    int32_t PW = 0;
    int32_t PH = 0;
    int32_t PX = 0;
    int32_t PY = 0;
    bool Turned = false;
};
TImagePlacement ReadPlacementMarkers(const std::string& fileName, int xdpi, int ydpi);

// An image's own resolution, 96 dpi when the file stores none.
double ImageDpi(double stored);

class TFileImage : public TFileBase {
public:
    using TFileBase::TFileBase;
    // The job id when it began and ended the document itself, else 0.
    int32_t Print() override;
    int32_t PrintPages(const std::vector<std::string>&) override { return Print(); }
    int32_t PageCount() override { return 1; }
};

class TFileWTIF : public TFileBase {
public:
    // Opens the file; "Could not load TIF file." when it cannot.
    TFileWTIF(std::string path, TPrinter& printer, TJobFileTIFInfo& info);
    ~TFileWTIF() override;

    int32_t PrintPages(const std::vector<std::string>& pages) override;
    int32_t PageCount() override;

private:
    void DrawPage(int pageNumber);

    TJobFileTIFInfo& tif_;
    std::unique_ptr<TFreeMultiBitmap> multi_;
    std::unique_ptr<TFreeMultiBitmap> headers_;  // header-only pages; none when the library cannot
};

}  // namespace tavrel
