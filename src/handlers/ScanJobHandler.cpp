#include "handlers/ScanJobHandler.h"

#include "core/SessionUser.h"
#include "core/SiteAccess.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/ImageUtils.h"
#include "scanning/ScannersWatcher.h"

namespace tavrel {

namespace {

constexpr int kScanErrorKind = 2;

std::string_view AsBytes(const TImageBytes& image) {
    return {reinterpret_cast<const char*>(image.data()), image.size()};
}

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
        if (parameters->UseVideoDevice() && CheckSiteAccess(parameters->VideoDeviceName()) != SiteAllowed)
            throw EScanJobParameters("Cannot perform video scan job because the device name `" +
                                     parameters->VideoDeviceName() + "` is not in the allow list.");
        PrepareScanner(std::move(parameters));
    } catch (const std::exception& e) {
        SendError(e.what(), kScanErrorKind, true);
        return;
    }
    SendMessage({{"result", "Parsing OK. Starting scanning"}}, false);
    RunScan();
}

void TScanJobHandler::PrepareScanner(std::unique_ptr<TClientScanJobParser> parameters) {
    if (parameters->UseVideoDevice()) {
        videoDevice_ = std::make_unique<TVideoScannerDevice>(std::move(parameters));
        return;
    }
    device_ = std::make_unique<TScannerDevice>(std::move(parameters));
    device_->OnScanned = [this] { OnScanned(); };
}

void TScanJobHandler::RunScan() {
    try {
        if (device_)
            device_->Scan();
        else if (videoDevice_)
            videoDevice_->Scan();
    } catch (const std::exception& e) {
        lastError_ = e.what();
        OnScanError();
    }
    // The device has ended its SANE session; its pages and image go with it.
    device_.reset();
}

void TScanJobHandler::OnScanError() { SendError(lastError_, kScanErrorKind, true); }

void TScanJobHandler::OnScanned() {
    try {
        if (device_->MultiPage() && !device_->Pages().empty()) {
            std::vector<TImageBytes> images;
            try {
                images = ConvertPages(device_->Parameters(), device_->Pages());
            } catch (const std::exception& e) {
                SendError(std::string("Scanned Image conversion failed: ") + e.what(), kScanErrorKind, true);
                return;
            }
            for (size_t i = 0; i < images.size(); ++i) {
                SendBinary(AsBytes(images[i]), i + 1 == images.size());
                images[i] = {};  // queued: the copy here is no longer needed
            }
            return;
        }
        const TImageBytes& image = device_->ImageData();
        if (image.empty())
            Finish();
        else
            SendBinary(AsBytes(image), true);
    } catch (const std::exception& e) {
        SendError(std::string("Could not retreive the scanned image: ") + e.what(), kScanErrorKind, true);
    }
}

}  // namespace tavrel
