// The two abstract sides of a page's conversations: the dispatcher a handler
// answers through, and the handler the dispatcher feeds.  Handlers know
// envelopes only through these; sockets stay in server/.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Connection.h"
#include "core/JsonText.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "security/Cms.h"

namespace tavrel {

// One member per row of the message-type table, then the two binary kinds.
// Handlers that serve several types branch on it.
enum class TMessageType : int {
    About,
    Update,
    PrintersList,
    PrintersCompleteList,
    Ping,
    FontsList,
    Serial,
    ScanJob,
    SerialPortsList,
    ScannerList,
    MacAddress,
    GetDefaultPaperName,
    GetDefaultTrayName,
    GetPaperInfo,
    GetPapers,
    GetTrays,
    GetUser,
    OnPrinterModification,
    OnPrinterDeletion,
    OnPrinterCreation,
    SessionCertificate,
    Tcp,
    Bt,
    BtDevicesList,
    RefreshPrinters,
    GetMediaTypes,
    GetDeviceId,
    PrinterDeleteJobs,
    IppMessage,
    SitesManager,
    VideoInputList,
    ScannersCompleteList,
    GetAppInstances,
    UsbDevicesList,
    Usb,
    HidDevicesList,
    Hid,
    // Binary messages.
    PrintJob,
    PrintJobGroup,
};

// The payload of a binary request: bytes [start, end) of the whole message.
// The message is shared, so a job may go on reading it after the connection
// has moved on; nothing is copied.
struct TPayloadWindow {
    TBinaryPayload message;
    size_t start = 0;
    size_t end = 0;

    size_t Size() const { return end - start; }
    std::string_view Bytes() const {
        return message ? std::string_view(*message).substr(start, end - start) : std::string_view();
    }
};

// The data of a later message in a running conversation.  It belongs to the
// dispatcher and is valid only during the DoEvent call.
struct TEventData {
    const Json* json = nullptr;              // a text message: its parsed "data"
    const TPayloadWindow* window = nullptr;  // a binary message: its payload
    bool IsJSON() const { return json != nullptr; }
};

// What a page's handlers may use beyond their own conversation: the
// handlers' business (handlers/HandlerContext.h).  The dispatcher carries it
// from its creator to every handler without looking into it.
class THandlerContextBase {
public:
    virtual ~THandlerContextBase() = default;
};

// The per-connection dispatcher as handlers see it.  Sends may come from any
// thread; the dispatcher serialises them and drops them once the connection
// is gone.
class SubscriberManager {
public:
    virtual ~SubscriberManager() = default;

    // One whole binary message / text message (connection thread).
    virtual void ProcessBinaryMessage(const TBinaryPayload& message) = 0;
    virtual void ProcessTextMessage(const std::string& text) = 0;
    // The type of a parsed text message or binary message; -1 when unknown.
    virtual int GetMessageType(const Json& message) = 0;
    virtual int GetBinaryMessageType(std::string_view message) = 0;
    // Replaces the certificate file passwords are decrypted with.
    virtual void SetSessionCertificate(TCertificateWithKey certificate) = 0;

    // Envelopes; any thread.  SendMessage sends a copy of data.
    virtual void SendMessage(const std::string& id, const Json& data) = 0;
    virtual void SendBinary(const std::string& id, std::string_view bytes) = 0;
    // The same, taking the bytes: a large message goes out without a copy
    // (spare capacity past its end takes the id).
    virtual void SendOwnedBinary(const std::string& id, std::string bytes) { SendBinary(id, bytes); }
    // The same, its bytes in a file: read as they leave.
    virtual void SendBinaryFile(const std::string& id, TFileBytes bytes) { SendOwnedBinary(id, bytes.ReadAll()); }
    // Also logged; text is the page-visible message.
    virtual void SendError(const std::string& id, const std::string& text) = 0;
    // Ends the conversation: the handler is freed at the next message.
    virtual void SendLast(const std::string& id) = 0;
    // Whether the page has gone (or the service stops): long work may stop.
    virtual bool ConnectionGone() = 0;
    // Blocks a thread that produces replies on its own (a device's reader)
    // while the page's outgoing queue is full; see
    // IWsConnection::WaitForOutgoingRoom.  Never on the connection's thread.
    virtual void WaitForOutgoingRoom(const std::function<bool()>& stopped) { (void)stopped; }

    // Base64 CMS enveloped data to the password text; on failure an error
    // goes to the page and the result is empty.
    virtual std::string DecryptFilePassword(const std::string& encrypted) = 0;

    // What its creator gave the dispatcher for the handlers (null: nothing);
    // fixed for the dispatcher's life, which is longer than any of its
    // handlers'.
    virtual const THandlerContextBase* HandlerContext() const = 0;
    // Where errors are logged; null: nothing is logged.
    virtual const TEventLogPtr& Logger() const = 0;
    // The "Origin" of the page's upgrade request.
    virtual const std::string& PageOrigin() const = 0;
    // The certificate file passwords are decrypted with (the authority until
    // a session certificate is set); empty when there is none.
    virtual TCertificateWithKey SessionCertificate() = 0;
};

// Lets other threads (print-job watcher, device readers, the main thread)
// call into a handler without racing its destruction: the dispatcher closes
// the gate and waits for the calls inside before it frees the handler.  The
// gate is shared, so it outlives the handler it guards.
class TSubscriberGate {
public:
    // False once the handler is being freed.
    bool Enter();
    void Leave();
    // Refuses new entries and waits until no call is inside.
    void CloseAndWait();

private:
    std::mutex lock_;
    std::condition_variable idle_;
    int inside_ = 0;
    bool closed_ = false;
};

// A weak reference to a handler for use on other threads.  Lock() gives a
// lease that keeps the handler alive while it is held, or an empty lease once
// the handler is being freed:
//     if (auto h = ref.Lock()) h->OnJobStatus(...);
// Take the lease where the call happens (inside the function run on the main
// thread, not around mainthread::Call) and keep it short: the connection
// thread waits for it before freeing the handler.
template <class T>
class TSubscriberRef {
public:
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept : gate_(std::move(other.gate_)), target_(other.target_) {
            other.target_ = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease() {
            if (target_) gate_->Leave();
        }
        explicit operator bool() const { return target_ != nullptr; }
        T* operator->() const { return target_; }
        T& operator*() const { return *target_; }

    private:
        friend class TSubscriberRef;
        Lease(std::shared_ptr<TSubscriberGate> gate, T* target) : gate_(std::move(gate)), target_(target) {}
        std::shared_ptr<TSubscriberGate> gate_;
        T* target_ = nullptr;
    };

    TSubscriberRef() = default;
    TSubscriberRef(std::shared_ptr<TSubscriberGate> gate, T* target) : gate_(std::move(gate)), target_(target) {}

    Lease Lock() const {
        if (!gate_ || !target_ || !gate_->Enter()) return Lease();
        return Lease(gate_, target_);
    }

private:
    std::shared_ptr<TSubscriberGate> gate_;
    T* target_ = nullptr;
};

// The handler side: what the dispatcher calls and what handlers answer with.
class Subscriber {
public:
    virtual ~Subscriber() = default;

    // The dispatcher's last message for this conversation.
    virtual void Finish() = 0;
    // A modal box captioned with the product name, shown on the main thread
    // from any thread; returns the button chosen.
    virtual MsgResult ShowMessageBox(const std::string& text, MsgKind kind, MsgButtons buttons) = 0;
    // Reply envelopes with this conversation's id; Finish afterwards when
    // finish is set.  Any thread.
    virtual void SendMessage(const Json& data, bool finish) = 0;
    virtual void SendBinary(std::string_view bytes, bool finish) = 0;
    // kind: 1 miscellaneous and printer-information handlers, 2 print, scan
    // and link handlers; both give the same envelope.
    virtual void SendError(const std::string& text, int kind, bool finish) = 0;
    // A later message with this conversation's id (connection thread).
    virtual void DoEvent(const TEventData& data) = 0;
    // The first message (connection thread, right after construction).
    virtual void Process() = 0;
};

}  // namespace tavrel
