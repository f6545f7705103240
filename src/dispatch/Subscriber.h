// TSubscriber: the base of every request handler.
//
// Writing a handler:
//   class TMyHandler : public TSubscriber {
//   public:
//       using TSubscriber::TSubscriber;
//       void Process() override { ... SendUnlessEnded({{"result", "OK"}}, true); }
//   };
// in src/handlers/, and one line in src/handlers/HandlerTable.cpp naming
// CreateForJSON<TMyHandler> (or CreateForData<...> for the binary kinds).
//
// The contract:
// - The dispatcher owns the handler.  The constructor, Process and every
//   DoEvent run on the page's connection thread, one at a time.
// - An exception out of the constructor, Process or DoEvent ends the page's
//   connection: its queued replies are dropped and it is closed (as for a
//   text that is not JSON).  A handler that wants the page to hear about a
//   failure catches it and answers with SendError.
// - The send operations and Finish may be called from any thread.  After
//   the last message nothing more leaves; SendUnlessEnded and
//   SendErrorUnlessEnded are the one way to race-free answers from several
//   threads (the job watcher's, the connection's).
// - After the last message the handler receives nothing more and is freed
//   on the connection thread within one cycle of its loop (at most 100 ms),
//   with everything it holds (the binary payload too).  A handler that never
//   finishes lives until the connection ends.
// - Code on other threads must not keep a raw pointer to the handler: take
//   Ref(this) and lock it for each call (see TSubscriberRef).  The handler is
//   freed only after every lease taken on it has been given back, so a
//   destructor may stop and join threads that call into it.
// - The user interface is reached only through ShowMessageBox or the
//   main-thread queue (core/MainThread.h); never directly from a handler's
//   thread.
// - The service's shared parts (watchers, the instance registry's view, the
//   print dialog's printer) come with the dispatcher's handler context
//   (handlers/HandlerContext.h), the logger with Logger(); they outlive
//   every handler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dispatch/SubscriptionBase.h"

namespace tavrel {

class TSubscriberManager;

class TSubscriber : public Subscriber {
public:
    // Later messages of the conversation; set it in Process to take them.
    using TOnData = std::function<void(const TEventData& data)>;

    // For text requests: the handler owns data (the parsed "data").  Public,
    // so that a handler takes them with "using TSubscriber::TSubscriber;"
    // (the class is abstract: only handlers are made).
    TSubscriber(SubscriberManager& manager, TMessageType type, std::string id, Json data);
    // For binary requests: the handler owns the payload window.
    TSubscriber(SubscriberManager& manager, TMessageType type, std::string id, TPayloadWindow data);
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
    SubscriberManager& Manager() const { return manager_; }
    // Null: nothing is logged.
    const TEventLogPtr& Logger() const { return manager_.Logger(); }
    // The page has gone or the service stops: long work may end early.
    bool ConnectionGone() const { return manager_.ConnectionGone(); }

protected:
    // The request's parameters; null for a binary request.
    const Json& JsonData() const { return jsonData_; }
    Json& JsonData() { return jsonData_; }
    // The binary request's payload; empty for a text request.
    const TPayloadWindow& DataStream() const { return dataStream_; }

    void SetOnData(TOnData onData) { onData_ = std::move(onData); }

    // A one-shot request's whole conversation: what work gives is sent with
    // the last message.  A failure of the work, or of making the reply (one
    // too large to build, say), is answered as an error of errorKind with
    // the last message instead.
    void Answer(const std::function<Json()>& work, int errorKind);

    // Send unless the conversation has ended (its last message has gone, or
    // EndConversation was called); finish sends the last message after it.
    // False when nothing was sent.  Any thread; safe to call under the
    // handler's own locks (the end flag's lock is taken last).
    bool SendUnlessEnded(const Json& data, bool finish);
    bool SendErrorUnlessEnded(const std::string& text, int kind, bool finish);
    bool SendBinaryUnlessEnded(std::string_view bytes, bool finish);
    // SendBinary that takes the bytes: megabytes go out without a copy.
    void SendOwnedBinary(std::string bytes, bool finish);
    // The same, its bytes in a file (a document too large to hold).
    void SendBinaryFile(TFileBytes bytes, bool finish);
    // Nothing more leaves after this (a destructor's first step, say).
    void EndConversation();
    bool Ended() const;

    // A reference other threads may keep (see TSubscriberRef).
    template <class T>
    TSubscriberRef<T> Ref(T* self) const {
        return TSubscriberRef<T>(gate_, self);
    }

private:
    friend class TSubscriberManager;
    TSubscriberGate& Gate() { return *gate_; }
    template <class Send>
    bool SendIfOpen(bool finish, Send&& send);

    SubscriberManager& manager_;
    std::string id_;
    TMessageType type_;
    TPayloadWindow dataStream_;
    Json jsonData_;
    TOnData onData_;
    mutable std::mutex endLock_;
    bool ended_ = false;
    std::shared_ptr<TSubscriberGate> gate_;
};

// Factories the handler table names, one per constructor kind.
using TJsonHandlerFactory = std::unique_ptr<TSubscriber> (*)(SubscriberManager&, TMessageType, std::string, Json);
using TDataHandlerFactory = std::unique_ptr<TSubscriber> (*)(SubscriberManager&, TMessageType, std::string,
                                                             TPayloadWindow);

// The handlers a dispatcher creates, by message type.  Filled by its creator
// (src/handlers/HandlerTable.cpp for the service, or a test); a type without
// a factory is answered as unknown.  A JSON factory may return null: the
// message is accepted and ignored.
class THandlerTable {
public:
    void Set(TMessageType type, TJsonHandlerFactory create);
    void SetData(TMessageType kind, TDataHandlerFactory create);
    TJsonHandlerFactory ForJSON(TMessageType type) const;
    TDataHandlerFactory ForData(TMessageType kind) const;

private:
    static constexpr size_t kTypes = static_cast<size_t>(TMessageType::PrintJobGroup) + 1;
    TJsonHandlerFactory json_[kTypes] = {};
    TDataHandlerFactory data_[kTypes] = {};
};

// The factory of types that are accepted and ignored: it makes no handler.
std::unique_ptr<TSubscriber> IgnoreMessage(SubscriberManager&, TMessageType, std::string, Json);

template <class T>
std::unique_ptr<TSubscriber> CreateForJSON(SubscriberManager& manager, TMessageType type, std::string id, Json data) {
    return std::make_unique<T>(manager, type, std::move(id), std::move(data));
}

template <class T>
std::unique_ptr<TSubscriber> CreateForData(SubscriberManager& manager, TMessageType type, std::string id,
                                           TPayloadWindow data) {
    return std::make_unique<T>(manager, type, std::move(id), std::move(data));
}

}  // namespace tavrel
