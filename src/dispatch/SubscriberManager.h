// TSubscriberManager: one per accepted page connection.  It reads each
// message's id and type, creates the handler the type names, keeps it under
// the id until its last message and wraps every reply in its envelope.  At
// most limits::kMaxPageHandlers handlers run at once; a request past that is
// answered with an error and its last message.  Errors for a page that has
// gone are dropped without a log line.
//
// Threads: the connection thread delivers messages, OnIdle and OnClosed;
// handlers send from any thread.  Handlers are freed only on the connection
// thread, with no dispatcher lock held, after every lease on them is given
// back: right after the call in which they finished, or at the next OnIdle.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/Log.h"
#include "dispatch/Subscriber.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EMalformedMessage, Exception);

// What the creator (the tray window, or a test) hands to every page's
// dispatcher: which handlers exist and what they may use.
struct TDispatcherContext {
    std::shared_ptr<const THandlerTable> table;  // null: every type is unknown
    TEventLogPtr logger;                         // null: nothing is logged
    TCertificateWithKey authority;               // decrypts file passwords until a session certificate is set
    // Shared: what it holds (a watcher a server restart stopped, say) is
    // freed when the last dispatcher that was given it lets go.
    std::shared_ptr<const THandlerContextBase> handlers;
};

class TSubscriberManager : public SubscriberManager, public IMessageHandler {
public:
    // The dispatcher replies through connection until OnClosed.
    TSubscriberManager(IWsConnection& connection, TDispatcherContext context);
    ~TSubscriberManager() override;
    TSubscriberManager(const TSubscriberManager&) = delete;
    TSubscriberManager& operator=(const TSubscriberManager&) = delete;

    // IMessageHandler (connection thread).
    void OnText(const std::string& text) override { ProcessTextMessage(text); }
    void OnBinary(const TBinaryPayload& data) override { ProcessBinaryMessage(data); }
    // Drops the connection, then frees every handler.
    void OnClosed() override;
    void OnIdle() override { PurgeFinished(); }

    void ProcessBinaryMessage(const TBinaryPayload& message) override;
    void ProcessTextMessage(const std::string& text) override;
    int GetMessageType(const Json& message) override;
    int GetBinaryMessageType(std::string_view message) override;
    void SetSessionCertificate(TCertificateWithKey certificate) override;

    void SendMessage(const std::string& id, const Json& data) override;
    void SendBinary(const std::string& id, std::string_view bytes) override;
    void SendOwnedBinary(const std::string& id, std::string bytes) override;
    void SendBinaryFile(const std::string& id, TFileBytes bytes) override;
    void SendError(const std::string& id, const std::string& text) override;
    void SendLast(const std::string& id) override;
    bool ConnectionGone() override;
    void WaitForOutgoingRoom(const std::function<bool()>& stopped) override;

    std::string DecryptFilePassword(const std::string& encrypted) override;
    const THandlerContextBase* HandlerContext() const override { return handlers_.get(); }
    const TEventLogPtr& Logger() const override { return logger_; }
    const std::string& PageOrigin() const override { return origin_; }
    TCertificateWithKey SessionCertificate() override;

    // Frees the handlers that have sent their last message (connection thread).
    void PurgeFinished();

private:
    // Under the send lock: may a reply still leave?
    bool CanSendLocked() const;
    // Hands a reply to the connection; called under the send lock, which it
    // may let go of (see Hand in the source).
    void Hand(std::unique_lock<std::mutex>& sendLock, std::string bytes, bool binary,
              std::optional<TFileBytes> file = std::nullopt);
    TSubscriber* FindRunning(const std::string& id);
    // Maps handler under id; false (handler kept by the caller) when the
    // page already has limits::kMaxPageHandlers running.
    bool Adopt(const std::string& id, std::unique_ptr<TSubscriber>& handler);
    static void Free(std::vector<std::unique_ptr<TSubscriber>>& handlers);

    void Start(const std::string& id, std::unique_ptr<TSubscriber> handler);

    const std::shared_ptr<const THandlerTable> table_;
    const std::shared_ptr<const THandlerContextBase> handlers_;
    const TEventLogPtr logger_;
    const std::string origin_;

    // Order where several are held: state lock, then send lock, then the
    // finished lock.  Senders check closing_ under the state lock first so
    // that a send after OnClosed does not wait behind a long one; the send
    // lock alone decides, since OnClosed takes both.
    std::mutex stateLock_;                  // closing_ and connection_ (written under both locks), sessionCertificate_
    std::mutex sendLock_;                   // every send, subscribers_
    std::mutex finishedLock_;               // finished_
    std::atomic<bool> anyFinished_{false};  // finished_ is not empty
    bool closing_ = false;
    IWsConnection* connection_;
    TCertificateWithKey sessionCertificate_;
    std::map<std::string, std::unique_ptr<TSubscriber>> subscribers_;
    std::vector<std::unique_ptr<TSubscriber>> finished_;
};

// Creates the dispatcher of an accepted page and installs it on the
// connection, which owns it from then on.
std::shared_ptr<TSubscriberManager> CreateSubscriberManager(IWsConnection& connection, TDispatcherContext context);

// Decides a page's upgrade request (main thread): the site lists allow or
// refuse its origin, else the user is asked (a remembered answer is kept by
// the prompt).  An allowed page gets reply = {"version", "connection":
// "CONNECTED"} and its dispatcher.
bool AcceptPageConnection(const std::string& origin, IWsConnection& connection, std::string& reply,
                          TDispatcherContext context);

}  // namespace tavrel
