#include "handlers/detail/ScanJobHandler.h"

#include "core/SessionUser.h"
#include "core/SiteAccess.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/ScanProcess.h"
#include "scanning/ScannerDevice.h"
#include "scanning/ScannersWatcher.h"

namespace tavrel {

namespace {

constexpr int kScanErrorKind = 2;

}  // namespace

TScanJobHandler::TScanJobHandler(SubscriberManager& manager, TMessageType type, std::string id, Json data)
    : TSubscriber(manager, type, std::move(id), std::move(data)) {}

TScanJobHandler::~TScanJobHandler() = default;

void TScanJobHandler::Process() {
    if (IsFerrowickEdition()) {
        SendError("Feature not supported by Ferrowick", kScanErrorKind, true);
        return;
    }
    try {
        auto parameters = std::make_unique<TClientScanJobParser>(JsonData());
        if (parameters->UseVideoDevice()) {
            RequireAllowedPeer(parameters->VideoDeviceName(), TPeerKind::VideoDevice);
            PrepareScanner(std::move(parameters));
        }
    } catch (const std::exception& e) {
        SendError(e.what(), kScanErrorKind, true);
        return;
    }
    RunScan();
}

void TScanJobHandler::PrepareScanner(std::unique_ptr<TClientScanJobParser> parameters) {
    // There is no video device on this platform: this raises.
    videoDevice_ = std::make_unique<TVideoScannerDevice>(std::move(parameters));
}

void TScanJobHandler::RunScan() {
    // The scanner is opened, read and converted by the scan helper; each
    // image goes to the page as soon as it has come.  "Parsing OK" follows
    // the device's opening, so a device that cannot be opened or configured
    // is answered with its error alone.
    TScanProcess scan;
    TScanProcess::TEvents events;
    events.opened = [this] { SendMessage({{"result", "Parsing OK. Starting scanning"}}, false); };
    // An image that cannot be handed on ends the scan with the page's text.
    auto handOver = [](auto send) {
        try {
            send();
        } catch (const std::exception& e) {
            throw EScanner(std::string("Could not retreive the scanned image: ") + e.what());
        }
    };
    events.image = [this, handOver](std::string& image) {
        handOver([&] { SendOwnedBinary(std::move(image), false); });
    };
    events.document = [this, handOver](TFileBytes& document) {
        handOver([&] { SendBinaryFile(std::move(document), false); });
    };
    events.shouldStop = [this] { return ConnectionGone(); };
    try {
        scan.Run(JsonData(), events);
    } catch (const std::exception& e) {
        lastError_ = e.what();
        OnScanError();
        return;
    }
    Finish();
}

void TScanJobHandler::OnScanError() { SendError(lastError_, kScanErrorKind, true); }

}  // namespace tavrel
