// The PPD interface of libcups is marked deprecated, yet it is the only
// source of the papers, trays, media types and resolutions a queue offers.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The CUPS printer's life, its destinations and its job options.  Its other
// aspects: OSPrinters-ppd.cpp (what the PPD offers), -ipp.cpp (printer
// attributes), -spool.cpp (documents).
#include "printing/OSPrinters.h"

#include "core/CommonUtils.h"

#include <cups/ppd.h>
#include <unistd.h>

#include "core/TempPaths.h"

namespace tavrel {

TCUPSPrinter::TCUPSPrinter() = default;

TCUPSPrinter::~TCUPSPrinter() {
    SetDestroying();
    try {
        DoRelease();
    } catch (const std::exception& e) {
        PrinterDebug(std::string("TCUPSPrinter.Destroy: ") + e.what());
    }
}

void TCUPSPrinter::DoRelease() {
    ReleaseJobOptions();
    if (http_) {
        httpClose(http_);
        http_ = nullptr;
    }
    TPrinter::DoRelease();
    // Ending the document above removed its spool file; the descriptor of a
    // raw one must not outlive the printer either.
    CloseRawSpool();
    ClosePpd();
    if (dests_) {
        cupsFreeDests(destCount_, dests_);
        dests_ = nullptr;
        destCount_ = 0;
        selected_ = nullptr;
    }
    DeleteSpoolFile();
}

void TCUPSPrinter::ClosePpd() {
    if (ppd_) ppdClose(ppd_);
    ppd_ = nullptr;
    if (!ppdFile_.empty()) {
        ::unlink(ppdFile_.c_str());
        UntrackTemporary(ppdFile_);
    }
    ppdFile_.clear();
}

// ---------------------------------------------------------------------------
// Destinations and selection

void TCUPSPrinter::DoListPrinters(std::vector<std::string>& list) {
    if (dests_) {
        ClosePpd();
        cupsFreeDests(destCount_, dests_);
        dests_ = nullptr;
        selected_ = nullptr;
    }
    destCount_ = cupsGetDests(&dests_);
    listError_.clear();
    // "Not found" is the answer of a service without printers.
    if (destCount_ == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
        listError_ = cupsLastErrorString() ? cupsLastErrorString() : LastServiceError();
    list.clear();
    defaultName_.clear();
    for (int i = 0; i < destCount_; ++i) {
        if (dests_[i].is_default) {
            defaultName_ = dests_[i].name;
            list.insert(list.begin(), dests_[i].name);
        } else {
            list.push_back(dests_[i].name);
        }
    }
}

int TCUPSPrinter::DoSelectPrinter(const std::string& name) {
    std::vector<std::string>* list = PrinterListRaw();
    if (!list || list->empty()) {
        ClosePpd();
        return -1;
    }
    if (!name.empty() && ppd_ && selected_ && IndexOfText(*list, name) == GetPrinterIndex()) return GetPrinterIndex();

    ReleaseJobOptions();
    ClosePpd();
    const int i = name.empty() ? 0 : IndexOfText(*list, name);
    if (i < 0) return -1;
    const std::string target = name.empty() ? list->front() : name;
    cups_dest_t* d = cupsGetDest(target.c_str(), nullptr, destCount_, dests_);
    if (!d) throw Exception("\"" + target + "\" is not a valid printer.");
    selected_ = d;
    const char* ppdName = cupsGetPPD(d->name);
    if (ppdName && *ppdName) {
        ppdFile_ = ppdName;
        TrackTemporary(ppdFile_);
        ppd_ = ppdOpenFile(ppdName);
    }
    return i;
}

void TCUPSPrinter::DoClearPrinterList() {
    ClosePpd();
    ReleaseJobOptions();
    if (dests_) {
        cupsFreeDests(destCount_, dests_);
        dests_ = nullptr;
        destCount_ = 0;
        selected_ = nullptr;
    }
    defaultName_.clear();
    paperCount_ = -1;
    TPrinter::DoClearPrinterList();
}

// ---------------------------------------------------------------------------
// Job options

void TCUPSPrinter::PutJobOption(const std::string& name, const std::string& value) {
    optionCount_ = cupsAddOption(name.c_str(), value.c_str(), optionCount_, &options_);
    if (name == "PageSize") {
        paperNameValid_ = false;
        paperRectValid_ = false;
    }
}

std::string TCUPSPrinter::JobOptionValue(const std::string& name) {
    if (Printers().empty()) return {};
    if (optionCount_ == 0) ReadDestinationOptions();
    const char* v = cupsGetOption(name.c_str(), optionCount_, options_);
    return v ? v : std::string();
}

void TCUPSPrinter::DropJobOption(const std::string& name) {
    optionCount_ = cupsRemoveOption(name.c_str(), optionCount_, &options_);
}

void TCUPSPrinter::ReleaseJobOptions() {
    if (options_) cupsFreeOptions(optionCount_, options_);
    options_ = nullptr;
    optionCount_ = 0;
    defaultPaperValid_ = orientationValid_ = paperNameValid_ = false;
    copiesValid_ = paperRectValid_ = resolutionValid_ = false;
}

// A destination's stored options are never copied in: only what this object
// set travels with its documents.
void TCUPSPrinter::ReadDestinationOptions() {}

int TCUPSPrinter::CloneJobOptions(cups_option_t** options) {
    *options = nullptr;
    int count = 0;
    for (int i = 0; i < optionCount_; ++i) count = cupsAddOption(options_[i].name, options_[i].value, count, options);
    return count;
}

void TCUPSPrinter::MergeJobOptions(cups_option_t* options, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string name = options[i].name;
        const std::string value = options[i].value ? options[i].value : "";
        if (name == "job-sheets" || PpdAcceptsChoice(name, value)) PutJobOption(name, value);
    }
    cupsFreeOptions(count, options);
}

// ---------------------------------------------------------------------------

void InitOSPrinters() { Printer = std::make_unique<TCUPSPrinter>(); }

void FinalizeOSPrinters() { Printer.reset(); }

}  // namespace tavrel
