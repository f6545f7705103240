/*
 * Answers a page's questions about one printer, and cancels its jobs, from the request's JSON.
 * Each routine that takes a request first reads "printer_name" and gives an empty answer, or does
 * nothing, without it; otherwise it makes a local printer, has PickPrinter select on it, and only
 * then queries it. The list questions share NamesJSON and differ just in the lambda that fetches
 * the names. A printer that cannot be selected raises an exception, except in GetPaperInfoJSON,
 * which turns it into nullopt.
 */
#include "printing/PrinterUtils.h"

#include "core/CommonUtils.h"
#include "core/Process.h"
#include "printing/OSPrinters.h"

namespace tavrel {

namespace {

// A member that is missing or not a string counts as not given.
bool TextMember(const Json& data, const char* name, std::string& value) {
    if (!data.is_object()) return false;
    const auto it = data.find(name);
    if (it == data.end() || !it->is_string()) return false;
    value = it->get<std::string>();
    return true;
}

// Selects the printer the request names on a printer object of the call's own.
void PickPrinter(TPrinter& printer, const std::string& name) {
    // The match is case-sensitive: "Default" goes to SetPrinter as an ordinary printer name.
    if (name == "default") {
        printer.SetPrinterIndex(-1);
    } else {
        printer.SetPrinter(name);
    }
    // With no printer at all the selection above changes nothing; the
    // request must not be answered with the internal papers of no printer.
    if (printer.Printers().empty())
        throw EPrinter(name == "default" ? std::string("No printers defined!")
                                         : "Printer \"" + name + "\" doesn't exist.");
}

// PickPrinter stays outside the try, so an unknown printer reaches the caller as an error, while a
// failure in names(printer) itself comes before the first push_back and leaves an empty list under
// key.
template <typename Names>
Json NamesJSON(const Json& data, const char* key, Names names) {
    std::string name;
    if (!TextMember(data, "printer_name", name)) return Json::object();
    TCUPSPrinter printer;
    PickPrinter(printer, name);
    Json list = Json::array();
    try {
        for (const std::string& n : names(printer)) list.push_back(n);
    } catch (const std::exception&) {
        // What was listed before the failure is kept.
    }
    Json result = Json::object();
    result[key] = std::move(list);
    return result;
}

}  // namespace

std::string GetDefaultPaperName(const Json& data) {
    std::string name;
    if (!TextMember(data, "printer_name", name)) return {};
    TCUPSPrinter printer;
    PickPrinter(printer, name);
    return printer.PaperSize().GetDefaultPaperName();
}

std::string GetDefaultTrayName(const Json& data) {
    std::string name;
    if (!TextMember(data, "printer_name", name)) return {};
    TCUPSPrinter printer;
    PickPrinter(printer, name);
    return printer.GetDefaultBinName();
}

std::optional<Json> GetPaperInfoJSON(const Json& data) {
    std::string name, paper;
    if (!TextMember(data, "printer_name", name) || !TextMember(data, "paper_name", paper)) return Json::object();
    try {
        TCUPSPrinter printer;
        PickPrinter(printer, name);
        // GetPaperRect takes no paper argument, so the paper must be selected before the rectangle
        // is read.
        printer.PaperSize().SetPaperName(paper);
        const int dpi = printer.GetXDPI();
        const TPaperRect rect = printer.PaperSize().GetPaperRect();
        Json info = Json::object();
        info["dpi"] = dpi;
        info["width"] = rect.PhysicalRect.Width();
        info["height"] = rect.PhysicalRect.Height();
        Json area = Json::object();
        area["left"] = rect.WorkRect.Left;
        area["top"] = rect.WorkRect.Top;
        area["right"] = rect.WorkRect.Right;
        area["bottom"] = rect.WorkRect.Bottom;
        info["printableArea"] = std::move(area);
        return info;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json GetPapersJSON(const Json& data) {
    return NamesJSON(data, "papers", [](TPrinter& p) { return p.PaperSize().GetPaperNames(); });
}

Json GetTraysJSON(const Json& data) {
    return NamesJSON(data, "trays", [](TPrinter& p) { return p.GetBins(); });
}

Json GetMediaTypesJSON(const Json& data) {
    return NamesJSON(data, "mediaTypes", [](TPrinter& p) { return p.GetMediaTypes(); });
}

bool SupportsCustomPaper(TPrinter& printer) {
    try {
        // Only a match at position 0 counts: "Custom.A4" passes, "A4 Custom" and "custom" do not.
        for (const std::string& name : printer.PaperSize().GetPaperNames())
            if (name.rfind("Custom", 0) == 0) return true;
    } catch (const std::exception&) {
    }
    return false;
}

void PurgePrinterJobs(const Json& request) {
    std::string name;
    // Without a printer name nothing is cancelled and no error is raised.
    if (!TextMember(request, "printer_name", name)) return;
    TCUPSPrinter printer;
    PickPrinter(printer, name);
    ProcessOptions options;
    // The command is given as a bare name, so it has to be looked up on the search path.
    options.searchPath = true;
    // The name comes from the selected printer, not the request, so "default" becomes a real
    // printer's name; CUPS queue names hold no spaces, hence the underscores.
    const ProcessResult r = RunProcess({"cancel", "-a", SpacesToUnderscores(printer.GetPrinterName())}, options);
    // A command that never started has no exit code; it is reported as 127, the shell's status for
    // a command not found.
    const int status = r.started ? r.exitCode : 127;
    if (status != 0) throw Exception("Could not delete print jobs. Error code: " + std::to_string(status));
}

}  // namespace tavrel
