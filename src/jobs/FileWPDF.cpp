#include "jobs/FileWPDF.h"

#include <cairo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/AppIdentity.h"
#include "core/CommonUtils.h"
#include "printing/KivPrinters.h"

namespace tavrel {

namespace {

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EJobFile("Unable to open file \"" + path + "\": " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw EJobFile("Unable to read file \"" + path + "\"");
    return bytes;
}

}  // namespace

std::string GetPdfLibraryFolder() {
    std::string name = InternalName();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string version = GetAppVersion();
    return "/usr/lib/" + name + version.substr(0, version.find('.'));
}

std::unique_ptr<TFileBase> TJobFilePDFInfo::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileWPDF>(JobFilePath(*this), printer, *this);
}

TFileWPDF::TFileWPDF(std::string path, TPrinter& printer, TJobFilePDFInfo& info)
    : TFileBase(std::move(path), printer, info), pdf_(info) {
    SetPdfLibraryFolder(GetPdfLibraryFolder());
    document_ = std::make_unique<TPdfDocument>();
    try {
        document_->LoadFromMemory(ReadWholeFile(path_), info.GetPassword());
    } catch (const EPdf& e) {
        throw EJobFile("Could not open the PDF file " + BaseName(path_) + ": " + e.what());
    }
}

TFileWPDF::~TFileWPDF() = default;

int32_t TFileWPDF::PageCount() { return document_ ? document_->PageCount() : 0; }

int32_t TFileWPDF::PrintPages(const std::vector<std::string>& pages) {
    if (HasCustomSize()) customPaperSize_->ConvertTo(TCustomPaperSize::cpuInches);
    const bool wasPrinting = printer_.GetPrinting();
    // A pass without pages (manual duplex of one page) submits nothing.
    if (pages.empty() && !wasPrinting) return 0;
    if (!wasPrinting) printer_.BeginDoc();
    int32_t jobId = 0;
    try {
        for (size_t i = 0; i < pages.size(); ++i) {
            DrawPage(PageEntryValue(pages[i]));
            if (i + 1 < pages.size()) printer_.NewPage();
        }
    } catch (...) {
        if (!wasPrinting) {
            EndDocumentAfterFailure(printer_, false);
            printer_.SetOrientation(TPrinterOrientation::poPortrait);
        }
        throw;
    }
    if (!wasPrinting) {
        jobId = printer_.EndDoc();
        printer_.SetOrientation(TPrinterOrientation::poPortrait);
    }
    return jobId;
}

void TFileWPDF::DrawPage(int pageNumber) {
    const int index = pageNumber - 1;
    const TPdfPageSize size = document_->PageSize(index);
    const int xdpi = std::max(printer_.GetXDPI(), 1);
    const int ydpi = std::max(printer_.GetYDPI(), 1);
    const int32_t w = RoundHalfEven(size.Width / 72.0 * xdpi);
    const int32_t h = RoundHalfEven(size.Height / 72.0 * ydpi);

    TRect32 area, compare;
    if (HasCustomSize()) {
        const TRect32 work = printer_.PaperSize().GetPaperRect().WorkRect;
        area = {work.Left, work.Top, RoundHalfEven(customPaperSize_->Width() * xdpi),
                RoundHalfEven(customPaperSize_->Height() * ydpi)};
        compare = area;
    } else {
        const TPaperRect paper = printer_.PaperSize().GetPaperRect();
        area = paper.WorkRect;
        compare = paper.PhysicalRect;
    }
    // A page of the paper's size (either way round, within 3 mm) is placed
    // on the sheet itself, so its own margins stay where the file has them.
    const int32_t tolerance = RoundHalfEven(3 / 25.4 * xdpi);
    const bool matches =
        (std::abs(w - compare.Width()) <= tolerance && std::abs(h - compare.Height()) <= tolerance) ||
        (std::abs(w - compare.Height()) <= tolerance && std::abs(h - compare.Width()) <= tolerance);
    const int32_t x = matches ? -area.Left : 0;
    const int32_t y = matches ? -area.Top : 0;

    cairo_t* cr = printer_.Canvas().PageContext();
    if (!cr || size.Width <= 0 || size.Height <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, w / size.Width, h / size.Height);
    try {
        document_->RenderPage(index, cr);
    } catch (...) {
        cairo_restore(cr);
        throw;
    }
    cairo_restore(cr);
}

}  // namespace tavrel
