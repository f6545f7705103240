/*
 * Builds the table from message type to the function that creates its handler, once, and hands the
 * same read-only table to every caller. MakeTable makes two kinds of entry: Set for handlers
 * created from a JSON message, SetData for the print jobs, whose handlers take the payload as
 * data. Several types may share one class, which then tells them apart by MessageType(), so a type
 * added to such a group also needs a case in that class.
 */
#include "handlers/HandlerTable.h"

// Handler headers, one line each.
#include "handlers/detail/BTHandler.h"
#include "handlers/detail/InfoPrintersHandler.h"
#include "handlers/detail/MiscHandler.h"
#include "handlers/detail/PrintJobGroupHandler.h"
#include "handlers/detail/PrintJobHandler.h"
#include "handlers/detail/ScanJobHandler.h"
#include "handlers/detail/SerialHandler.h"
#include "handlers/detail/TcpHandler.h"

namespace tavrel {

namespace {

// Types without a line here are answered as unknown until their handler is
// built.
THandlerTable MakeTable() {
    THandlerTable t;
    // TMiscHandler::Reply chooses the answer for each of these. A type listed here without a case
    // there ends in its default branch, which throws.
    for (TMessageType type : {TMessageType::About,
                              TMessageType::Update,
                              TMessageType::Ping,
                              TMessageType::FontsList,
                              TMessageType::SerialPortsList,
                              TMessageType::ScannerList,
                              TMessageType::MacAddress,
                              TMessageType::GetDefaultPaperName,
                              TMessageType::GetDefaultTrayName,
                              TMessageType::GetPaperInfo,
                              TMessageType::GetPapers,
                              TMessageType::GetTrays,
                              TMessageType::GetUser,
                              TMessageType::SessionCertificate,
                              TMessageType::BtDevicesList,
                              TMessageType::GetMediaTypes,
                              TMessageType::GetDeviceId,
                              TMessageType::PrinterDeleteJobs,
                              TMessageType::IppMessage,
                              TMessageType::SitesManager,
                              TMessageType::VideoInputList,
                              TMessageType::ScannersCompleteList,
                              TMessageType::GetAppInstances,
                              TMessageType::UsbDevicesList,
                              TMessageType::HidDevicesList})
        t.Set(type, &CreateForJSON<TMiscHandler>);
    // The first three get one computed answer. The last three are subscriptions, which stay open
    // after their first reply until the page closes them.
    for (TMessageType type :
         {TMessageType::PrintersList, TMessageType::PrintersCompleteList, TMessageType::RefreshPrinters,
          TMessageType::OnPrinterCreation, TMessageType::OnPrinterModification, TMessageType::OnPrinterDeletion})
        t.Set(type, &CreateForJSON<TInfoPrintersHandler>);
    // These two have an entry so that they are not answered as unknown, as a type without a line
    // would be.
    t.Set(TMessageType::Usb, &IgnoreMessage);
    t.Set(TMessageType::Hid, &IgnoreMessage);

    t.Set(TMessageType::ScanJob, &CreateForJSON<TScanJobHandler>);
    t.Set(TMessageType::Serial, &CreateForJSON<TSerialHandler>);
    t.Set(TMessageType::Tcp, &CreateForJSON<TTcpHandler>);
    t.Set(TMessageType::Bt, &CreateForJSON<TBTHandler>);

    // Print handlers are constructed from a payload window instead of parsed JSON, hence the
    // separate setter and creator.
    t.SetData(TMessageType::PrintJob, &CreateForData<TPrintJobHandler>);
    t.SetData(TMessageType::PrintJobGroup, &CreateForData<TPrintJobGroupHandler>);
    return t;
}

}  // namespace

// A function-local static is initialized once even when several threads make the first call, and
// the table is const from then on, so readers need no lock.
std::shared_ptr<const THandlerTable> ServiceHandlerTable() {
    static const std::shared_ptr<const THandlerTable> table = std::make_shared<const THandlerTable>(MakeTable());
    return table;
}

}  // namespace tavrel
