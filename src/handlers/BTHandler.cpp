#include "handlers/BTHandler.h"

#include <algorithm>
#include <cctype>

#include "jobs/JobFileInfoFactory.h"

namespace tavrel {

TBTHandler::TBTHandler(SubscriberManager& manager, TMessageType type, std::string id, Json data)
    : TLinkHandler(manager, type, std::move(id), std::move(data)) {}

TBTHandler::~TBTHandler() { device_.reset(); }

void TBTHandler::Process() {
    device_.reset();
    if (RefusedByEdition()) return;
    const Json& request = JsonData();
    const int32_t channel = ReadIntKey(request, "channel", 1);
    const std::string address = ReadTextKey(request, "address");
    const int32_t timeout = ReadIntKey(request, "timeout", 1000);
    const int32_t receiveSize = ReadIntKey(request, "receive_buffer_size", 1024);
    // Only a device address, on an RFCOMM channel: a site entry that
    // happens to match is no device, and a larger channel would wrap.
    if (!IsBluetoothTarget(address, channel)) {
        SendErrorUnlessEnded("Bluetooth Comm required parameters were not specified or are invalid", 2, true);
        return;
    }
    // The allow list compares addresses without regard to case, and knows
    // an address as one only in upper case.
    std::string listed = address;
    std::transform(listed.begin(), listed.end(), listed.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!AllowedOrAnswered(listed,
                           "Cannot connect to Bluetooth device (" + address + ") because it's not in the allow list."))
        return;
    device_ = std::make_unique<TBTDevice>();
    device_->ReceiveBufferSize = receiveSize;
    device_->Address = address;
    device_->Channel = channel;
    device_->Timeout = timeout;
    device_->OnReadData = [self = Ref(this)](TBTDevice&) {
        if (auto h = self.Lock()) h->SendReceived(h->device_->ReadData());
    };
    device_->WaitForRoom = RoomWait();
    // No Bluetooth here (EAFNOSUPPORT) ends up as a failure too: the page hears it, the service goes on.
    OpenLink([this] { device_->Connect(); }, [this] { device_.reset(); }, "", "Connected");
}

void TBTHandler::OnPageMessage(const Json& message) {
    const std::string_view text = DataText(message);
    if (text.empty()) return;
    try {
        device_->SendBytes(text);
    } catch (const std::exception& e) {
        SendErrorUnlessEnded(e.what(), 2, true);
    }
}

}  // namespace tavrel
