/*
 * Classifies an incoming message without making a handler: a text type is looked up by name in a
 * constant table, and a binary message is known by the bytes it starts with. Both lookups return
 * an empty optional when nothing matches, and neither keeps any state.
 */
#include "dispatch/detail/MessageTypes.h"

namespace tavrel {

namespace {

// The text is a view of a string literal, so a row owns no memory and the table can be constexpr.
struct TWireRow {
    std::string_view type;
    TMessageType kind;
};

// In the order the type text is compared; the first equal row wins.
constexpr TWireRow kRows[] = {
    {"about", TMessageType::About},
    {"update", TMessageType::Update},
    {"printers_list", TMessageType::PrintersList},
    {"printers_complete_list", TMessageType::PrintersCompleteList},
    {"ping", TMessageType::Ping},
    {"fonts_list", TMessageType::FontsList},
    {"serial", TMessageType::Serial},
    {"scan_job", TMessageType::ScanJob},
    {"serial_ports_list", TMessageType::SerialPortsList},
    {"scanner_list", TMessageType::ScannerList},
    {"mac_address", TMessageType::MacAddress},
    {"get_default_paper_name", TMessageType::GetDefaultPaperName},
    {"get_default_tray_name", TMessageType::GetDefaultTrayName},
    {"get_paper_info", TMessageType::GetPaperInfo},
    {"get_papers", TMessageType::GetPapers},
    {"get_trays", TMessageType::GetTrays},
    {"get_user", TMessageType::GetUser},
    {"on_printer_modification", TMessageType::OnPrinterModification},
    {"on_printer_deletion", TMessageType::OnPrinterDeletion},
    {"on_printer_creation", TMessageType::OnPrinterCreation},
    {"session_certificate", TMessageType::SessionCertificate},
    {"tcp", TMessageType::Tcp},
    {"bt", TMessageType::Bt},
    {"bt_devices_list", TMessageType::BtDevicesList},
    {"refresh_printers", TMessageType::RefreshPrinters},
    {"get_media_types", TMessageType::GetMediaTypes},
    {"get_device_id", TMessageType::GetDeviceId},
    {"printer_delete_jobs", TMessageType::PrinterDeleteJobs},
    {"ipp_message", TMessageType::IppMessage},
    {"sites_manager", TMessageType::SitesManager},
    {"video_input_list", TMessageType::VideoInputList},
    {"scanners_complete_list", TMessageType::ScannersCompleteList},
    {"get_app_instances", TMessageType::GetAppInstances},
    {"usb_devices_list", TMessageType::UsbDevicesList},
    {"usb", TMessageType::Usb},
    {"hid_devices_list", TMessageType::HidDevicesList},
    {"hid", TMessageType::Hid},
};

}  // namespace

// The match is exact: "tcp" gives Tcp, but "TCP" or "tcp " gives nothing.
std::optional<TMessageType> FindMessageType(std::string_view type) {
    for (const TWireRow& row : kRows) {
        if (row.type == type) return row.kind;
    }
    return std::nullopt;
}

// The number in the result is the length of the prefix that matched. A message shorter than the
// prefix is no error, since substr cuts to what is there and the comparison fails. The order of
// the tests does not matter: the fourth byte is 0x02 in one prefix and 'g' in the other.
std::optional<TBinaryKind> FindBinaryKind(std::string_view message) {
    if (message.substr(0, 4) == std::string_view("cpj\x02", 4)) return TBinaryKind{TMessageType::PrintJob, 4};
    if (message.substr(0, 5) == std::string_view("cpjg\x02", 5)) return TBinaryKind{TMessageType::PrintJobGroup, 5};
    return std::nullopt;
}

}  // namespace tavrel
