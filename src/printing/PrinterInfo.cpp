#include "printing/PrinterInfo.h"

#include <exception>
#include <vector>

#include "core/Exceptions.h"
#include "printing/OSPrinters.h"
#include "printing/PrinterUtils.h"

namespace tavrel {

namespace {

// Sets obj[key] to what value() gives; a failure leaves the member out.
template <typename Value>
void PutMember(Json& obj, const char* key, Value value) {
    try {
        obj[key] = value();
    } catch (const std::exception&) {
    }
}

// obj[key] := the names listed; a failure keeps those listed before it.
template <typename Names>
void PutNames(Json& obj, const char* key, Names names) {
    Json list = Json::array();
    try {
        for (const std::string& name : names()) list.push_back(name);
    } catch (const std::exception&) {
    }
    obj[key] = std::move(list);
}

}  // namespace

namespace {

// The printer list of printer; throws when the printing service could not
// be asked (an empty list would tell the page there are no printers).
const std::vector<std::string>& ReadPrinterList(TCUPSPrinter& printer) {
    const std::vector<std::string>& list = printer.Printers();
    if (!printer.PrinterListError().empty())
        throw EPrinter("Unable to read the printer list: " + printer.PrinterListError());
    return list;
}

}  // namespace

Json PrinterNamesJSON() {
    TCUPSPrinter printer;
    Json names = Json::array();
    for (const std::string& name : ReadPrinterList(printer)) names.push_back(name);
    return names;
}

Json PrinterDescriptionJSON(TPrinter& printer, const std::string& defaultName) {
    Json d = Json::object();
    std::string name;
    PutMember(d, "name", [&] { return name = printer.GetPrinterName(); });
    d["default"] = !name.empty() && name == defaultName;
    PutMember(d, "XDPI", [&] { return printer.GetXDPI(); });
    PutMember(d, "YDPI", [&] { return printer.GetYDPI(); });
    try {
        const bool local = printer.GetPrinterType() == TPrinterType::ptLocal;
        d["isLocal"] = local;
        d["isNetwork"] = !local;
    } catch (const std::exception&) {
    }
    PutMember(d, "connected", [&] { return printer.GetPrinterState() != TPrinterState::psStopped; });
    d["BIDIEnabled"] = false;
    PutNames(d, "trays", [&]() -> const std::vector<std::string>& { return printer.GetBins(); });
    PutNames(d, "papers", [&]() -> const std::vector<std::string>& { return printer.PaperSize().GetPaperNames(); });
    PutMember(d, "isShared", [&] { return printer.GetIsShared(); });
    PutMember(d, "port", [&] { return printer.GetPort(); });
    PutMember(d, "duplex", [&] {
        const TDuplexOption duplex = printer.GetDuplex();
        return duplex == TDuplexOption::doDuplexLongEdge || duplex == TDuplexOption::doDuplexShortEdge;
    });
    d["customPaperSupport"] = SupportsCustomPaper(printer);
    PutNames(d, "mediaTypes", [&]() -> const std::vector<std::string>& { return printer.GetMediaTypes(); });
    PutMember(d, "manufacturer", [&] { return printer.GetManufacturer(); });
    return d;
}

Json PrintersCompleteListJSON(const std::string& printerName) {
    try {
        TCUPSPrinter printer;
        // Without printers there is no default printer to select.
        if (ReadPrinterList(printer).empty()) throw EPrinter("No printers defined!");
        // Not the first printer of the list: without a system default that
        // is just any printer, and none is the default.
        const std::string defaultName = printer.DefaultPrinterName();
        const std::vector<std::string> names = printerName.empty() ? printer.Printers()
                                                                   : std::vector<std::string>{printerName};
        Json list = Json::array();
        for (const std::string& name : names) {
            try {
                printer.SetPrinter(name);
            } catch (const std::exception& e) {
                list.push_back(Json{{"name", name}, {"error", e.what()}});
                continue;
            }
            list.push_back(PrinterDescriptionJSON(printer, defaultName));
        }
        return list;
    } catch (const std::exception& e) {
        throw Exception(std::string("Could not get the printers info. Error: ") + e.what());
    }
}

}  // namespace tavrel
