// TSerialHandler ("serial"): a page's serial port.  It checks the request,
// opens the port (trying again every 100 ms for up to 180 s while the device
// is missing or busy, until the page goes; failing at once when the settings
// can never work or the device is a terminal no page may have) and
// relays data both ways: the page's "data" to the port as it is, received
// text to the page as {"data": text} once it ends with CR or LF.  Without
// flow control the page may set RTS and DTR and read CTS and DSR.
//
// Threads: Process and the page's messages run on the connection thread (the
// open holds it while it retries); received data arrives on the main thread
// through a lease; freeing closes the port, which stops and joins its reader.
#pragma once

#include <memory>
#include <string>

#include "devices/SerialPort.h"
#include "handlers/detail/LinkHandler.h"

namespace tavrel {

class TSerialHandler : public TLinkHandler {
public:
    using TLinkHandler::TLinkHandler;
    ~TSerialHandler() override;
    void Process() override;

    // How long the open is tried; the service uses 180 s.
    static std::chrono::milliseconds OpenLimit;

private:
    void OnPageMessage(const Json& message) override;
    void SetLines(const Json& message);
    // Main thread.
    void HandleDeviceData();

    std::unique_ptr<TSerialPort> port_;
    bool open_ = false;
    std::string lineEnd_;   // "end": kept, not used
    std::string received_;  // main thread only: text not yet ended by CR or LF
};

}  // namespace tavrel
