#include "dispatch/Subscriber.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/AppIdentity.h"
#include "core/MainThread.h"

namespace tavrel {

TCertificateWithKey TCertificateWithKey::Share(X509* cert, EVP_PKEY* key) {
    TCertificateWithKey out;
    if (cert && X509_up_ref(cert) == 1) out.cert.reset(cert, X509_free);
    if (key && EVP_PKEY_up_ref(key) == 1) out.key.reset(key, EVP_PKEY_free);
    return out;
}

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
    closed_ = true;
    idle_.wait(lk, [this] { return inside_ == 0; });
}

TSubscriber::TSubscriber(SubscriberManager& manager, TMessageType type, std::string id, Json data)
    : manager_(manager),
      id_(std::move(id)),
      type_(type),
      jsonData_(std::move(data)),
      printJobsWatcher_(manager.Watchers().printJobs),
      printersWatcher_(manager.Watchers().printers),
      scannersWatcher_(manager.Watchers().scanners),
      gate_(std::make_shared<TSubscriberGate>()) {}

TSubscriber::TSubscriber(SubscriberManager& manager, TMessageType type, std::string id,
                         TPayloadWindow data)
    : manager_(manager),
      id_(std::move(id)),
      type_(type),
      dataStream_(std::move(data)),
      printJobsWatcher_(manager.Watchers().printJobs),
      gate_(std::make_shared<TSubscriberGate>()) {}

TSubscriber::~TSubscriber() = default;

void TSubscriber::Finish() { manager_.SendLast(id_); }

MsgResult TSubscriber::ShowMessageBox(const std::string& text, MsgKind kind, MsgButtons buttons) {
    return mainthread::CallResult<MsgResult>(
        [&] { return UI().MessageBox(ProductName(), text, kind, buttons); });
}

void TSubscriber::SendMessage(const Json& data, bool finish) {
    manager_.SendMessage(id_, data);
    if (finish) Finish();
}

void TSubscriber::SendBinary(std::string_view bytes, bool finish) {
    manager_.SendBinary(id_, bytes);
    if (finish) Finish();
}

void TSubscriber::SendError(const std::string& text, int /*kind*/, bool finish) {
    manager_.SendError(id_, text);
    if (finish) Finish();
}

void TSubscriber::DoEvent(const TEventData& data) {
    if (onData_) onData_(data);
}

std::string TSubscriber::GetFilePassword(const std::string& encrypted) {
    return manager_.DecryptFilePassword(encrypted);
}

}  // namespace tavrel
