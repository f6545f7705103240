// One interface to a printer for the rest of the service: the installed
// printers and the selected one, papers with their geometry, trays (bins),
// media types, copies, orientation, duplex, resolution, and the document
// cycle, drawn on a canvas or, in raw mode, written as bytes that reach the
// printer untouched.  EndDoc answers the printing service's job id.
//
// A printer object is used by one thread at a time and holds no lock; the
// canvas needs no GUI toolkit, so any thread may print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Exceptions.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoLayout PangoLayout;

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EPrinter, Exception);

enum class TDuplexOption { doDefault = 0, doSimplex = 1, doDuplexLongEdge = 2, doDuplexShortEdge = 3 };
enum class TPrinterOrientation { poPortrait = 0, poLandscape = 1, poReverseLandscape = 2, poReversePortrait = 3 };
inline bool IsLandscape(TPrinterOrientation o) {
    return o == TPrinterOrientation::poLandscape || o == TPrinterOrientation::poReverseLandscape;
}
enum class TPrinterState { psNoDefine = 0, psReady = 1, psPrinting = 2, psStopped = 3 };
enum class TPrinterType { ptLocal = 0, ptNetwork = 1 };

struct TRect32 {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    int32_t Width() const { return Right - Left; }
    int32_t Height() const { return Bottom - Top; }
    bool operator==(const TRect32&) const = default;
};

// Printer dots: the whole sheet (origin 0, 0) and the printable area.
struct TPaperRect {
    TRect32 PhysicalRect;
    TRect32 WorkRect;
    bool operator==(const TPaperRect&) const = default;
};

// Round to the nearest integer, halves to even (the geometry's rounding).
int32_t RoundHalfEven(double value);
// ASCII case-insensitive index of a name in a list, -1 when absent.
int IndexOfText(const std::vector<std::string>& list, const std::string& name);

// Diagnostics of the printer layer (refused trays, missing attributes,
// failures swallowed by destructors).  They never go to the log file; the
// default sink writes them to standard error.
using TPrinterDebugSink = std::function<void(const std::string&)>;
void SetPrinterDebugSink(TPrinterDebugSink sink);
void PrinterDebug(const std::string& text);

class TPrinter;
class TPrinterCanvas;

// A canvas "class": makes a canvas for a printer.  nullptr = none.
using TPrinterCanvasClass = std::unique_ptr<TPrinterCanvas> (*)(TPrinter* printer);

// ---------------------------------------------------------------------------
// Papers of a printer: the printer's own list, or the internal Letter, A4 and
// Legal when it lists none.  Names are matched without regard to ASCII case.
class TPaperSize {
public:
    explicit TPaperSize(TPrinter* owner);
    ~TPaperSize();
    TPaperSize(const TPaperSize&) = delete;
    TPaperSize& operator=(const TPaperSize&) = delete;

    const std::vector<std::string>& GetPaperNames();
    std::string GetDefaultPaperName();
    std::string GetPaperName();
    void SetPaperName(const std::string& name);
    TPaperRect GetPaperRect();
    TPaperRect RectOfPaper(const std::string& name);
    int32_t GetWidth();
    int32_t GetHeight();

private:
    struct InternalPaper {
        std::string Name;
        TPaperRect Rect;
    };
    void EnsurePaperList();
    void UseInternalPapers();
    int InternalPaperRect(const std::string& name, TPaperRect& rect);

    TPrinter* owner_;
    std::vector<std::string> supported_;
    int lastPrinterIndex_ = -2;
    std::vector<InternalPaper> internal_;
    bool useInternal_ = false;
    int internalIndex_ = 0;
};

// ---------------------------------------------------------------------------
// Canvas.  Coordinates are printer dots with the origin at the top-left
// corner of the printable area; x runs at the horizontal resolution and y at
// the vertical one, while glyphs and pictures keep their true proportions on
// paper.  Every drawing call first checks that the printer is printing.

struct TCanvasFont {
    std::string Name;  // font family; empty = the canvas's default face
    double Size = 10;  // points
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool StrikeOut = false;
    uint32_t Color = 0x000000;  // 0xRRGGBB
    int PixelsPerInch = 96;     // set to the printer's vertical resolution by BeginDoc
};

enum class TPixelFormat { Grey8, RGB24, BGR24, RGBA32, BGRA32 };

// A picture in memory, not owned.  Alpha is straight (not premultiplied).
struct TPixelBuffer {
    const uint8_t* Pixels = nullptr;
    int Width = 0;
    int Height = 0;
    std::ptrdiff_t Stride = 0;  // bytes from one stored row to the next (at least a row's bytes)
    TPixelFormat Format = TPixelFormat::RGB24;
    bool BottomUp = false;  // the first stored row is the bottom row
};

class TPrinterCanvas {
public:
    explicit TPrinterCanvas(TPrinter* printer);
    virtual ~TPrinterCanvas();
    TPrinterCanvas(const TPrinterCanvas&) = delete;
    TPrinterCanvas& operator=(const TPrinterCanvas&) = delete;

    static std::unique_ptr<TPrinterCanvas> Make(TPrinter* printer);

    virtual void BeginDoc();
    virtual void NewPage();
    virtual void BeginPage();
    virtual void EndPage();
    virtual void EndDoc();
    // Called before every drawing change.
    virtual void Changing();
    // Forgets cached drawing objects (fonts are looked up again).
    void Refresh();

    TPrinter* Printer() const { return printer_; }
    std::string Title;
    int PageNumber() const { return pageNumber_; }
    int TopMargin = 0;
    int LeftMargin = 0;
    int BottomMargin = 0;
    int RightMargin = 0;

    int GetXDPI() const;
    int GetYDPI() const;
    void SetXDPI(int dpi) { xdpi_ = dpi; }
    void SetYDPI(int dpi) { ydpi_ = dpi; }
    TPrinterOrientation GetOrientation() const;
    void SetOrientation(TPrinterOrientation o) { orientation_ = o; }
    int GetPaperWidth() const;
    int GetPaperHeight() const;
    void SetPaperWidth(int dots) { paperWidth_ = dots; }
    void SetPaperHeight(int dots) { paperHeight_ = dots; }

    TCanvasFont& Font() { return font_; }

    // Drawing, in dots.  Text is UTF-8; (x, y) is the top-left of its box.
    void TextOut(int x, int y, const std::string& text);
    int TextWidth(const std::string& text);
    int TextHeight(const std::string& text);
    // The picture is scaled to fill the rectangle.
    void StretchDraw(const TRect32& dest, const TPixelBuffer& picture);
    void FillRect(const TRect32& rect, uint32_t color);
    void Line(int x1, int y1, int x2, int y2, uint32_t color, int widthDots = 1);

    // The current page's cairo context for vector renderers.  Its user space
    // is this canvas's dot space (scale by XDPI / 72 and YDPI / 72 to draw in
    // points); callers save and restore around their work.  nullptr when the
    // canvas has no page surface.
    cairo_t* PageContext();
    // Keeps a picture drawn on the current page (one reference taken) until
    // the page is written out.  cairo records a page before it writes it and
    // copies every picture that goes away before then: a large picture would
    // sit in memory twice.
    void HoldForPage(cairo_surface_t* picture);

protected:
    // Drops the pictures held for the page that was just written out.
    void ReleaseHeld();

    // Where and how the page being drawn sits on its sheet.
    struct PageSetup {
        double SheetWidthPt = 0;  // the sheet as fed, in points
        double SheetHeightPt = 0;
        int QuarterTurns = 0;  // content turned: 1 = 90 deg counter-clockwise, 2 = 180, 3 = 90 clockwise
        double OriginX = 0;    // printable area's top-left, dots
        double OriginY = 0;
        double XDPI = 300;
        double YDPI = 300;
    };
    // The setup the next page gets from the printer (or this canvas's own sizes).
    PageSetup CurrentPageSetup() const;
    // Puts the dot space of the setup onto cr_.
    void ApplyPageSetup(const PageSetup& setup);
    // Called before the first drawing on a page; surface-backed canvases
    // create or size their page here and set cr_.
    virtual void PreparePage();

    // The context of the page being drawn (nullptr: nothing to draw on).
    cairo_t* cr_ = nullptr;
    // Something was drawn on the current page (its setup is done).
    bool pageStarted_ = false;
    PageSetup page_;

private:
    // A layout with the current font and the text, kept between calls; set
    // up for cr.  Layouts are remade when another thread draws (each
    // thread has its own font map).
    PangoLayout* Layout(cairo_t* cr, PangoLayout*& slot, const std::string& text);
    void DropLayouts();
    cairo_t* MeasureContext();
    // Checks the printer, prepares the page; answers the context to draw on.
    cairo_t* DrawingContext();

    TPrinter* printer_;
    int pageNumber_ = 0;
    int xdpi_ = 0;
    int ydpi_ = 0;
    TPrinterOrientation orientation_ = TPrinterOrientation::poPortrait;
    int paperWidth_ = 0;
    int paperHeight_ = 0;
    TCanvasFont font_;
    cairo_surface_t* measureSurface_ = nullptr;
    cairo_t* measureCr_ = nullptr;
    PangoLayout* measureLayout_ = nullptr;
    PangoLayout* drawLayout_ = nullptr;
    std::thread::id layoutThread_;
    std::vector<cairo_surface_t*> held_;
};

// A canvas that writes the document into a file.
class TFilePrinterCanvas : public TPrinterCanvas {
public:
    using TPrinterCanvas::TPrinterCanvas;
    std::string OutputFileName;
};

// ---------------------------------------------------------------------------
class TPrinter {
public:
    virtual ~TPrinter();
    TPrinter(const TPrinter&) = delete;
    TPrinter& operator=(const TPrinter&) = delete;

    // Printer list and selection.
    const std::vector<std::string>& Printers();
    int GetPrinterIndex();
    void SetPrinterIndex(int index);
    std::string GetPrinterName();
    void SetPrinter(const std::string& name);  // "*" = the default printer
    void Refresh();

    // Document cycle; EndDoc and Abort answer the job id.
    void BeginDoc();
    void NewPage();
    void BeginPage();
    void EndPage();
    int EndDoc();
    int Abort();
    int PageNumber() const { return pageNumber_; }

    bool GetRawMode() const;
    void SetRawMode(bool value);
    bool GetPrinting() const;
    bool GetAborted() const;

    TPrinterCanvas& Canvas();
    TPrinterCanvasClass GetCanvasClass();
    void SetCanvasClass(TPrinterCanvasClass canvasClass) { canvasClass_ = canvasClass; }

    int GetCopies();
    void SetCopies(int copies);
    TPrinterOrientation GetOrientation();
    void SetOrientation(TPrinterOrientation o);
    TPaperSize& PaperSize();
    int PageWidth();
    int PageHeight();
    std::string GetDefaultBinName();
    std::string GetBinName();
    void SetBinName(const std::string& name);
    void ResetToDefaultBin();
    std::string GetMediaType();
    void SetMediaType(const std::string& name);
    const std::vector<std::string>& GetBins();
    const std::vector<std::string>& GetMediaTypes();
    TPrinterState GetPrinterState();

    virtual std::string GetPort();
    virtual bool GetIsShared();
    virtual TDuplexOption GetDuplex();
    virtual void SetDuplex(TDuplexOption value);
    virtual TPrinterType GetPrinterType();
    virtual bool GetAcceptsJobs();
    virtual bool GetRendersCopies();
    virtual int GetXDPI();
    virtual int GetYDPI();
    virtual std::string GetManufacturer();
    // True when the current paper rectangle is turned for a landscape
    // orientation (the sheet itself stays as fed).
    virtual bool PaperRectIsTurned();
    // Raw mode: appends bytes to the document.
    virtual bool Write(const void* buffer, size_t count, size_t& written);

    void EnsurePrintingState(bool expected);
    void EnsureRawModeState(bool expected, const std::string& message = {});

    std::string Title;
    std::string FileName;  // set: the finished document is copied here, not submitted
    bool LocalsOnly = false;

protected:
    TPrinter();
    friend class TPaperSize;

    virtual void DoBeginDoc();
    virtual void DoAddPage();
    virtual void DoStartPage();
    virtual void DoFinishPage();
    virtual int DoFinishDoc(bool aborted);
    virtual void DoCancelDoc();
    virtual void DoClearPrinterList();
    virtual void DoClearFontList();
    virtual void DoListPrinters(std::vector<std::string>& list);
    virtual void DoListFonts(std::vector<std::string>& list);
    virtual void DoListPapers(std::vector<std::string>& list);
    virtual void DoListBins(std::vector<std::string>& list);
    virtual void DoListMediaTypes(std::vector<std::string>& list);
    virtual void DoPrepare();
    virtual int DoSelectPrinter(const std::string& name);
    virtual int DoReadCopies();
    virtual void DoWriteCopies(int copies);
    virtual TPrinterOrientation DoReadOrientation();
    virtual void DoWriteOrientation(TPrinterOrientation o);
    virtual std::string DoReadDefaultPaperName();
    virtual std::string DoReadPaperName();
    virtual void DoWritePaperName(const std::string& name);
    virtual std::string DoReadDefaultBinName();
    virtual std::string DoReadBinName();
    virtual std::string DoReadMediaType();
    virtual void DoWriteBinName(const std::string& name);
    virtual void DoWriteMediaType(const std::string& name);
    virtual int DoReadPaperRect(const std::string& name, TPaperRect& rect);
    virtual TPrinterState DoReadPrinterState();
    // Frees what the printer holds; an open document is aborted first.  A
    // back end's destructor calls its own DoRelease, which ends with this one.
    virtual void DoRelease();
    // True when the back end has a new-page step of its own (DoAddPage).
    virtual bool HasOwnNewPage() const;
    virtual void BeforeRawModeChange();
    virtual void AfterPrinterSelect();
    virtual TPrinterCanvasClass DoReadDefaultCanvasClass();

    void SelectKeptOrDefaultPrinter();
    bool Destroying() const { return destroying_; }
    void SetDestroying() { destroying_ = true; }
    // The printer list as it stands, without enumerating.
    std::vector<std::string>* PrinterListRaw() { return printers_.get(); }
    TPrinterCanvas* CanvasIfAny() { return canvas_.get(); }

private:
    void DropPrinterAndFontLists();

    std::unique_ptr<TPrinterCanvas> canvas_;
    std::unique_ptr<std::vector<std::string>> fonts_;
    int pageNumber_ = 0;
    std::unique_ptr<std::vector<std::string>> printers_;
    int printerIndex_ = -1;
    std::unique_ptr<TPaperSize> paperSize_;
    TPrinterCanvasClass canvasClass_ = nullptr;
    std::unique_ptr<std::vector<std::string>> bins_;
    bool printing_ = false;
    bool aborted_ = false;
    bool destroying_ = false;
    bool listFilled_ = false;
    bool rawMode_ = false;
    bool released_ = false;
    std::unique_ptr<std::vector<std::string>> mediaTypes_;
};

// The process's printer object, used by the print dialog of the user-chosen
// printer target on the main thread.  Empty until the printing-service back
// end's start-up fills it.
extern std::unique_ptr<TPrinter> Printer;

}  // namespace tavrel
