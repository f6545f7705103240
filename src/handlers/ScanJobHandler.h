// The handler of a page's "scan_job" message: reads and checks the scan's
// parameters, opens the scanner, answers that scanning starts, scans and
// sends the image (or the images, or one document) back as binary replies.
//
// Threads: everything, from parsing to the last binary reply, runs on the
// page's connection thread inside Process; that connection handles nothing
// else meanwhile, and the replies leave after the scan.
#pragma once

#include <memory>
#include <string>

#include "dispatch/Subscriber.h"

namespace tavrel {

class TClientScanJobParser;
class TScannerDevice;
class TVideoScannerDevice;

class TScanJobHandler : public TSubscriber {
public:
    TScanJobHandler(SubscriberManager& manager, TMessageType type, std::string id, Json data);
    ~TScanJobHandler() override;

    void Process() override;

private:
    void PrepareScanner(std::unique_ptr<TClientScanJobParser> parameters);
    void RunScan();
    // Called by the device inside Scan when acquisition has ended.
    void OnScanned();
    void OnScanError();

    std::unique_ptr<TScannerDevice> device_;
    std::unique_ptr<TVideoScannerDevice> videoDevice_;
    std::string lastError_;
};

}  // namespace tavrel
