/*
 * Turns the printer JSON of a job into a target object and sends the job's files to the printer
 * that target stands for. ParsePrinter picks the class by number, and the constructors read and
 * check their settings, so bad values are refused before anything prints. Print then selects
 * printer, paper, tray, duplex and copies in that order where the target sets them, and hands over
 * to PrintFile last. The default and installed targets set up the caller's printer object, while
 * the user-chosen one works under a lock on a printer shared between jobs.
 */
#include "jobs/QuilletPrinterParser.h"

#include <functional>
#include <mutex>

#include "core/MainThread.h"
#include "jobs/CustomPaperSize.h"
#include "jobs/JobFileInfoFactory.h"
#include "printing/OSPrinters.h"
#include "printing/PrinterUtils.h"

namespace tavrel {

namespace {

const char* const kInvalidPrinterType = "QuilletJob parsing error: Invalid printer type";

}  // namespace

TQuilletPrinterParser::~TQuilletPrinterParser() = default;

void TQuilletPrinterParser::PrintFile(TJobFileInfo& info, TPrinter& printer) {
    // The file object is created on the printer as it stands now, so callers finish their settings
    // first. The unique_ptr frees it even when ExecutePrint throws.
    std::unique_ptr<TFileBase> file = info.CreateFile(printer);
    file->ExecutePrint();
}

std::unique_ptr<TQuilletPrinterParser> ParsePrinter(const Json& printerJson) {
    if (!printerJson.is_object() || !printerJson.contains("type")) throw EJobFile(kInvalidPrinterType);
    // No case matches -1, so that fallback ends in the same refusal as an unknown number.
    const int type = ReadIntKey(printerJson, "type", -1);
    switch (type) {
        case 0:
            return std::make_unique<TDefaultPrinter>(printerJson);
        case 1:
            return std::make_unique<TInstalledPrinter>(printerJson);
        case 2:
            return std::make_unique<TParallelPrinter>(printerJson);
        case 5:
            return std::make_unique<TUserSelectedPrinter>(printerJson);
        case 3:
        case 4:
        case 6:
            return CreateDevicePrinterTarget(type, printerJson);
        default:
            throw EJobFile(kInvalidPrinterType);
    }
}

// ------------------------------------------------------ defaults of a printer

void SelectDefaultPaper(TPrinter& printer) {
    // Three steps: the printer's own default name, then the first paper it lists, then "A4" when
    // the list is empty. A failure in the first step leads to the second; a failure there leaves
    // the paper as it was.
    try {
        printer.PaperSize().SetPaperName(printer.PaperSize().GetDefaultPaperName());
    } catch (const std::exception&) {
        try {
            const auto& papers = printer.PaperSize().GetPaperNames();
            printer.PaperSize().SetPaperName(papers.empty() ? std::string("A4") : papers.front());
        } catch (const std::exception&) {
        }
    }
}

void SelectDefaultTray(TPrinter& printer) {
    try {
        printer.SetBinName(printer.GetDefaultBinName());
    } catch (const std::exception&) {
        try {
            const auto& bins = printer.GetBins();
            // Unlike paper, there is no fixed name to fall back on: a printer that lists no bins
            // keeps its current tray.
            if (!bins.empty()) printer.SetBinName(bins.front());
        } catch (const std::exception&) {
        }
    }
}

// ------------------------------------------------------------ default printer

TDefaultPrinter::TDefaultPrinter(const Json&) {}

void TDefaultPrinter::Print(TJobFileInfo& info, TPrinter& printer) {
    printer.SetPrinterIndex(-1);
    Name = printer.GetPrinterName();
    SelectDefaultPaper(printer);
    SelectDefaultTray(printer);
    printer.SetDuplex(TDuplexOption::doDefault);
    // Copies are made in one place only. With Copies at 3, a file that repeats itself on a printer
    // also set to 3 would come out 9 times.
    printer.SetCopies(info.RepeatsCopies() ? 1 : Copies);
    printer.Title = info.FileName;
    PrintFile(info, printer);
}

// ---------------------------------------------------------- installed printer

namespace {

// Selects the entry at index of a printer's list.  An index past the list is
// an error unless the printer's own setting may stay (useDefault), which also
// swallows every failure of the selection.
void SelectByIndex(int32_t index, bool useDefault, const char* what, const char* plural,
                   const std::function<std::vector<std::string>()>& list,
                   const std::function<void(const std::string&)>& select) {
    // The range error is thrown inside this try on purpose: the catch below passes it on or drops
    // it by the same useDefault rule as failures of list and select. The index is zero-based and
    // must not be negative, which callers check first. With 3 papers, index 2 takes the last one
    // and index 3 is out of range.
    try {
        const std::vector<std::string> names = list();
        if (index < static_cast<int32_t>(names.size())) {
            select(names[static_cast<size_t>(index)]);
        } else if (!useDefault) {
            throw EJobFile(std::string(what) + " index " + std::to_string(index) + " is out of range (supported " +
                           plural + " count: " + std::to_string(names.size()) + ")");
        }
    } catch (const std::exception&) {
        if (!useDefault) throw;
    }
}

}  // namespace

TInstalledPrinter::TInstalledPrinter(const Json& json) {
    RequestedName = ReadTextKey(json, "name");
    Duplex = ReadIntKey(json, "duplex", 0);
    // Only values above 3 are refused here. Negative ones pass and become simplex in Print.
    if (Duplex > 3) throw EJobFile("Invalid values");
    PaperName = ReadTextKey(json, "paper");
    PaperIndex = ReadIntKey(json, "paper_index", -1);
    TrayName = ReadTextKey(json, "tray");
    TrayIndex = ReadIntKey(json, "tray_index", -1);
    UseDefaultIfNotExist = ReadBoolKey(json, "use_default");
    AutoDetectRawModeDataType = ReadBoolKey(json, "auto_detect_raw_mode_data_type");
    DriverModel = ReadIntKey(json, "driver_model", 0);
    MediaType = ReadTextKey(json, "media_type");
    AutoTrayByPageSize = ReadBoolKey(json, "auto_tray_by_page_size");

    PageTrays.clear();
    auto trays = json.find("page_trays");
    // Leaves the constructor early, so any setting read after this point would be skipped for jobs
    // without a tray list.
    if (trays == json.end() || !trays->is_array()) return;
    int index = 0;
    for (const Json& element : *trays) {
        // Names the faulty element by its zero-based position, whereas "page" counts from 1: a
        // second element with page 0 is reported as page_trays[1].
        const std::string where = "page_trays[" + std::to_string(index) + "]";
        if (!element.is_object()) throw EJobFile(where + " must be a JSON object");
        TPageTrayItem item;
        item.Page = ReadIntKey(element, "page", 0);
        item.TrayIndex = ReadIntKey(element, "tray_index", -1);
        item.TrayName = ReadTextKey(element, "tray_name");
        if (item.Page < 1) throw EJobFile(where + ": \"page\" must be a positive integer (1-based)");
        PageTrays.push_back(std::move(item));
        ++index;
    }
}

void TInstalledPrinter::Print(TJobFileInfo& info, TPrinter& printer) {
    // Clears a size left in info by an earlier print, so that only a custom paper accepted below
    // is seen by the file object.
    info.CustomPaperSize.reset();

    try {
        if (RequestedName == "default")
            printer.SetPrinterIndex(-1);
        else
            printer.SetPrinter(RequestedName);
    } catch (const std::exception& e) {
        // The error goes on as a plain Exception carrying the same text, so callers cannot tell
        // the original type.
        if (!UseDefaultIfNotExist) throw Exception(e.what());
        printer.SetPrinterIndex(-1);
    }
    // Read back after the selection, so it holds the printer really chosen, not "default" or a
    // requested name that was replaced by the fallback.
    Name = printer.GetPrinterName();

    // An index of 0 or more wins over a paper name; the default paper is used only when neither is
    // given.
    if (PaperIndex >= 0) {
        SelectByIndex(
            PaperIndex, UseDefaultIfNotExist, "Paper", "papers", [&]() { return printer.PaperSize().GetPaperNames(); },
            [&](const std::string& name) { printer.PaperSize().SetPaperName(name); });
    } else if (!PaperName.empty()) {
        // A paper the printer does not take leaves whatever it had.
        try {
            if (!IsCustomPaperFormat(PaperName)) {
                printer.PaperSize().SetPaperName(PaperName);
            } else if (SupportsCustomPaper(printer)) {
                auto size = std::make_unique<TCustomPaperSize>(PaperName);
                size->ConvertTo(TCustomPaperSize::cpuInches);
                // There are 72 points to an inch, so 4 by 6 inches gives 288 by 432. Both figures
                // are taken before size is moved into info, after which the pointer is null.
                const double widthPt = size->Width() * 72;
                const double heightPt = size->Height() * 72;
                info.CustomPaperSize = std::move(size);
                if (auto* cups = dynamic_cast<TCUPSPrinter*>(&printer)) cups->UseCustomPaperSize(widthPt, heightPt);
            }
        } catch (const std::exception&) {
        }
    } else {
        SelectDefaultPaper(printer);
    }

    if (TrayIndex >= 0) {
        SelectByIndex(
            TrayIndex, UseDefaultIfNotExist, "Tray", "bins", [&]() { return printer.GetBins(); },
            [&](const std::string& name) { printer.SetBinName(name); });
    } else if (!TrayName.empty()) {
        printer.SetBinName(TrayName);
    } else {
        SelectDefaultTray(printer);
    }

    if (!MediaType.empty()) {
        try {
            printer.SetMediaType(MediaType);
        } catch (const std::exception&) {
        }
    }

    // The cast relies on the constructor's upper limit of 3.
    printer.SetDuplex(Duplex < 0 ? TDuplexOption::doSimplex : static_cast<TDuplexOption>(Duplex));
    printer.SetCopies(info.RepeatsCopies() ? 1 : Copies);
    printer.Title = info.DocName.empty() ? info.FileName : info.DocName;
    PrintFile(info, printer);
}

// ------------------------------------------------------ user-chosen printer

TUserSelectedPrinter::TUserSelectedPrinter(const Json&) {}

void TUserSelectedPrinter::Print(TJobFileInfo& info, TPrinter&) {
    TPrinter* global = DialogPrinter ? DialogPrinter->Printer() : nullptr;
    if (!global) throw EPrinter("No printer is available for the print dialog");
    TDialogPrinter& shared = *DialogPrinter;
    // Taken before raw mode is read and held until the function returns, after restore has run.
    // Otherwise another job could change the shared printer between the dialog and the print, or
    // its temporary raw mode could be saved as the original.
    std::lock_guard<std::mutex> lock(shared.Lock());
    const bool rawMode = global->GetRawMode();

    auto restore = [&] {
        // A failed document leaves the shared printer printing, which would
        // refuse every later job: end it unsent before raw mode can change.
        if (global->GetPrinting()) {
            try {
                global->Abort();
            } catch (const std::exception&) {
            }
        }
        if (!global->GetPrinting()) {
            try {
                global->SetRawMode(rawMode);
            } catch (const std::exception&) {
            }
        }
    };

    try {
        // Copied to a local so that the lambda run on the main thread captures the number and not
        // this object.
        const int copies = Copies;
        const bool accepted = mainthread::CallResult<bool>([&shared, global, copies] {
            return shared.ShowDialog(*global, copies);
        });
        if (!accepted) throw EPrinter("User has cancelled the operation.");
        // Raw data repeats itself for its copies.
        if (info.RepeatsCopies()) global->SetCopies(1);
        PrintFile(info, *global);
    } catch (...) {
        // Runs for cancelling as well as for print errors. Restore swallows standard exceptions
        // from the printer, so the first error is the one that reaches the caller.
        restore();
        throw;
    }
    restore();
}

// --------------------------------------------------------------- parallel port

TParallelPrinter::TParallelPrinter(const Json& json) {
    Port = ReadTextKey(json, "port");
    // Checked while the job is parsed, so a missing port is reported with this text and Print is
    // never reached.
    if (Port.empty()) throw EJobFile("ParallelPrinter: Port Name is required");
}

void TParallelPrinter::Print(TJobFileInfo&, TPrinter&) {
    Name = Port;
    throw EJobFile(
        "Direct printing to LPT port is not supported. Use CUPS to install the LPT printer and then specify the "
        "assigned printer name instead of the LPT port number.");
}

}  // namespace tavrel
