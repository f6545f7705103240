#include "dispatch/SubscriberManager.h"

#include <cstdint>

#include "core/CommonUtils.h"
#include "core/Limits.h"
#include "core/PageJson.h"
#include "core/SiteAccess.h"
#include "core/UserInterface.h"
#include "dispatch/detail/MessageTypes.h"
#include "security/Cms.h"

namespace tavrel {

namespace {

constexpr const char* kNoId = "NO_ID";
constexpr const char* kIdNotFound = "Error: Malformed message. ID not found";
constexpr const char* kNotSupported = "Error: Malformed message. Operation not supported or invalid message";
const std::string kTooManyRequests = "Error: Too many requests running on this page. At most " +
                                     std::to_string(limits::kMaxPageHandlers) + " may run at once";

// The smallest binary message: 5 kind bytes, 2 unread bytes, the 8-byte id.
constexpr size_t kMinBinarySize = 15;
constexpr size_t kBinaryIdSize = 8;
constexpr size_t kBinaryTrailerSize = 10;

std::string EnvelopeHead(const std::string& id, const char* type) {
    std::string out = "{ \"id\" : ";
    AppendJsonString(out, id);
    out += ", \"type\" : \"";
    out += type;
    out += '"';
    return out;
}

// The id as text: strings as they are, numbers (and Booleans) in their
// JSON form; anything else has no text form and ends the connection.
std::string IdText(const Json& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number() || id.is_boolean()) return id.dump();
    throw EMalformedMessage("Malformed message: the id has no text form");
}

}  // namespace

TSubscriberManager::TSubscriberManager(IWsConnection& connection, TDispatcherContext context)
    : table_(std::move(context.table)),
      handlers_(std::move(context.handlers)),
      logger_(std::move(context.logger)),
      origin_(connection.Origin()),
      connection_(&connection),
      sessionCertificate_(std::move(context.authority)) {}

TSubscriberManager::~TSubscriberManager() { OnClosed(); }

TCertificateWithKey TSubscriberManager::SessionCertificate() {
    std::lock_guard<std::mutex> lk(stateLock_);
    return sessionCertificate_;
}

void TSubscriberManager::OnClosed() {
    std::map<std::string, std::unique_ptr<TSubscriber>> running;
    {
        std::lock_guard<std::mutex> state(stateLock_);
        std::lock_guard<std::mutex> send(sendLock_);
        closing_ = true;
        connection_ = nullptr;
        running.swap(subscribers_);
    }
    PurgeFinished();
    std::vector<std::unique_ptr<TSubscriber>> handlers;
    handlers.reserve(running.size());
    for (auto& [id, handler] : running) handlers.push_back(std::move(handler));
    running.clear();
    Free(handlers);
}

void TSubscriberManager::Free(std::vector<std::unique_ptr<TSubscriber>>& handlers) {
    for (auto& handler : handlers) {
        handler->Gate().CloseAndWait();
        handler.reset();
    }
    handlers.clear();
}

void TSubscriberManager::PurgeFinished() {
    if (!anyFinished_.load(std::memory_order_acquire)) return;
    std::vector<std::unique_ptr<TSubscriber>> done;
    {
        anyFinished_.store(false, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lk(finishedLock_);
        done.swap(finished_);
    }
    Free(done);
}

TSubscriber* TSubscriberManager::FindRunning(const std::string& id) {
    std::lock_guard<std::mutex> lk(sendLock_);
    auto it = subscribers_.find(id);
    return it == subscribers_.end() ? nullptr : it->second.get();
}

bool TSubscriberManager::Adopt(const std::string& id, std::unique_ptr<TSubscriber>& handler) {
    std::lock_guard<std::mutex> lk(sendLock_);
    if (subscribers_.size() >= limits::kMaxPageHandlers) return false;
    subscribers_[id] = std::move(handler);
    return true;
}

void TSubscriberManager::Start(const std::string& id, std::unique_ptr<TSubscriber> handler) {
    TSubscriber* raw = handler.get();
    if (!Adopt(id, handler)) {
        // Every running conversation holds memory, and some a thread or a
        // device: past the cap the page hears why, and this one is over.
        handler.reset();
        SendError(id, kTooManyRequests);
        SendLast(id);
        return;
    }
    raw->Process();
    // A conversation that ended inside Process lets go of its payload now.
    PurgeFinished();
}

int TSubscriberManager::GetMessageType(const Json& message) {
    if (!message.is_object()) return -1;
    auto it = message.find("type");
    if (it == message.end() || !it->is_string()) return -1;
    const std::optional<TMessageType> type = FindMessageType(it->get_ref<const std::string&>());
    if (!type || !table_ || !table_->ForJSON(*type)) return -1;
    return static_cast<int>(*type);
}

int TSubscriberManager::GetBinaryMessageType(std::string_view message) {
    if (message.size() < kMinBinarySize) return -1;
    const std::optional<TBinaryKind> kind = FindBinaryKind(message);
    if (!kind || !table_ || !table_->ForData(kind->kind)) return -1;
    return static_cast<int>(kind->kind);
}

void TSubscriberManager::ProcessTextMessage(const std::string& text) {
    PurgeFinished();
    // Not JSON: the exception ends the connection.
    const Json message = ParsePageJson(text);
    if (!message.is_object() || !message.contains("id")) {
        SendError(kNoId, kIdNotFound);
        return;
    }
    const std::string id = IdText(message["id"]);
    const int type = GetMessageType(message);
    if (type < 0) {
        SendError(id, kNotSupported);
        return;
    }
    auto dataIt = message.find("data");
    Json data = (dataIt != message.end() && dataIt->is_string()) ? ParsePageJson(dataIt->get_ref<const std::string&>())
                                                                 : Json::object();

    // Handlers are freed only on this thread, so the pointer stays good
    // even when another thread finishes the handler meanwhile.
    if (TSubscriber* running = FindRunning(id)) {
        running->DoEvent(TEventData{&data, nullptr});
        PurgeFinished();
        return;
    }
    const auto kind = static_cast<TMessageType>(type);
    std::unique_ptr<TSubscriber> handler = table_->ForJSON(kind)(*this, kind, id, std::move(data));
    if (!handler) return;  // accepted and ignored
    Start(id, std::move(handler));
}

void TSubscriberManager::ProcessBinaryMessage(const TBinaryPayload& message) {
    PurgeFinished();
    const std::string_view bytes = message ? std::string_view(*message) : std::string_view();
    if (bytes.size() < kMinBinarySize) {
        SendError(kNoId, kIdNotFound);
        return;
    }
    // The id goes back in text replies: bytes that are no UTF-8 become U+FFFD.
    const std::string id = ToValidUtf8(bytes.substr(bytes.size() - kBinaryIdSize));
    const int type = GetBinaryMessageType(bytes);
    if (type < 0) {
        SendError(id, kNotSupported);
        return;
    }
    const auto kind = static_cast<TMessageType>(type);
    TPayloadWindow window{message, FindBinaryKind(bytes)->payloadStart, bytes.size() - kBinaryTrailerSize};
    if (TSubscriber* running = FindRunning(id)) {
        running->DoEvent(TEventData{nullptr, &window});
        PurgeFinished();
        return;
    }
    std::unique_ptr<TSubscriber> handler = table_->ForData(kind)(*this, kind, id, std::move(window));
    if (!handler) return;
    Start(id, std::move(handler));
}

bool TSubscriberManager::ConnectionGone() {
    std::lock_guard<std::mutex> lk(stateLock_);
    return closing_ || !connection_ || connection_->IsGone();
}

void TSubscriberManager::WaitForOutgoingRoom(const std::function<bool()>& stopped) {
    IWsConnection* connection;
    {
        std::lock_guard<std::mutex> lk(stateLock_);
        if (closing_ || !connection_) return;
        connection = connection_;
    }
    // Outside the locks: the wait is long.  The connection outlives the
    // wait, since the threads that wait here are the readers of handlers,
    // which OnClosed joins before the connection goes.
    connection->WaitForOutgoingRoom(stopped);
}

bool TSubscriberManager::CanSendLocked() const { return !closing_ && connection_ && !connection_->IsClosed(); }

void TSubscriberManager::Hand(std::unique_lock<std::mutex>& sendLock, std::string bytes, bool binary,
                              std::optional<TFileBytes> file) {
    IWsConnection* connection = connection_;
    // The connection's own thread writes a handler's reply before the call
    // returns, waiting for the page: it does so without the send lock, so
    // job states and link data from other threads (the main thread among
    // them) never wait behind a slow page.  The connection stays: only this
    // very thread ends it, once the handler has returned.
    if (connection->WritesAtOnce()) sendLock.unlock();
    if (file)
        connection->SendBinaryFile(std::move(*file));
    else if (binary)
        connection->SendBinary(std::move(bytes));
    else
        connection->SendText(std::move(bytes));
}

void TSubscriberManager::SendMessage(const std::string& id, const Json& data) {
    {
        std::lock_guard<std::mutex> lk(stateLock_);
        if (closing_ || !connection_) return;
    }
    std::unique_lock<std::mutex> lk(sendLock_);
    // The socket is asked under the send lock: the connection cannot go
    // away while it is held (OnClosed takes it too).
    if (!CanSendLocked()) return;
    std::string text = EnvelopeHead(id, "message");
    text += ", \"data\" : ";
    text += JsonText(data);
    text += " }";
    Hand(lk, std::move(text), false);
}

void TSubscriberManager::SendBinary(const std::string& id, std::string_view bytes) {
    if (bytes.empty()) return;
    std::string frame;
    frame.reserve(bytes.size() + id.size());
    frame.append(bytes);
    SendOwnedBinary(id, std::move(frame));
}

void TSubscriberManager::SendOwnedBinary(const std::string& id, std::string bytes) {
    if (bytes.empty()) return;
    {
        std::lock_guard<std::mutex> lk(stateLock_);
        if (closing_ || !connection_) return;
    }
    std::unique_lock<std::mutex> lk(sendLock_);
    if (!CanSendLocked()) return;
    bytes.append(id);
    Hand(lk, std::move(bytes), true);
}

void TSubscriberManager::SendBinaryFile(const std::string& id, TFileBytes bytes) {
    if (bytes.Size() == 0) return;
    {
        std::lock_guard<std::mutex> lk(stateLock_);
        if (closing_ || !connection_) return;
    }
    std::unique_lock<std::mutex> lk(sendLock_);
    if (!CanSendLocked()) return;
    bytes.Append(id);
    Hand(lk, {}, true, std::move(bytes));
}

void TSubscriberManager::SendError(const std::string& id, const std::string& text) {
    {
        std::lock_guard<std::mutex> lk(stateLock_);
        if (closing_ || !connection_) return;
    }
    std::unique_lock<std::mutex> lk(sendLock_);
    // An error nobody will read is not logged either: a gone page's work
    // must not fill the log.
    if (!CanSendLocked() || connection_->IsGone()) return;
    if (logger_) logger_->Error("Job ID " + EscapeLogText(id) + "\r\nAdditional info: " + EscapeLogText(text));
    std::string envelope = EnvelopeHead(id, "error");
    envelope += ", \"data\" : ";
    AppendJsonString(envelope, text);
    envelope += " }";
    Hand(lk, std::move(envelope), false);
}

void TSubscriberManager::SendLast(const std::string& id) {
    std::unique_ptr<TSubscriber> handler;
    {
        std::unique_lock<std::mutex> lk(sendLock_);
        auto it = subscribers_.find(id);
        if (it != subscribers_.end()) {
            handler = std::move(it->second);
            subscribers_.erase(it);
        }
        if (!closing_ && connection_) Hand(lk, EnvelopeHead(id, "message") + ", \"last\" : true }", false);
    }
    if (handler) {
        std::lock_guard<std::mutex> lk(finishedLock_);
        finished_.push_back(std::move(handler));
        anyFinished_.store(true, std::memory_order_release);
    }
}

void TSubscriberManager::SetSessionCertificate(TCertificateWithKey certificate) {
    std::lock_guard<std::mutex> lk(stateLock_);
    sessionCertificate_ = std::move(certificate);
}

std::string TSubscriberManager::DecryptFilePassword(const std::string& encrypted) {
    TCertificateWithKey recipient;
    {
        std::lock_guard<std::mutex> lk(stateLock_);
        recipient = sessionCertificate_;
    }
    try {
        return DecryptCmsBase64(encrypted, recipient);
    } catch (const Exception& e) {
        SendError(kNoId, std::string("Decrypting File Password: Could not decrypt the message. \r\n") + e.ClassName() +
                             ": " + e.what());
    }
    return std::string();
}

std::shared_ptr<TSubscriberManager> CreateSubscriberManager(IWsConnection& connection, TDispatcherContext context) {
    auto manager = std::make_shared<TSubscriberManager>(connection, std::move(context));
    connection.SetMessageHandler(manager);
    return manager;
}

bool AcceptPageConnection(const std::string& origin, IWsConnection& connection, std::string& reply,
                          TDispatcherContext context) {
    bool allowed = false;
    switch (CheckSiteAccess(origin)) {
        case SiteAllowed:
            allowed = true;
            break;
        case SiteRefused:
            allowed = false;
            break;
        default: {
            bool remember = false;
            allowed = UI().AskSiteAccess(origin, remember);
        }
    }
    if (!allowed) return false;
    reply = JsonText(Json{{"version", GetAppVersion()}, {"connection", "CONNECTED"}});
    CreateSubscriberManager(connection, std::move(context));
    return true;
}

}  // namespace tavrel
