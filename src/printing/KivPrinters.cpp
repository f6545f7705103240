/*
 * Runs the life of a print job and the choice of printer and paper, leaving the device work to
 * Do... hooks whose versions here do little or nothing. TPrinter fills its printer list on first
 * use, selects a printer, then takes a document from BeginDoc through pages to EndDoc or Abort;
 * printing_ guards that order. Outside raw mode the canvas is told of a step before the matching
 * driver hook. TPaperSize works through its owning printer and falls back on a small built-in
 * paper table when the driver lists no papers.
 */
#include "printing/KivPrinters.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace tavrel {

std::unique_ptr<TPrinter> Printer;

namespace {

// A function-local static is built on first use, so debug text can be sent even while other
// globals are still being constructed.
std::mutex& DebugLock() {
    static std::mutex lock;
    return lock;
}

// Read and replaced under DebugLock, which callers must hold.
TPrinterDebugSink& DebugSink() {
    static TPrinterDebugSink sink;
    return sink;
}

// Folds A to Z without asking the locale; bytes of UTF-8 letters pass unchanged, so accented
// capitals stay distinct from their small forms.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameTextAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string Quoted(const char* before, const std::string& name, const char* after) {
    return std::string(before) + "\"" + name + "\"" + after;
}

}  // namespace

// Halves go to the even neighbour: 8.5 gives 8 and 9.5 gives 10. The value must fit in 32 bits
// after rounding.
int32_t RoundHalfEven(double value) {
    // The default rounding mode rounds halves to even; make sure of it here,
    // a library may have changed it on this thread.
    const int saved = std::fegetround();
    if (saved != FE_TONEAREST) std::fesetround(FE_TONEAREST);
    const long r = std::lrint(value);
    // The thread gets back the mode it came with, so other code's arithmetic is not disturbed.
    if (saved != FE_TONEAREST) std::fesetround(saved);
    return static_cast<int32_t>(r);
}

// Gives the first match, ignoring ASCII case, or -1; callers rely on -1 for "not listed".
int IndexOfText(const std::vector<std::string>& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i)
        if (SameTextAscii(list[i], name)) return static_cast<int>(i);
    return -1;
}

// An empty sink sends later text to stderr again.
void SetPrinterDebugSink(TPrinterDebugSink sink) {
    std::lock_guard<std::mutex> guard(DebugLock());
    DebugSink() = std::move(sink);
}

// The sink runs with the lock held, so calls from several threads do not overlap. For the same
// reason a sink must not call PrinterDebug or SetPrinterDebugSink itself: the mutex is not
// recursive.
void PrinterDebug(const std::string& text) {
    std::lock_guard<std::mutex> guard(DebugLock());
    if (DebugSink()) {
        DebugSink()(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

// ---------------------------------------------------------------------------
// TPaperSize

TPaperSize::TPaperSize(TPrinter* owner) : owner_(owner) {
    if (!owner_) throw Exception("TMediaSize.Create, aOwner must be defined!");
}

TPaperSize::~TPaperSize() = default;

// The list is kept for one printer index and filled again when the index differs or the list is
// empty. A printer is selected before the driver is asked, because papers depend on it; the index
// is noted last, after that selection has settled.
void TPaperSize::EnsurePaperList() {
    if (!supported_.empty() && owner_->GetPrinterIndex() == lastPrinterIndex_) return;
    owner_->SelectKeptOrDefaultPrinter();
    supported_.clear();
    useInternal_ = false;
    owner_->DoListPapers(supported_);
    if (supported_.empty()) UseInternalPapers();
    lastPrinterIndex_ = owner_->GetPrinterIndex();
}

void TPaperSize::UseInternalPapers() {
    // Rebuilt at each fill: a newly selected printer may have another resolution.
    struct Entry {
        const char* name;
        double width, height;
    };
    // Sizes are in points, 72 to the inch. At 600 dpi Letter becomes 612 * 600 / 72 = 5100 by 6600
    // dots.
    static const Entry kPapers[] = {{"Letter", 612, 792}, {"A4", 595, 842}, {"Legal", 612, 1008}};
    const double xdpi = owner_->GetXDPI();
    const double ydpi = owner_->GetYDPI();
    internal_.clear();
    for (const Entry& e : kPapers) {
        InternalPaper p;
        p.Name = e.name;
        p.Rect.PhysicalRect = {0, 0, RoundHalfEven(e.width * xdpi / 72), RoundHalfEven(e.height * ydpi / 72)};
        // No margins are known for these papers, so the whole sheet counts as printable.
        p.Rect.WorkRect = p.Rect.PhysicalRect;
        internal_.push_back(p);
    }
    supported_.clear();
    for (const InternalPaper& p : internal_) supported_.push_back(p.Name);
    // Letter, the first entry, is both the current and the default paper after a fill.
    internalIndex_ = 0;
    useInternal_ = true;
}

// Stored rectangles are upright; in landscape the result is turned by a quarter. Returns the
// paper's index, or -1 with an emptied rectangle when the name is unknown.
int TPaperSize::InternalPaperRect(const std::string& name, TPaperRect& rect) {
    rect = TPaperRect{};
    int index = -1;
    for (size_t i = 0; i < internal_.size(); ++i)
        if (SameTextAscii(internal_[i].Name, name)) index = static_cast<int>(i);
    if (index < 0) return -1;
    const TPaperRect& stored = internal_[static_cast<size_t>(index)].Rect;
    if (IsLandscape(owner_->GetOrientation())) {
        // The sides swap: 5100 by 6600 becomes 6600 by 5100. The upright sheet's top margin moves
        // to the left, its right margin to the top and its left margin to the bottom.
        rect.PhysicalRect = {0, 0, stored.PhysicalRect.Bottom, stored.PhysicalRect.Right};
        rect.WorkRect.Left = stored.WorkRect.Top;
        rect.WorkRect.Top = stored.PhysicalRect.Right - stored.WorkRect.Right;
        rect.WorkRect.Right = stored.WorkRect.Bottom;
        rect.WorkRect.Bottom = stored.PhysicalRect.Right - stored.WorkRect.Left;
    } else {
        rect = stored;
    }
    return index;
}

const std::vector<std::string>& TPaperSize::GetPaperNames() {
    EnsurePaperList();
    return supported_;
}

std::string TPaperSize::GetDefaultPaperName() {
    EnsurePaperList();
    if (useInternal_) return supported_.front();
    return owner_->DoReadDefaultPaperName();
}

// A driver that names no current paper is taken to use its default one.
std::string TPaperSize::GetPaperName() {
    EnsurePaperList();
    std::string name;
    if (useInternal_) {
        name = supported_[static_cast<size_t>(internalIndex_)];
    } else {
        name = owner_->DoReadPaperName();
    }
    if (name.empty()) name = GetDefaultPaperName();
    return name;
}

void TPaperSize::SetPaperName(const std::string& name) {
    EnsurePaperList();
    const int index = IndexOfText(supported_, name);
    if (index < 0) throw EPrinter(Quoted("Paper ", name, " not supported!"));
    // The list's own spelling goes to the printing service: "a4" asks for "A4".
    const std::string listed = supported_[static_cast<size_t>(index)];
    // Choosing the current paper again does not reach the driver.
    if (listed == GetPaperName()) return;
    if (useInternal_) {
        for (size_t i = 0; i < internal_.size(); ++i)
            if (SameTextAscii(internal_[i].Name, listed)) internalIndex_ = static_cast<int>(i);
    } else {
        owner_->DoWritePaperName(listed);
    }
}

// The name is checked against the list first, so an unlisted paper and a listed one without
// measurements give different errors. A negative answer from either source means no rectangle.
TPaperRect TPaperSize::RectOfPaper(const std::string& name) {
    TPaperRect rect;
    EnsurePaperList();
    const int index = IndexOfText(supported_, name);
    if (index < 0) throw EPrinter(Quoted("Paper ", name, " not supported!"));
    const std::string listed = supported_[static_cast<size_t>(index)];
    const int found = useInternal_ ? InternalPaperRect(listed, rect) : owner_->DoReadPaperRect(listed, rect);
    if (found < 0) throw EPrinter(Quoted("The paper ", name, " has no defined rectangle!"));
    return rect;
}

TPaperRect TPaperSize::GetPaperRect() { return RectOfPaper(GetPaperName()); }
// Width and height are those of the whole sheet, while TPrinter's PageWidth and PageHeight measure
// the printable part.
int32_t TPaperSize::GetWidth() { return GetPaperRect().PhysicalRect.Width(); }
int32_t TPaperSize::GetHeight() { return GetPaperRect().PhysicalRect.Height(); }

// ---------------------------------------------------------------------------
// TPrinter

TPrinter::TPrinter() = default;

TPrinter::~TPrinter() {
    // Keeps Printers() from filling the list again while the object is being torn down.
    destroying_ = true;
    try {
        TPrinter::DoRelease();
    } catch (const std::exception& e) {
        PrinterDebug(std::string("TPrinter.Destroy: ") + e.what());
    }
}

// Runs once; a second call returns at released_. A derived class that needs its own hooks here has
// to call it from its own destructor, since by the base destructor the derived part is gone.
void TPrinter::DoRelease() {
    if (released_) return;
    released_ = true;
    if (printing_) {
        // A destructor must not throw: an open document that cannot be
        // ended cleanly is only reported.
        try {
            Abort();
        } catch (const std::exception& e) {
            PrinterDebug(std::string("TPrinter: aborting the open document failed: ") + e.what());
        }
    }
    // The canvas goes after the abort, because EndDoc still uses it.
    bins_.reset();
    mediaTypes_.reset();
    canvas_.reset();
    paperSize_.reset();
    DropPrinterAndFontLists();
}

void TPrinter::DropPrinterAndFontLists() {
    if (printers_) {
        // The hook runs while the list object still exists, so an override can read the entries it
        // has to free.
        DoClearPrinterList();
        printers_.reset();
    }
    if (fonts_) {
        DoClearFontList();
        fonts_.reset();
    }
}

const std::vector<std::string>& TPrinter::Printers() {
    if (!printers_) printers_ = std::make_unique<std::vector<std::string>>();
    if (!listFilled_ && !destroying_) {
        // Set before the listing, because selecting a printer calls Printers() again; without the
        // flag that would recurse.
        listFilled_ = true;
        DoListPrinters(*printers_);
        if (!printers_->empty()) SelectKeptOrDefaultPrinter();
        DoPrepare();
    }
    return *printers_;
}

void TPrinter::SelectKeptOrDefaultPrinter() {
    if (printerIndex_ < 0 && !Printers().empty()) SetPrinterIndex(0);
}

// With printers listed but none selected it answers 0, the one SelectKeptOrDefaultPrinter would
// take; -1 means the list is empty.
int TPrinter::GetPrinterIndex() {
    if (printerIndex_ < 0 && !Printers().empty()) return 0;
    return printerIndex_;
}

// -1 asks for the default printer through the name "*". An index equal to the current one returns
// before the printing check, so it is harmless during a document.
void TPrinter::SetPrinterIndex(int index) {
    if (index == printerIndex_) return;
    EnsurePrintingState(false);
    const std::vector<std::string>& list = Printers();
    if (list.empty()) throw EPrinter("No printers defined!");
    std::string name;
    if (index == -1) {
        name = "*";
    } else if (index < -1 || index >= static_cast<int>(list.size())) {
        throw EPrinter("Printer index out of range!");
    } else {
        name = list[static_cast<size_t>(index)];
    }
    SetPrinter(name);
    // The font list belonged to the earlier printer.
    DoClearFontList();
}

std::string TPrinter::GetPrinterName() {
    const int index = GetPrinterIndex();
    if (index < 0) return {};
    const std::vector<std::string>& list = Printers();
    return index < static_cast<int>(list.size()) ? list[static_cast<size_t>(index)] : std::string();
}

// "*" lists the printers anew and takes the first, so a driver must put its default printer at the
// front. An empty name, or the name of the current printer, keeps the selection.
void TPrinter::SetPrinter(const std::string& name) {
    if (name == "*") {
        const int kept = printerIndex_;
        // With no index set, Refresh has no earlier printer to restore.
        printerIndex_ = -1;
        Refresh();
        const std::vector<std::string>& list = Printers();
        if (!list.empty()) {
            const int i = DoSelectPrinter(list.front());
            // The driver answers with the index it selected, so anything but 0 means the first
            // printer was not taken.
            if (i != 0) {
                // Put the earlier printer back when it is still listed after the refresh.
                if (kept >= 0 && kept < static_cast<int>(list.size()))
                    printerIndex_ = DoSelectPrinter(list[static_cast<size_t>(kept)]);
                throw EPrinter("Unable to set default printer!");
            }
            printerIndex_ = 0;
        }
    } else {
        const std::vector<std::string>& list = Printers();
        if (!list.empty() && !name.empty() && IndexOfText(list, name) != printerIndex_) {
            const int i = DoSelectPrinter(name);
            if (i < 0) throw EPrinter(Quoted("Printer ", name, " doesn't exist."));
            printerIndex_ = i;
        }
    }
    AfterPrinterSelect();
}

void TPrinter::Refresh() {
    EnsurePrintingState(false);
    // The name is kept, not the index, because the new list may have another order.
    std::string kept;
    if (printerIndex_ >= 0 && printers_ && printerIndex_ < static_cast<int>(printers_->size()))
        kept = (*printers_)[static_cast<size_t>(printerIndex_)];
    DropPrinterAndFontLists();
    Printers();
    // Filling the list selects its first printer; this clears that choice so that the kept name is
    // looked up afresh.
    printerIndex_ = -1;
    // A printer gone from the new list is looked up as -1, which equals the index just reset, so
    // SetPrinter leaves nothing selected instead of reporting it missing.
    if (!kept.empty()) SetPrinter(kept);
}

void TPrinter::BeginDoc() {
    EnsurePrintingState(false);
    SelectKeptOrDefaultPrinter();
    // Set before the hooks, because BeginPage demands a running document.
    printing_ = true;
    aborted_ = false;
    pageNumber_ = 1;
    if (!rawMode_) {
        Canvas().Refresh();
        Canvas().BeginDoc();
    }
    DoBeginDoc();
    BeginPage();
    if (!rawMode_) Canvas().Font().PixelsPerInch = GetYDPI();
}

void TPrinter::BeginPage() {
    EnsurePrintingState(true);
    ++pageNumber_;
    if (!rawMode_) Canvas().BeginPage();
    DoStartPage();
}

void TPrinter::EndPage() {
    if (!rawMode_) Canvas().EndPage();
    DoFinishPage();
}

// A driver with its own page change gets one DoAddPage in place of the DoFinishPage and
// DoStartPage pair, and the canvas one NewPage.
void TPrinter::NewPage() {
    if (!HasOwnNewPage()) {
        EndPage();
        BeginPage();
        return;
    }
    EnsurePrintingState(true);
    ++pageNumber_;
    if (!rawMode_) Canvas().NewPage();
    DoAddPage();
}

int TPrinter::EndDoc() {
    EndPage();
    EnsurePrintingState(true);
    if (!rawMode_) Canvas().EndDoc();
    // The driver learns here whether the job was aborted, and its answer becomes EndDoc's result.
    // If it or the canvas throws, printing_ stays set and the document still counts as open.
    const int r = DoFinishDoc(aborted_);
    printing_ = false;
    aborted_ = false;
    pageNumber_ = 0;
    return r;
}

// The driver cancels first; the normal end then runs with aborted_ set, so canvas and page are
// closed as usual. A successful end clears the flag again.
int TPrinter::Abort() {
    EnsurePrintingState(true);
    DoCancelDoc();
    aborted_ = true;
    return EndDoc();
}

bool TPrinter::GetRawMode() const { return rawMode_; }
bool TPrinter::GetPrinting() const { return printing_; }
bool TPrinter::GetAborted() const { return aborted_; }

void TPrinter::SetRawMode(bool value) {
    if (value == rawMode_) return;
    EnsurePrintingState(false);
    // The hook still sees the old mode.
    BeforeRawModeChange();
    rawMode_ = value;
}

void TPrinter::EnsurePrintingState(bool expected) {
    if (printing_ != expected) throw EPrinter(expected ? "Printer is not printing" : "Printer is printing");
}

void TPrinter::EnsureRawModeState(bool expected, const std::string& message) {
    if (rawMode_ == expected) return;
    if (!message.empty()) throw EPrinter(message);
    throw EPrinter(expected ? "Printer is not in Raw Mode" : "Printer is in Raw Mode");
}

TPrinterCanvas& TPrinter::Canvas() {
    // Checked before the kept canvas is handed out, so one made earlier is not reachable in raw
    // mode.
    EnsureRawModeState(false, "Canvas not allowed in Raw Mode");
    if (canvas_) return *canvas_;
    const TPrinterCanvasClass canvasClass = GetCanvasClass();
    if (!canvasClass) throw Exception("Canvas Class not defined.");
    canvas_ = canvasClass(this);
    return *canvas_;
}

// A class set on the printer wins over the driver's default; raw mode has none.
TPrinterCanvasClass TPrinter::GetCanvasClass() {
    if (rawMode_) return nullptr;
    if (canvasClass_) return canvasClass_;
    return DoReadDefaultCanvasClass();
}

int TPrinter::GetCopies() {
    const int n = DoReadCopies();
    return n < 1 ? 1 : n;
}

// Counts below 1 become 1, as they do when read.
void TPrinter::SetCopies(int copies) {
    EnsurePrintingState(false);
    if (Printers().empty()) throw EPrinter("No printers found.");
    DoWriteCopies(copies < 1 ? 1 : copies);
}

TPrinterOrientation TPrinter::GetOrientation() { return DoReadOrientation(); }
void TPrinter::SetOrientation(TPrinterOrientation o) { DoWriteOrientation(o); }

TPaperSize& TPrinter::PaperSize() {
    if (!paperSize_) paperSize_ = std::make_unique<TPaperSize>(this);
    return *paperSize_;
}

int TPrinter::PageWidth() {
    // Without printers the answer is 0, not the error a paper lookup could raise.
    if (Printers().empty()) return 0;
    return PaperSize().GetPaperRect().WorkRect.Width();
}

int TPrinter::PageHeight() {
    if (Printers().empty()) return 0;
    return PaperSize().GetPaperRect().WorkRect.Height();
}

std::string TPrinter::GetDefaultBinName() { return DoReadDefaultBinName(); }
std::string TPrinter::GetBinName() { return DoReadBinName(); }

void TPrinter::SetBinName(const std::string& name) {
    EnsurePrintingState(false);
    DoWriteBinName(name);
}

void TPrinter::ResetToDefaultBin() { DoWriteBinName(DoReadDefaultBinName()); }
std::string TPrinter::GetMediaType() { return DoReadMediaType(); }
void TPrinter::SetMediaType(const std::string& name) { DoWriteMediaType(name); }

const std::vector<std::string>& TPrinter::GetBins() {
    if (!bins_) bins_ = std::make_unique<std::vector<std::string>>();
    // Asked again at each call, with the vector still holding the last answer: the hook must empty
    // it before adding. The returned reference therefore changes with the next call.
    DoListBins(*bins_);
    return *bins_;
}

const std::vector<std::string>& TPrinter::GetMediaTypes() {
    if (!mediaTypes_) mediaTypes_ = std::make_unique<std::vector<std::string>>();
    DoListMediaTypes(*mediaTypes_);
    return *mediaTypes_;
}

TPrinterState TPrinter::GetPrinterState() { return DoReadPrinterState(); }

std::string TPrinter::GetPort() { return {}; }
bool TPrinter::GetIsShared() { return false; }
TDuplexOption TPrinter::GetDuplex() { return TDuplexOption::doSimplex; }
void TPrinter::SetDuplex(TDuplexOption) {}
TPrinterType TPrinter::GetPrinterType() { return TPrinterType::ptLocal; }
bool TPrinter::GetAcceptsJobs() { return true; }
bool TPrinter::GetRendersCopies() { return true; }
// One dot per inch keeps the paper arithmetic defined for a driver without a resolution: Letter
// then measures 8 by 11, as 8.5 rounds to 8.
int TPrinter::GetXDPI() { return 1; }
int TPrinter::GetYDPI() { return 1; }
std::string TPrinter::GetManufacturer() { return {}; }
bool TPrinter::PaperRectIsTurned() { return IsLandscape(GetOrientation()); }

// Reports failure with nothing written, for drivers that take no raw data.
bool TPrinter::Write(const void*, size_t, size_t& written) {
    written = 0;
    return false;
}

void TPrinter::DoBeginDoc() {}
void TPrinter::DoAddPage() {}
void TPrinter::DoStartPage() {}
void TPrinter::DoFinishPage() {}
int TPrinter::DoFinishDoc(bool) { return 0; }
void TPrinter::DoCancelDoc() {}
// An override has to clear listFilled_ too, or the next Printers() would answer with a new, empty
// list.
void TPrinter::DoClearPrinterList() { listFilled_ = false; }
void TPrinter::DoClearFontList() {
    if (fonts_) fonts_->clear();
}
void TPrinter::DoListPrinters(std::vector<std::string>&) {}
void TPrinter::DoListFonts(std::vector<std::string>&) {}
void TPrinter::DoListPapers(std::vector<std::string>&) {}
void TPrinter::DoListBins(std::vector<std::string>&) {}
void TPrinter::DoListMediaTypes(std::vector<std::string>&) {}
void TPrinter::DoPrepare() {}
// Negative means no such printer, which SetPrinter turns into an error.
int TPrinter::DoSelectPrinter(const std::string&) { return -1; }
int TPrinter::DoReadCopies() { return 1; }
void TPrinter::DoWriteCopies(int) {}
TPrinterOrientation TPrinter::DoReadOrientation() { return TPrinterOrientation::poPortrait; }
void TPrinter::DoWriteOrientation(TPrinterOrientation) {}
std::string TPrinter::DoReadDefaultPaperName() { return {}; }
std::string TPrinter::DoReadPaperName() { return {}; }
void TPrinter::DoWritePaperName(const std::string&) {}
std::string TPrinter::DoReadDefaultBinName() { return {}; }
std::string TPrinter::DoReadBinName() { return {}; }
std::string TPrinter::DoReadMediaType() { return {}; }

// Nothing is stored. The warning appears when the driver lists bins; without bins the request is
// dropped silently.
void TPrinter::DoWriteBinName(const std::string& name) {
    if (!GetBins().empty()) PrinterDebug("Warning: bin " + name + " is not allowed");
}

void TPrinter::DoWriteMediaType(const std::string& name) {
    if (!GetMediaTypes().empty()) PrinterDebug("Warning: media type " + name + " is not allowed");
}

// -1 makes RectOfPaper report a paper without a rectangle.
int TPrinter::DoReadPaperRect(const std::string&, TPaperRect&) { return -1; }
TPrinterState TPrinter::DoReadPrinterState() { return TPrinterState::psNoDefine; }
// False makes NewPage end the page and begin another.
bool TPrinter::HasOwnNewPage() const { return false; }
void TPrinter::BeforeRawModeChange() {}
void TPrinter::AfterPrinterSelect() {}
TPrinterCanvasClass TPrinter::DoReadDefaultCanvasClass() { return &TPrinterCanvas::Make; }

}  // namespace tavrel
