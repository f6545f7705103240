// What the serial, TCP and Bluetooth link handlers share: the edition rule,
// the page's later messages ({"close": true} ends the conversation, the rest
// goes to the link), and received text going out as {"data": text}.
#pragma once

#include <string>

#include "dispatch/Subscriber.h"

namespace tavrel {

class TLinkHandler : public TSubscriber {
protected:
    using TSubscriber::TSubscriber;

    // The sibling edition has no device links: answers "Feature not
    // supported by Ferrowick" and the last message; true when it did.
    bool RefusedByEdition();
    // From now on the page's later messages reach OnPageMessage.
    void ListenToPage();
    // A later JSON message that is not {"close": true}; connection thread.
    virtual void OnPageMessage(const Json& message) = 0;
    // Received text to the page (nothing for an empty text, nothing after
    // the last message).
    void SendReceived(std::string text);
    // A failure the link's conversation has no reply for: logged, and the
    // conversation goes on.
    void LogUnanswered(const std::string& what, const std::exception& e);
};

}  // namespace tavrel
