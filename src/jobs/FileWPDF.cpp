/*
 * Draws the pages of a PDF onto the printer's cairo context, after a separate probe process has
 * tried rendering them. The constructor loads the document into memory; PrintPages then probes the
 * requested pages, opens a print document unless the caller already has one open, and calls
 * DrawPage for each entry. Probing comes first so that a page which hangs or crashes the renderer
 * fails the job before a document is begun here. The probe program and page time limit are shared
 * by the whole process.
 */
#include "jobs/detail/FileWPDF.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "BuildConfig.h"
#include "core/AppIdentity.h"
#include "core/CommonUtils.h"
#include "core/Limits.h"
#include "core/Process.h"
#include "printing/KivPrinters.h"

namespace fs = std::filesystem;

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

// Prefers a probe lying beside the running executable and falls back to the build directory. The
// fallback is not checked here; a probe that cannot be started is dealt with in ProbePages.
std::string DefaultProbeProgram() {
    const char* const name = "tavrel-pdf-probe";
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path() / name;
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    return std::string(TAVREL_BUILD_BINARY_DIR) + "/" + name;
}

std::atomic<int64_t> gPageTimeLimitSeconds{limits::kPdfPageRenderTimeLimit.count()};

// The environment of this process, with the file's password added for the
// probe (a command line is visible to every user).
std::vector<std::string> EnvironmentWith(const std::string& entry) {
    // The additions go into a copy, so this process's own environment stays unchanged. An
    // inherited entry of the same name is left out, since with duplicates the probe could read the
    // old value; 20 is the length of the name with its equals sign.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "TAVREL_PDF_PASSWORD=", 20) != 0) env.emplace_back(*e);
    env.push_back(entry);
    return env;
}

}  // namespace

// The default is worked out on the first call and kept from then on.
TProgramName& PdfProbeProgram() {
    static TProgramName program(DefaultProbeProgram());
    return program;
}

// Zero and negative limits are raised to one second.
void SetPdfPageTimeLimit(std::chrono::seconds limit) { gPageTimeLimitSeconds = std::max<int64_t>(limit.count(), 1); }

std::chrono::seconds PdfPageTimeLimit() { return std::chrono::seconds(gPageTimeLimitSeconds.load()); }

// Uses only the part of the version before the first dot: name "Abc" with version "4.2.1" gives
// "/usr/lib/abc4". A version without a dot is used whole, because substr accepts npos as a length.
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
    // The library folder is set before the TPdfDocument is created. An EPdf from loading is
    // rethrown as EJobFile with the file's base name, while the EJobFile of an unreadable file
    // passes through unchanged.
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

// Returns normally when the pages may be drawn and throws EJobFile when they may not. Repeated
// pages are probed once: entries 3, 1, 3 become 1, 3.
void TFileWPDF::ProbePages(const std::vector<std::string>& pages) {
    std::vector<int32_t> distinct;
    for (const std::string& entry : pages) distinct.push_back(PageEntryValue(entry));
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.empty()) return;

    const std::chrono::seconds limit = PdfPageTimeLimit();
    // The probe takes its arguments by position: file, library folder, seconds per page, then the
    // page numbers.
    std::vector<std::string> argv{PdfProbeProgram().Get(), path_, GetPdfLibraryFolder(), std::to_string(limit.count())};
    for (int32_t page : distinct) argv.push_back(std::to_string(page));
    ProcessOptions options;
    options.captureOutput = true;
    // The probe ends a slow page itself; this only catches a probe that hangs
    // between pages.
    options.timeLimit = limit * static_cast<int64_t>(distinct.size()) + std::chrono::seconds(10);
    options.shouldStop = info_.ShouldStop;
    const std::string password = pdf_.GetPassword();
    if (!password.empty()) options.env = EnvironmentWith("TAVREL_PDF_PASSWORD=" + password);
    const ProcessResult result = RunProcess(argv, options);

    // A stop is checked first, so that a cancelled job is not reported as a bad page.
    if (result.stopped) throw EJobFile(kJobStoppedText);
    // Status 127 is the usual sign of a command that was not found. It counts as a missing probe
    // only without output; a probe that has written something did run, and its failure is treated
    // as one.
    if (!result.started || (result.exitCode == 127 && result.output.empty())) {
        // No probe installed: the pages are drawn as they are, unbounded.
        PrinterDebug("The PDF probe " + argv[0] + " could not be started; " + BaseName(path_) + " is drawn without it");
        return;
    }
    if (result.exitCode == 0) return;
    // The page it was at when it ended.
    std::string page = "?";
    // The last "page " in the output names the page in progress. For "page 1\npage 2\n" the match
    // is at 7 and the line break at 13, so one character is taken: "2". Without a match the
    // message shows "?".
    const size_t at = result.output.rfind("page ");
    if (at != std::string::npos) page = result.output.substr(at + 5, result.output.find('\n', at) - at - 5);
    if (result.exitCode == -1 || result.timedOut)
        throw EJobFile(info_.FileName + ": page " + page + " of the PDF file takes longer than " +
                       std::to_string(limit.count()) + " seconds to render");
    throw EJobFile(info_.FileName + ": page " + page + " of the PDF file cannot be rendered");
}

int32_t TFileWPDF::PrintPages(const std::vector<std::string>& pages) {
    // DrawPage multiplies the custom size by dots per inch, so it must be in inches before the
    // first page.
    if (HasCustomSize()) customPaperSize_->ConvertTo(TCustomPaperSize::cpuInches);
    // If a document is already open, it belongs to the caller: this method then neither begins nor
    // ends it, leaves the orientation alone and returns 0 as the job id.
    const bool wasPrinting = printer_.GetPrinting();
    // A pass without pages (manual duplex of one page) submits nothing.
    if (pages.empty() && !wasPrinting) return 0;
    ProbePages(pages);
    if (!wasPrinting) printer_.BeginDoc();
    int32_t jobId = 0;
    size_t drawn = 0;
    try {
        for (size_t i = 0; i < pages.size(); ++i) {
            if (info_.StopWanted()) throw EJobFile(kJobStoppedText);
            DrawPage(PageEntryValue(pages[i]));
            ++drawn;
            // Only between pages: three entries need two calls, and one after the last would add a
            // blank sheet.
            if (i + 1 < pages.size()) printer_.NewPage();
        }
    } catch (...) {
        if (!wasPrinting) {
            // Nothing drawn: no blank sheet either.
            EndDocumentAfterFailure(printer_, drawn == 0);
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
    // PDF sizes are in points, 72 to the inch. At 600 dpi a page of 595 by 842 points is 4958 by
    // 7017 dots.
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
    const bool upright = std::abs(w - compare.Width()) <= tolerance && std::abs(h - compare.Height()) <= tolerance;
    const bool across = !upright && std::abs(w - compare.Height()) <= tolerance &&
                        std::abs(h - compare.Width()) <= tolerance;
    // The negative offset moves the origin from the printable area's corner to the sheet's corner.
    // A page of another size starts at the printable corner and keeps its own size; it is not
    // shrunk to fit.
    const int32_t x = upright || across ? -area.Left : 0;
    const int32_t y = upright || across ? -area.Top : 0;

    cairo_t* cr = printer_.Canvas().PageContext();
    // This must come before the scaling below, which divides by the page size.
    if (!cr || size.Width <= 0 || size.Height <= 0) return;
    cairo_save(cr);
    if (across) {
        // A landscape page on a portrait sheet (or the other way round) is
        // turned a quarter, its top along the sheet's left edge, so all of it
        // lands on the sheet.
        cairo_translate(cr, x, y + w);
        cairo_rotate(cr, -M_PI / 2);
    } else {
        cairo_translate(cr, x, y);
    }
    // Applied last, so the offsets above stay in printer dots while the page is drawn in points.
    cairo_scale(cr, w / size.Width, h / size.Height);
    try {
        document_->RenderPage(index, cr);
    } catch (...) {
        // The saved state is restored on failure too, so the turn and scale do not carry over to
        // later drawing on this context.
        cairo_restore(cr);
        throw;
    }
    cairo_restore(cr);
}

}  // namespace tavrel
