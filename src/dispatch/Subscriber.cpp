/*
 * Carries a handler's replies to its manager under the conversation's id and guards the handler's
 * end in two ways. The end flag, under its own lock, decides whether an UnlessEnded send still
 * goes out. The gate counts the calls inside the handler, and closing it turns new ones away and
 * waits for the rest. THandlerTable, apart from this, keeps the factories in arrays indexed by
 * message type.
 */
#include "dispatch/Subscriber.h"

#include <cstddef>

#include "core/AppIdentity.h"
#include "core/MainThread.h"

namespace tavrel {

// Each true must be matched by one Leave, or CloseAndWait never returns; after false, Leave must
// not be called.
bool TSubscriberGate::Enter() {
    std::lock_guard<std::mutex> lk(lock_);
    if (closed_) return false;
    ++inside_;
    return true;
}

void TSubscriberGate::Leave() {
    std::lock_guard<std::mutex> lk(lock_);
    if (--inside_ == 0) idle_.notify_all();
}

void TSubscriberGate::CloseAndWait() {
    std::unique_lock<std::mutex> lk(lock_);
    // Closing comes before the wait so that the count can only fall: with two calls inside it goes
    // 2, 1, 0 and then the wait ends. A thread that is itself inside must not call this, as it
    // would wait for itself.
    closed_ = true;
    idle_.wait(lk, [this] { return inside_ == 0; });
}

TSubscriber::TSubscriber(SubscriberManager& manager, TMessageType type, std::string id, Json data)
    : manager_(manager),
      id_(std::move(id)),
      type_(type),
      jsonData_(std::move(data)),
      gate_(std::make_shared<TSubscriberGate>()) {}

TSubscriber::TSubscriber(SubscriberManager& manager, TMessageType type, std::string id, TPayloadWindow data)
    : manager_(manager),
      id_(std::move(id)),
      type_(type),
      dataStream_(std::move(data)),
      gate_(std::make_shared<TSubscriberGate>()) {}

TSubscriber::~TSubscriber() = default;

void TSubscriber::Finish() { manager_.SendLast(id_); }

MsgResult TSubscriber::ShowMessageBox(const std::string& text, MsgKind kind, MsgButtons buttons) {
    return mainthread::CallResult<MsgResult>([&] { return UI().MessageBox(ProductName(), text, kind, buttons); });
}

void TSubscriber::SendMessage(const Json& data, bool finish) {
    manager_.SendMessage(id_, data);
    if (finish) Finish();
}

void TSubscriber::SendBinary(std::string_view bytes, bool finish) {
    manager_.SendBinary(id_, bytes);
    if (finish) Finish();
}

void TSubscriber::SendOwnedBinary(std::string bytes, bool finish) {
    manager_.SendOwnedBinary(id_, std::move(bytes));
    if (finish) Finish();
}

void TSubscriber::SendBinaryFile(TFileBytes bytes, bool finish) {
    manager_.SendBinaryFile(id_, std::move(bytes));
    if (finish) Finish();
}

void TSubscriber::SendError(const std::string& text, int /*kind*/, bool finish) {
    manager_.SendError(id_, text);
    if (finish) Finish();
}

void TSubscriber::Answer(const std::function<Json()>& work, int errorKind) {
    try {
        // work runs to its end before anything is sent, so when it throws, the error is the only
        // reply.
        SendMessage(work(), true);
    } catch (const std::exception& e) {
        SendError(e.what(), errorKind, true);
    }
}

void TSubscriber::DoEvent(const TEventData& data) {
    if (onData_) onData_(data);
}

// The send happens under the end flag's lock: a reply racing the last
// message from another thread either goes before it or not at all.
template <class Send>
bool TSubscriber::SendIfOpen(bool finish, Send&& send) {
    std::lock_guard<std::mutex> lk(endLock_);
    if (ended_) return false;
    // Set before the send, so the conversation counts as ended even if the send throws. The lock
    // is not recursive: nothing called from send may use Ended, EndConversation or another
    // UnlessEnded send.
    if (finish) ended_ = true;
    send();
    return true;
}

bool TSubscriber::SendUnlessEnded(const Json& data, bool finish) {
    return SendIfOpen(finish, [&] { SendMessage(data, finish); });
}

bool TSubscriber::SendErrorUnlessEnded(const std::string& text, int kind, bool finish) {
    return SendIfOpen(finish, [&] { SendError(text, kind, finish); });
}

bool TSubscriber::SendBinaryUnlessEnded(std::string_view bytes, bool finish) {
    return SendIfOpen(finish, [&] { SendBinary(bytes, finish); });
}

// Waits for an UnlessEnded send already under way, then stops later ones. It sends no last message
// itself.
void TSubscriber::EndConversation() {
    std::lock_guard<std::mutex> lk(endLock_);
    ended_ = true;
}

bool TSubscriber::Ended() const {
    std::lock_guard<std::mutex> lk(endLock_);
    return ended_;
}

std::string TSubscriber::GetFilePassword(const std::string& encrypted) {
    return manager_.DecryptFilePassword(encrypted);
}

// The enum value is the index, so it must not lie beyond PrintJobGroup, which sizes both arrays.
// Setting a type again replaces its factory.
void THandlerTable::Set(TMessageType type, TJsonHandlerFactory create) { json_[static_cast<size_t>(type)] = create; }

void THandlerTable::SetData(TMessageType kind, TDataHandlerFactory create) {
    data_[static_cast<size_t>(kind)] = create;
}

TJsonHandlerFactory THandlerTable::ForJSON(TMessageType type) const { return json_[static_cast<size_t>(type)]; }

TDataHandlerFactory THandlerTable::ForData(TMessageType kind) const { return data_[static_cast<size_t>(kind)]; }

std::unique_ptr<TSubscriber> IgnoreMessage(SubscriberManager&, TMessageType, std::string, Json) { return nullptr; }

}  // namespace tavrel
