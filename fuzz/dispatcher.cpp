// A page's messages as the dispatcher takes them in: text messages (the
// envelope, "id", "type", the JSON inside "data") and binary messages (kind
// bytes, id, payload window), routed to running or new handlers.  The first
// input byte picks text or binary; several messages may follow, split at
// 0xFF bytes, so that conversations (same id twice, finish, reuse) happen.
//
// Every row gets a probe handler: the intake is what is fuzzed here, not
// what a handler does with its request (the print-job parser has its own
// target).
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "dispatch/SubscriberManager.h"
#include "support/FakeTestConnection.h"

namespace {

using namespace tavrel;

bool AsksToFinish(const Json* data) {
    if (!data || !data->is_object()) return false;
    auto it = data->find("finish");
    return it != data->end() && it->is_boolean() && it->get<bool>();
}

class TProbe : public TSubscriber {
public:
    TProbe(SubscriberManager& m, TMessageType t, std::string id, Json data)
        : TSubscriber(m, t, std::move(id), std::move(data)) {}
    TProbe(SubscriberManager& m, TMessageType t, std::string id, TPayloadWindow data)
        : TSubscriber(m, t, std::move(id), std::move(data)) {}

    void Process() override {
        if (DataStream().message) {
            const std::string_view bytes = DataStream().Bytes();
            if (!bytes.empty() && bytes[0] == 'f') Finish();
            return;
        }
        if (AsksToFinish(&JsonData())) {
            SendMessage(JsonData(), true);
            return;
        }
        SetOnData([this](const TEventData& d) {
            if (AsksToFinish(d.json)) Finish();
        });
    }
};

std::shared_ptr<const THandlerTable> ProbeTable() {
    fuzz::PrivateEnvironment();
    auto table = std::make_shared<THandlerTable>();
    for (int k = 0; k <= static_cast<int>(TMessageType::Hid); ++k) {
        const auto kind = static_cast<TMessageType>(k);
        const bool ignored = kind == TMessageType::Usb || kind == TMessageType::Hid;
        table->Set(kind, ignored ? &IgnoreMessage : &CreateForJSON<TProbe>);
    }
    table->SetData(TMessageType::PrintJob, &CreateForData<TProbe>);
    table->SetData(TMessageType::PrintJobGroup, &CreateForData<TProbe>);
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<const THandlerTable> table = ProbeTable();
    if (size < 1) return 0;
    const bool binary = data[0] & 1;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    test::TFakeConnection connection;
    TDispatcherContext context;
    context.table = table;
    auto manager = CreateSubscriberManager(connection, context);
    for (;;) {
        const size_t cut = rest.find('\xff');
        const std::string_view message = rest.substr(0, cut);
        try {
            if (binary)
                manager->OnBinary(std::make_shared<const std::string>(message));
            else
                manager->OnText(std::string(message));
        } catch (const std::exception&) {
            break;  // the connection would end here
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    manager->OnClosed();
    return 0;
}
