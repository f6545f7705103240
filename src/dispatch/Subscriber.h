// TSubscriber: the base of every request handler.
//
// Writing a handler:
//   class TMyHandler : public TSubscriber {
//   public:
//       TMyHandler(SubscriberManager& m, TMessageType t, std::string id, Json data)
//           : TSubscriber(m, t, std::move(id), std::move(data)) {}
//       void Process() override { ... SendMessage({{"result", "OK"}}, true); }
//   };
// and one line in dispatch/HandlerTable.cpp naming CreateForJSON<TMyHandler>
// (or CreateForData<...> for the binary kinds).
//
// Threads and lifetime:
// - The dispatcher owns the handler.  The constructor, Process and DoEvent run
//   on the connection thread, one at a time; an exception out of them leaves
//   the handler mapped and ends nothing but that call.
// - The send operations and Finish may be called from any thread.
// - After Finish (last message) the handler receives nothing more and is
//   freed on the connection thread at the next message, or when the
//   connection ends.  A handler that never finishes lives until then.
// - Code on other threads must not keep a raw pointer to the handler: take
//   Ref(this) and lock it for each call (see TSubscriberRef).  The handler is
//   freed only after every lease taken on it has been given back, so a
//   destructor may stop and join threads that call into it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dispatch/SubscriptionBase.h"

namespace tavrel {

class TSubscriberManager;

class TSubscriber : public Subscriber {
public:
    // Later messages of the conversation; set it in Process to take them.
    using TOnData = std::function<void(const TEventData& data)>;

    ~TSubscriber() override;
    TSubscriber(const TSubscriber&) = delete;
    TSubscriber& operator=(const TSubscriber&) = delete;

    void Finish() override;
    MsgResult ShowMessageBox(const std::string& text, MsgKind kind, MsgButtons buttons) override;
    void SendMessage(const Json& data, bool finish) override;
    void SendBinary(std::string_view bytes, bool finish) override;
    void SendError(const std::string& text, int kind, bool finish) override;
    // Calls OnData when it is set; otherwise nothing.
    void DoEvent(const TEventData& data) override;

    // The decrypted file password (empty after a failure, which the
    // dispatcher has already reported to the page).  Print handlers give
    // this to their file infos as the password callback.
    std::string GetFilePassword(const std::string& encrypted);

    const std::string& Id() const { return id_; }
    TMessageType MessageType() const { return type_; }
    // JSON requests get all three; binary requests only the print-jobs watcher.
    TPrintJobsWatcher* PrintJobsWatcher() const { return printJobsWatcher_; }
    TPrintersWatcher* PrintersWatcher() const { return printersWatcher_; }
    TScannersWatcher* ScannersWatcher() const { return scannersWatcher_; }
    SubscriberManager& Manager() const { return manager_; }
    // The page has gone or the service stops: long work may end early.
    bool ConnectionGone() const { return manager_.ConnectionGone(); }

protected:
    // For text requests: the handler owns data (the parsed "data").
    TSubscriber(SubscriberManager& manager, TMessageType type, std::string id, Json data);
    // For binary requests: the handler owns the payload window.
    TSubscriber(SubscriberManager& manager, TMessageType type, std::string id, TPayloadWindow data);

    // The request's parameters; null for a binary request.
    const Json& JsonData() const { return jsonData_; }
    Json& JsonData() { return jsonData_; }
    // The binary request's payload; empty for a text request.
    const TPayloadWindow& DataStream() const { return dataStream_; }

    void SetOnData(TOnData onData) { onData_ = std::move(onData); }

    // A reference other threads may keep (see TSubscriberRef).
    template <class T>
    TSubscriberRef<T> Ref(T* self) const {
        return TSubscriberRef<T>(gate_, self);
    }

private:
    friend class TSubscriberManager;
    TSubscriberGate& Gate() { return *gate_; }

    SubscriberManager& manager_;
    std::string id_;
    TMessageType type_;
    TPayloadWindow dataStream_;
    Json jsonData_;
    TPrintJobsWatcher* printJobsWatcher_ = nullptr;
    TPrintersWatcher* printersWatcher_ = nullptr;
    TScannersWatcher* scannersWatcher_ = nullptr;
    TOnData onData_;
    std::shared_ptr<TSubscriberGate> gate_;
};

// Factories the handler table names, one per constructor kind.
using TJsonHandlerFactory = std::unique_ptr<TSubscriber> (*)(SubscriberManager&, TMessageType,
                                                             std::string, Json);
using TDataHandlerFactory = std::unique_ptr<TSubscriber> (*)(SubscriberManager&, TMessageType,
                                                             std::string, TPayloadWindow);

template <class T>
std::unique_ptr<TSubscriber> CreateForJSON(SubscriberManager& manager, TMessageType type,
                                           std::string id, Json data) {
    return std::make_unique<T>(manager, type, std::move(id), std::move(data));
}

template <class T>
std::unique_ptr<TSubscriber> CreateForData(SubscriberManager& manager, TMessageType type,
                                           std::string id, TPayloadWindow data) {
    return std::make_unique<T>(manager, type, std::move(id), std::move(data));
}

}  // namespace tavrel
