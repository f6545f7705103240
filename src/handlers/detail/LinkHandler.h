// What the serial, TCP and Bluetooth link handlers share: the edition rule,
// the allow list's verdict, one way to open a link (the page's link cap, and
// every kind of failure answered the same way, the device freed), the page's
// later messages ({"close": true} ends the conversation, the rest goes to the
// link), and received text going out as {"data": text}.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/SiteAccess.h"
#include "devices/Bluetooth.h"
#include "devices/DeviceLink.h"
#include "devices/TcpClient.h"
#include "dispatch/Subscriber.h"
#include "jobs/JobFileInfoFactory.h"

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
    // True when the allow list allows device; otherwise answers the refusal
    // of RequireAllowedPeer (or, when the lists cannot be read, that
    // failure) and the last message.
    bool AllowedOrAnswered(const std::string& device, TPeerKind kind);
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

// The handler of a link to a TCP or Bluetooth device (TDevice: TTcpClient
// or TBTDevice): the device, its opening, and the page's "data" text on its
// way to it.  Each device's file gives Process and Send.
template <class TDevice>
class TDeviceLinkHandler final : public TLinkHandler {
public:
    using TLinkHandler::TLinkHandler;
    void Process() override;

private:
    // Opens device_, which Process made and gave its port or channel, at
    // address once the allow list allows peer (otherwise answered as
    // AllowedOrAnswered says, and freed), with the request's "timeout" (1000
    // ms unless given) and "receive_buffer_size" (receiveSize unless given):
    // its received text goes to the page, its reader waits while the page's
    // replies pile up, and a failure frees it, as OpenLink says.
    void OpenDevice(const std::string& peer, TPeerKind kind, const std::string& address, int32_t receiveSize) {
        if (!AllowedOrAnswered(peer, kind)) {
            device_.reset();
            return;
        }
        device_->Address = address;
        device_->Timeout = ReadIntKey(JsonData(), "timeout", 1000);
        device_->ReceiveBufferSize = ReadIntKey(JsonData(), "receive_buffer_size", receiveSize);
        device_->OnReadData = [self = Ref(this)](TDevice& device) {
            if (auto h = self.Lock()) h->SendReceived(device.ReadData());
        };
        device_->WaitForRoom = RoomWait();
        OpenLink([this] { device_->Connect(); }, [this] { device_.reset(); }, "", "Connected");
    }
    // The page's "data" text, when it has one; connection thread.
    void Send(std::string_view text);
    void OnPageMessage(const Json& message) override {
        const std::string_view text = DataText(message);
        if (!text.empty()) Send(text);
    }

    // Freed before the bases: its reader stops and joins first.
    std::unique_ptr<TDevice> device_;
};

// Each device's Process and Send, in TcpHandler.cpp and BTHandler.cpp.
template <>
void TDeviceLinkHandler<TTcpClient>::Process();
template <>
void TDeviceLinkHandler<TTcpClient>::Send(std::string_view text);
template <>
void TDeviceLinkHandler<TBTDevice>::Process();
template <>
void TDeviceLinkHandler<TBTDevice>::Send(std::string_view text);

}  // namespace tavrel
