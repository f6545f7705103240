/*
 * Finds the factory that makes the handler for a message: text types through a table searched from
 * the top, the two binary kinds through a pointer each. A null factory means that nothing is built
 * for the type, while IgnoreMessage is a real factory that yields no handler. The table and both
 * pointers are changeable state shared by the whole process, so a factory swapped in by the
 * replace functions is what later lookups return.
 */
#include "dispatch/HandlerTable.h"

#include <utility>

// Handler headers, one line each as the handlers are built.
#include "jobs/PrintJobHandler.h"

namespace tavrel {

namespace {

// A row whose handler is not part of this build answers like an unknown type.
constexpr TJsonHandlerFactory kNotBuilt = nullptr;
// A null of the binary factory type, which differs from the JSON one in taking a payload window as
// its last argument.
constexpr TDataHandlerFactory kNoDataHandler = nullptr;

// In the order the type text is compared; the first equal row wins.
THandlerRow kRows[] = {
    {"about", TMessageType::About, kNotBuilt},  // TMiscHandler
    {"update", TMessageType::Update, kNotBuilt},  // TMiscHandler
    {"printers_list", TMessageType::PrintersList, kNotBuilt},  // TInfoPrintersHandler
    {"printers_complete_list", TMessageType::PrintersCompleteList, kNotBuilt},  // TInfoPrintersHandler
    {"ping", TMessageType::Ping, kNotBuilt},  // TMiscHandler
    {"fonts_list", TMessageType::FontsList, kNotBuilt},  // TMiscHandler
    {"serial", TMessageType::Serial, kNotBuilt},  // TSerialHandler
    {"scan_job", TMessageType::ScanJob, kNotBuilt},  // TScanJobHandler
    {"serial_ports_list", TMessageType::SerialPortsList, kNotBuilt},  // TMiscHandler
    {"scanner_list", TMessageType::ScannerList, kNotBuilt},  // TMiscHandler
    {"mac_address", TMessageType::MacAddress, kNotBuilt},  // TMiscHandler
    {"get_default_paper_name", TMessageType::GetDefaultPaperName, kNotBuilt},  // TMiscHandler
    {"get_default_tray_name", TMessageType::GetDefaultTrayName, kNotBuilt},  // TMiscHandler
    {"get_paper_info", TMessageType::GetPaperInfo, kNotBuilt},  // TMiscHandler
    {"get_papers", TMessageType::GetPapers, kNotBuilt},  // TMiscHandler
    {"get_trays", TMessageType::GetTrays, kNotBuilt},  // TMiscHandler
    {"get_user", TMessageType::GetUser, kNotBuilt},  // TMiscHandler
    {"on_printer_modification", TMessageType::OnPrinterModification, kNotBuilt},  // TInfoPrintersHandler
    {"on_printer_deletion", TMessageType::OnPrinterDeletion, kNotBuilt},  // TInfoPrintersHandler
    {"on_printer_creation", TMessageType::OnPrinterCreation, kNotBuilt},  // TInfoPrintersHandler
    {"session_certificate", TMessageType::SessionCertificate, kNotBuilt},  // TMiscHandler
    {"tcp", TMessageType::Tcp, kNotBuilt},  // TTcpHandler
    {"bt", TMessageType::Bt, kNotBuilt},  // TBTHandler
    {"bt_devices_list", TMessageType::BtDevicesList, kNotBuilt},  // TMiscHandler
    {"refresh_printers", TMessageType::RefreshPrinters, kNotBuilt},  // TInfoPrintersHandler
    {"get_media_types", TMessageType::GetMediaTypes, kNotBuilt},  // TMiscHandler
    {"get_device_id", TMessageType::GetDeviceId, kNotBuilt},  // TMiscHandler
    {"printer_delete_jobs", TMessageType::PrinterDeleteJobs, kNotBuilt},  // TMiscHandler
    {"ipp_message", TMessageType::IppMessage, kNotBuilt},  // TMiscHandler
    {"sites_manager", TMessageType::SitesManager, kNotBuilt},  // TMiscHandler
    {"video_input_list", TMessageType::VideoInputList, kNotBuilt},  // TMiscHandler
    {"scanners_complete_list", TMessageType::ScannersCompleteList, kNotBuilt},  // TMiscHandler
    {"get_app_instances", TMessageType::GetAppInstances, kNotBuilt},  // TMiscHandler
    {"usb_devices_list", TMessageType::UsbDevicesList, kNotBuilt},  // TMiscHandler
    {"usb", TMessageType::Usb, &IgnoreMessage},
    {"hid_devices_list", TMessageType::HidDevicesList, kNotBuilt},  // TMiscHandler
    {"hid", TMessageType::Hid, &IgnoreMessage},
};

// The binary kinds.
TDataHandlerFactory g_printJob = &CreateForData<TPrintJobHandler>;
// While this is null, FindDataHandler answers for PrintJobGroup just as it does for a kind that is
// not binary.
TDataHandlerFactory g_printJobGroup = kNoDataHandler;  // TPrintJobGroupHandler

}  // namespace

// The arguments are dropped here, including the id and the JSON taken by value, so nothing of the
// message lives on.
std::unique_ptr<TSubscriber> IgnoreMessage(SubscriberManager&, TMessageType, std::string, Json) {
    return nullptr;
}

// The result points into the table itself, so it stays valid for the life of the program and shows
// a factory replaced later. Callers have two cases to tell apart: "ping" gives a row whose create
// is null, while "pong" gives no row at all.
const THandlerRow* FindHandlerRow(std::string_view type) {
    for (const THandlerRow& row : kRows) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

TDataHandlerFactory FindDataHandler(TMessageType kind) {
    switch (kind) {
        case TMessageType::PrintJob: return g_printJob;
        case TMessageType::PrintJobGroup: return g_printJobGroup;
        // Text kinds such as Tcp end here even though they have a row in the table.
        default: return nullptr;
    }
}

// The old factory is handed back so that a test can restore it with a second call. For Ping the
// first call returns null, its initial value, and passing that null back puts the row as it was. A
// null result therefore does not show whether a row was found.
TJsonHandlerFactory ReplaceHandlerForTesting(TMessageType kind, TJsonHandlerFactory create) {
    for (THandlerRow& row : kRows) {
        if (row.kind == kind) return std::exchange(row.create, create);
    }
    return nullptr;
}

TDataHandlerFactory ReplaceDataHandlerForTesting(TMessageType kind, TDataHandlerFactory create) {
    // The kind picks the pointer to swap; with a text kind nothing changes and the new factory is
    // not stored.
    if (kind == TMessageType::PrintJob) return std::exchange(g_printJob, create);
    if (kind == TMessageType::PrintJobGroup) return std::exchange(g_printJobGroup, create);
    return nullptr;
}

}  // namespace tavrel
