/*
 * Answers the page's printer queries and holds its printer event subscriptions. Process splits the
 * types in two: an event type gets a fixed text at once and waits for OnCloseRequest to end it,
 * while a list or refresh type computes a single result inside Answer.
 */
#include "handlers/detail/InfoPrintersHandler.h"

#include "core/Exceptions.h"
#include "handlers/HandlerContext.h"
#include "printing/PrinterInfo.h"
#include "printing/PrintersWatcher.h"

namespace tavrel {

namespace {

// "printer_name" counts only as a JSON string.
std::string PrinterNameOf(const Json& data) {
    // A missing name and a name of another JSON type both become an empty string, so the list
    // function sees them alike.
    if (!data.is_object()) return {};
    const auto it = data.find("printer_name");
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void TInfoPrintersHandler::Process() {
    const char* notImplemented = nullptr;
    switch (MessageType()) {
        case TMessageType::OnPrinterCreation:
            notImplemented = "Not implemented";
            break;
        case TMessageType::OnPrinterModification:
        case TMessageType::OnPrinterDeletion:
            notImplemented = "Not implemented for UNIX systems";
            break;
        default:
            break;
    }
    if (notImplemented) {
        // The close handler is in place before the reply goes out, so a page that closes as soon
        // as it reads the reply is heard. The false keeps the conversation open.
        SetOnData([this](const TEventData& data) { OnCloseRequest(data); });
        SendMessage(Json{{"result", notImplemented}}, false);
        return;
    }

    Answer(
        [this] {
            Json result;
            switch (MessageType()) {
                case TMessageType::PrintersList:
                    result = PrinterNamesJSON();
                    break;
                case TMessageType::PrintersCompleteList:
                    result = PrintersCompleteListJSON(PrinterNameOf(JsonData()));
                    break;
                case TMessageType::RefreshPrinters: {
                    // Without a watcher there is nothing to refresh, and the request fails instead
                    // of answering "OK".
                    TPrintersWatcher* watcher = HandlerContext(*this).printers.get();
                    if (!watcher) throw Exception("Failed to refresh printers.");
                    watcher->RefreshPrinters();
                    result = "OK";
                    break;
                }
                default:
                    throw Exception("Message type not supported by this handler");
            }
            return Json{{"result", std::move(result)}};
        },
        1);
}

void TInfoPrintersHandler::OnCloseRequest(const TEventData& data) {
    // Anything but {"close": true} (a JSON Boolean) leaves the subscription waiting.
    if (!data.IsJSON() || !data.json->is_object()) return;
    // The type is tested before get<bool>(), which would throw on another type; {"close": 1} and
    // {"close": "true"} therefore change nothing.
    const auto it = data.json->find("close");
    if (it != data.json->end() && it->is_boolean() && it->get<bool>()) Finish();
}

}  // namespace tavrel
