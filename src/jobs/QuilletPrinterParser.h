// Printer targets: where the files of a print job go, chosen by the "type"
// of the printer JSON at the end of the job.  The job parser makes one target
// per job; the print-job handlers ask it to print each file of the job on a
// printer object of their own.
//
// Targets run on the page's connection thread.  The user-chosen target shows
// the print dialog on the main thread and works on the dialog's printer,
// which it lets one job use at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/JsonText.h"
#include "jobs/FileBase.h"
#include "printing/KivPrinters.h"

namespace tavrel {

// The user-chosen target's printer: one printer object that the print dialog
// sets up, shared by every page.  The composition root makes it (the
// service's printer and the user interface's dialog); handlers hand it to
// the target from their context.
class TDialogPrinter {
public:
    // Shows the dialog (main thread): the user picks a printer and its
    // settings, which are applied to printer; copies is the preset copy
    // count.  False when cancelled.
    using TDialog = std::function<bool(TPrinter& printer, int copies)>;

    // A null printer refuses every job; a null dialog cancels every job.
    TDialogPrinter(TPrinter* printer, TDialog dialog) : printer_(printer), dialog_(std::move(dialog)) {}

    TPrinter* Printer() const { return printer_; }
    bool ShowDialog(TPrinter& printer, int copies) const { return dialog_ && dialog_(printer, copies); }
    // Held by one job from the dialog to its restored raw mode.
    std::mutex& Lock() { return lock_; }

private:
    TPrinter* const printer_;
    const TDialog dialog_;
    std::mutex lock_;
};

class TQuilletPrinterParser {
public:
    virtual ~TQuilletPrinterParser();

    // The printer the target actually printed on (empty where a target does
    // not set it).
    std::string Name;
    // Copies of the file being printed; the handler sets it before each Print.
    int32_t Copies = 1;
    // The printer the user-chosen target prints on (null: none is
    // available); the handler sets it before each Print.
    TDialogPrinter* DialogPrinter = nullptr;

    // Prints one file.  Targets that do not print through the printing
    // service ignore the printer object.
    virtual void Print(TJobFileInfo& info, TPrinter& printer) = 0;
    // True for the targets that print through the printing service (the
    // handler then sets the printer's raw mode for raw data).
    virtual bool UsesPrintingService() const { return false; }

protected:
    // Makes the file object on the printer, prints it and frees it.
    static void PrintFile(TJobFileInfo& info, TPrinter& printer);
};

// The target the printer JSON names; raises "QuilletJob parsing error: Invalid
// printer type" without a "type" in 0 to 6, and each target's own texts.
std::unique_ptr<TQuilletPrinterParser> ParsePrinter(const Json& printerJson);

// The serial (3), network (4) and Bluetooth (6) targets.
std::unique_ptr<TQuilletPrinterParser> CreateDevicePrinterTarget(int type, const Json& printerJson);

class TDefaultPrinter : public TQuilletPrinterParser {
public:
    explicit TDefaultPrinter(const Json& printerJson);
    void Print(TJobFileInfo& info, TPrinter& printer) override;
    bool UsesPrintingService() const override { return true; }
};

class TInstalledPrinter : public TQuilletPrinterParser {
public:
    explicit TInstalledPrinter(const Json& printerJson);
    void Print(TJobFileInfo& info, TPrinter& printer) override;
    bool UsesPrintingService() const override { return true; }

    std::string RequestedName;          // "name"; "default" is the default printer
    std::string TrayName;               // "tray"
    int32_t TrayIndex = -1;             // "tray_index"
    std::string PaperName;              // "paper"
    int32_t PaperIndex = -1;            // "paper_index"
    bool UseDefaultIfNotExist = false;  // "use_default"
    int32_t Duplex = 0;                 // "duplex", TDuplexOption
    bool AutoDetectRawModeDataType = false;
    int32_t DriverModel = 0;
    std::string MediaType;     // "media_type"
    TPageTrayArray PageTrays;  // "page_trays"
    bool AutoTrayByPageSize = false;
};

class TUserSelectedPrinter : public TQuilletPrinterParser {
public:
    explicit TUserSelectedPrinter(const Json& printerJson);
    void Print(TJobFileInfo& info, TPrinter& printer) override;
    bool UsesPrintingService() const override { return true; }
};

// A parallel port: accepted in the job, refused for every file.
class TParallelPrinter : public TQuilletPrinterParser {
public:
    explicit TParallelPrinter(const Json& printerJson);
    void Print(TJobFileInfo& info, TPrinter& printer) override;

    std::string Port;
};

// Selects the default paper and tray with their fallbacks; failures of the
// fallbacks are swallowed.
void SelectDefaultPaper(TPrinter& printer);
void SelectDefaultTray(TPrinter& printer);

}  // namespace tavrel
