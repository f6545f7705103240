// TBTHandler ("bt"): a page's Bluetooth serial (RFCOMM) link.  It checks the
// request and the allow list (the device address), connects a TBTDevice and
// relays data both ways: the page's "data" to the device as UTF-8, the
// device's bytes to the page as {"data": text}.  {"close": true} or the end
// of the page's connection closes the link.
//
// Threads: as TTcpHandler.
#pragma once

#include <memory>

#include "devices/Bluetooth.h"
#include "handlers/LinkHandler.h"

namespace tavrel {

class TBTHandler : public TLinkHandler {
public:
    TBTHandler(SubscriberManager& manager, TMessageType type, std::string id, Json data);
    ~TBTHandler() override;
    void Process() override;

private:
    void OnPageMessage(const Json& message) override;

    std::unique_ptr<TBTDevice> device_;
};

}  // namespace tavrel
