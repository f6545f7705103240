// What the serial, TCP and Bluetooth link handlers share: the edition rule,
// the allow list's verdict, one way to open a link (the page's link cap, and
// every kind of failure answered the same way, the device freed), the page's
// later messages ({"close": true} ends the conversation, the rest goes to the
// link), and received text going out as {"data": text}.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "devices/DeviceLink.h"
#include "dispatch/Subscriber.h"

namespace tavrel {

class TLinkHandler : public TSubscriber {
public:
    // Gives the page's link back (the device is closed by then).
    ~TLinkHandler() override;

    // The links open on the page of this dispatcher (tests).
    static size_t OpenLinks(const SubscriberManager& manager);

protected:
    using TSubscriber::TSubscriber;

    // The sibling edition has no device links: answers "Feature not
    // supported by Ferrowick" and the last message; true when it did.
    bool RefusedByEdition();
    // True when the allow list allows device; otherwise answers refusal (or,
    // when the lists cannot be read, that failure) and the last message.
    bool AllowedOrAnswered(const std::string& device, const std::string& refusal);
    // Opens the link: takes one of the page's limits::kMaxLinksPerPage links
    // and runs open, which connects the device and starts its reader.  Any
    // failure (no link left, the device refused or timed out, no thread)
    // runs drop, which frees the device, and answers failurePrefix + its
    // message and the last message.  Once open, the page's later messages
    // reach OnPageMessage and {"result": opened} is answered.
    bool OpenLink(const std::function<void()>& open, const std::function<void()>& drop,
                  const std::string& failurePrefix, const char* opened);
    // For the device's reader: waits while the page's replies pile up.
    TRoomWait RoomWait();
    // A later JSON message that is not {"close": true}; connection thread.
    virtual void OnPageMessage(const Json& message) = 0;
    // The message's "data" text, without a copy; empty when it has none.
    static std::string_view DataText(const Json& message);
    // Received text to the page (nothing for an empty text, nothing after
    // the last message).
    void SendReceived(std::string text);
    // A failure the link's conversation has no reply for: logged, and the
    // conversation goes on.
    void LogUnanswered(const std::string& what, const std::exception& e);

private:
    bool TakeLinkSlot();

    bool hasSlot_ = false;
};

}  // namespace tavrel
