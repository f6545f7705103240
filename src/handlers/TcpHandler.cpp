#include "handlers/detail/TcpHandler.h"

namespace tavrel {

template <>
void TTcpHandler::Process() {
    if (RefusedByEdition()) return;
    const Json& request = JsonData();
    const int32_t port = ReadIntKey(request, "port", 0);
    const std::string address = ReadTextKey(request, "address");
    // A host with '/', '@', '#', '?' or white space would be read one way by
    // the allow list and another way by the resolver.
    if (port < 1 || !IsPlainHost(address)) {
        SendErrorUnlessEnded("TCP Comm required parameters were not specified or are invalid", 2, true);
        return;
    }
    device_ = std::make_unique<TTcpClient>();
    device_->Port = port;
    OpenDevice(address + ":" + std::to_string(port), TPeerKind::Address, address, 8192);
}

template <>
void TTcpHandler::Send(std::string_view text) {
    const int result = device_->Send(text);
    if (result != 0) SendErrorUnlessEnded("Could not send data. Error code: " + std::to_string(result), 2, true);
}

}  // namespace tavrel
