#include "handlers/detail/BTHandler.h"

namespace tavrel {

template <>
void TBTHandler::Process() {
    device_.reset();
    if (RefusedByEdition()) return;
    const Json& request = JsonData();
    const int32_t channel = ReadIntKey(request, "channel", 1);
    const std::string address = ReadTextKey(request, "address");
    // Only a device address, on an RFCOMM channel: a site entry that
    // happens to match is no device, and a larger channel would wrap.
    if (!IsBluetoothTarget(address, channel)) {
        SendErrorUnlessEnded("Bluetooth Comm required parameters were not specified or are invalid", 2, true);
        return;
    }
    device_ = std::make_unique<TBTDevice>();
    device_->Channel = channel;
    // No Bluetooth here (EAFNOSUPPORT) ends up as a failure too: the page hears it, the service goes on.
    OpenDevice(address, TPeerKind::Bluetooth, address, 1024);
}

template <>
void TBTHandler::Send(std::string_view text) {
    try {
        device_->SendBytes(text);
    } catch (const std::exception& e) {
        SendErrorUnlessEnded(e.what(), 2, true);
    }
}

}  // namespace tavrel
