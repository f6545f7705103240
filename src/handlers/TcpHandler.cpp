#include "handlers/TcpHandler.h"

#include "jobs/JobFileInfoFactory.h"

namespace tavrel {

TTcpHandler::TTcpHandler(SubscriberManager& manager, TMessageType type, std::string id, Json data)
    : TLinkHandler(manager, type, std::move(id), std::move(data)) {}

TTcpHandler::~TTcpHandler() { client_.reset(); }

void TTcpHandler::Process() {
    if (RefusedByEdition()) return;
    const Json& request = JsonData();
    const int32_t port = ReadIntKey(request, "port", 0);
    const std::string address = ReadTextKey(request, "address");
    const int32_t timeout = ReadIntKey(request, "timeout", 1000);
    const int32_t receiveSize = ReadIntKey(request, "receive_buffer_size", 8192);
    // A host with '/', '@', '#', '?' or white space would be read one way by
    // the allow list and another way by the resolver.
    if (port < 1 || !IsPlainHost(address)) {
        SendErrorUnlessEnded("TCP Comm required parameters were not specified or are invalid", 2, true);
        return;
    }
    const std::string peer = address + ":" + std::to_string(port);
    if (!AllowedOrAnswered(peer, "Cannot connect to `" + peer + "` because it's not in the allow list.")) return;
    client_ = std::make_unique<TTcpClient>();
    client_->ReceiveBufferSize = receiveSize;
    client_->Address = address;
    client_->Port = port;
    client_->Timeout = timeout;
    client_->OnReadData = [self = Ref(this)](TTcpClient&) {
        if (auto h = self.Lock()) h->SendReceived(h->client_->ReadData());
    };
    client_->WaitForRoom = RoomWait();
    OpenLink([this] { client_->Connect(); }, [this] { client_.reset(); }, "", "Connected");
}

void TTcpHandler::OnPageMessage(const Json& message) {
    const std::string_view text = DataText(message);
    if (text.empty()) return;
    const int result = client_->Send(text);
    if (result != 0) SendErrorUnlessEnded("Could not send data. Error code: " + std::to_string(result), 2, true);
}

}  // namespace tavrel
