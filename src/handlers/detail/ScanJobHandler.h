// The handler of a page's "scan_job" message: reads and checks the scan's
// parameters, opens the scanner, answers that scanning starts, scans and
// sends the image (or the images, or one document) back as binary replies.
//
// Threads: everything runs on the page's connection thread inside Process;
// the scanner itself is driven by a helper process (scanning/ScanProcess.h),
// and each image is handed to the connection as soon as the helper sends it.
#pragma once

#include <memory>
#include <string>

#include "dispatch/Subscriber.h"

namespace tavrel {

class TClientScanJobParser;
class TVideoScannerDevice;

class TScanJobHandler : public TSubscriber {
public:
    TScanJobHandler(SubscriberManager& manager, TMessageType type, std::string id, Json data);
    ~TScanJobHandler() override;

    void Process() override;

private:
    // The video device (always refused on this platform).
    void PrepareScanner(std::unique_ptr<TClientScanJobParser> parameters);
    void RunScan();
    void OnScanError();

    std::unique_ptr<TVideoScannerDevice> videoDevice_;
    std::string lastError_;
};

}  // namespace tavrel
