/*
 * Runs a page's serial link on top of the shared link handler. Process checks the request, hooks
 * up the port's callbacks and opens it through OpenLink; page messages then set the control lines
 * and write data, while received text gathers until a line ending lets it go to the page.
 */
#include "handlers/detail/SerialHandler.h"

#include "core/Limits.h"
#include "jobs/DevicePrinterTargets.h"
#include "jobs/JobFileInfoFactory.h"

namespace tavrel {

std::chrono::milliseconds TSerialHandler::OpenLimit{limits::kSerialOpenLimit};

// Members are destroyed in reverse order, so without this reset received_ would be gone before the
// port closed.
TSerialHandler::~TSerialHandler() { port_.reset(); }

void TSerialHandler::Process() {
    if (RefusedByEdition()) return;
    const Json& request = JsonData();
    const TSerialRequest settings = ReadSerialRequest(request);
    lineEnd_ = ReadTextKey(request, "end", "\r\n");
    auto port = std::make_unique<TSerialPort>();
    if (!ApplySerialRequest(settings, *port)) {
        SendErrorUnlessEnded("Serial Port required parameters were not specified or are invalid", 2, true);
        return;
    }
    port_ = std::move(port);
    // Set before OpenLink, because opening starts the reader. The callback holds a Ref instead of
    // a bare this, so data that comes after the handler has gone is dropped.
    port_->OnRxData = [self = Ref(this)](TSerialPort&) {
        if (auto h = self.Lock()) h->HandleDeviceData();
    };
    port_->WaitForRoom = RoomWait();
    open_ = OpenLink(
        [this] {
            // The retry ends with the page: nobody would hear the port open.
            if (!OpenWithRetry(*port_, OpenLimit, limits::kSerialOpenRetry, {}, [this] { return ConnectionGone(); }))
                throw ESerialOpen("Timeout");
        },
        [this] { port_.reset(); }, "Could not open the port " + settings.port + ". ", "Open");
}

void TSerialHandler::OnPageMessage(const Json& message) {
    if (open_ && port_->FlowControl == fcNone) SetLines(message);
    const std::string_view text = DataText(message);
    if (text.empty()) return;
    try {
        port_->WriteData(text);
    } catch (const ESerialError& e) {
        LogUnanswered("serial write", e);
    }
}

void TSerialHandler::SetLines(const Json& message) {
    try {
        // A value that is not a Boolean ends the line step.
        for (const char* key : {"rts", "dtr"}) {
            const auto it = message.find(key);
            if (it == message.end()) continue;
            // With {"rts": 1, "dtr": true} neither line changes and "cts" and "dsr" go unanswered,
            // but OnPageMessage still writes the message's data.
            if (!it->is_boolean()) return;
            if (key[0] == 'r')
                port_->SetRTS(it->get<bool>());
            else
                port_->SetDTR(it->get<bool>());
        }
        if (message.contains("cts")) SendUnlessEnded({{"cts", port_->GetCTS()}}, false);
        if (message.contains("dsr")) SendUnlessEnded({{"dsr", port_->GetDSR()}}, false);
    } catch (const ESerialError& e) {
        LogUnanswered("serial control lines", e);
    }
}

void TSerialHandler::HandleDeviceData() {
    received_ += port_->ReadData();
    if (received_.empty()) return;
    // Only the last character counts: "AB\r\nCD" waits whole until a later read ends in CR or LF.
    const char last = received_.back();
    if (last != '\r' && last != '\n') return;
    SendReceived(received_);
    received_.clear();
}

}  // namespace tavrel
