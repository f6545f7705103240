#include "handlers/BTHandler.h"

#include "core/SiteAccess.h"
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
    if (channel < 0 || address.empty()) {
        SendErrorUnlessEnded("Bluetooth Comm required parameters were not specified or are invalid", 2, true);
        return;
    }
    if (CheckSiteAccess(address) != SiteAllowed) {
        SendErrorUnlessEnded("Cannot connect to Bluetooth device (" + address + ") because it's not in the allow list.",
                             2, true);
        return;
    }
    device_ = std::make_unique<TBTDevice>();
    device_->ReceiveBufferSize = receiveSize;
    device_->Address = address;
    device_->Channel = channel;
    device_->Timeout = timeout;
    device_->OnReadData = [self = Ref(this)](TBTDevice&) {
        if (auto h = self.Lock()) h->SendReceived(h->device_->ReadData());
    };
    try {
        device_->Connect();
    } catch (const std::exception& e) {
        // No Bluetooth here (EAFNOSUPPORT) ends up here too: the page hears it, the service goes on.
        SendErrorUnlessEnded(e.what(), 2, true);
        return;
    }
    ListenToPage();
    SendUnlessEnded({{"result", "Connected"}}, false);
}

void TBTHandler::OnPageMessage(const Json& message) {
    const std::string text = ReadTextKey(message, "data");
    if (text.empty()) return;
    try {
        device_->SendText(text);
    } catch (const std::exception& e) {
        SendErrorUnlessEnded(e.what(), 2, true);
    }
}

}  // namespace tavrel
