#include "handlers/LinkHandler.h"

#include "core/Log.h"
#include "core/SessionUser.h"

namespace tavrel {

bool TLinkHandler::RefusedByEdition() {
    if (!IsFerrowickEdition()) return false;
    SendErrorUnlessEnded("Feature not supported by Ferrowick", 2, true);
    return true;
}

void TLinkHandler::ListenToPage() {
    SetOnData([this](const TEventData& data) {
        if (!data.IsJSON()) return;
        const Json& message = *data.json;
        if (const auto close = message.find("close"); close != message.end() && close->is_boolean() && close->get<bool>()) {
            if (Ended()) return;
            EndConversation();  // device data racing the close stays behind the last message
            Finish();
            return;
        }
        OnPageMessage(message);
    });
}

void TLinkHandler::SendReceived(std::string text) {
    if (!text.empty()) SendUnlessEnded({{"data", std::move(text)}}, false);
}

void TLinkHandler::LogUnanswered(const std::string& what, const std::exception& e) {
    if (const TEventLogPtr& log = Context().logger) log->Warning(Id() + ": " + what + ": " + e.what());
}

}  // namespace tavrel
