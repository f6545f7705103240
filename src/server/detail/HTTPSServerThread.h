// One accepted connection and its thread: a registry channel, or the TLS,
// HTTP upgrade and WebSocket exchange with a page.
#pragma once

#include <openssl/ssl.h>
#include <wslay/wslay.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Connection.h"
#include "server/SocketUtils.h"

namespace tavrel::server {

struct ListenerShared;

class THTTPSServerThread : public IWsConnection, public std::enable_shared_from_this<THTTPSServerThread> {
public:
    // tls: the setting's choice; masterPort: accepted on the well-known port,
    // where the first byte may choose otherwise.
    THTTPSServerThread(std::shared_ptr<ListenerShared> shared, int fd, bool tls, bool masterPort);
    ~THTTPSServerThread() override;

    // Starts the thread, which holds the connection until it ends.
    void Start();
    // Asks the thread to end (it notices within one wait).
    void Terminate();
    // Shuts the socket down under the thread's feet (a stop that waited long
    // enough); the thread still closes it.
    void ForceClose();

    void SendText(std::string text) override;
    void SendBinary(std::string data) override;
    void SendBinaryFile(TFileBytes data) override;
    bool WritesAtOnce() const override;
    void Close(uint16_t code) override;
    bool IsClosed() const override { return closed_; }
    bool IsGone() override;
    void WaitForOutgoingRoom(const std::function<bool()>& stopped) override;
    std::string RequestPath() const override { return requestPath_; }
    std::string Origin() const override { return origin_; }
    uint16_t RemotePort() const override { return remotePort_; }
    // Both ends of the accepted socket; null when they could not be read.
    const TTcpConnection* Ends() const { return hasEnds_ ? &ends_ : nullptr; }
    void SetMessageHandler(std::shared_ptr<IMessageHandler> handler) override;

private:
    enum class Io { Ok, WouldBlock, Closed };
    struct Pending {
        enum Kind { Text, Binary, CloseFrame } kind;
        std::string data;
        uint16_t code = 0;
        // A binary message's bytes in a file (data is then empty).
        std::optional<TFileBytes> file = std::nullopt;
        size_t Size() const { return file ? static_cast<size_t>(file->Size()) : data.size(); }
    };
    // A frame header waiting for its payload, then both on their way out.
    struct Held {
        std::string data;
        size_t pos = 0;
        bool sending = false;
    };
    // A message waiting behind a large one, or a large one itself: a large
    // message leaves in frames written straight from its buffer.
    struct OutMessage {
        // The payload; empty for a message in a file, whose frame being
        // written (from frameStart) is a window on the file.
        std::string data;
        size_t offset = 0;    // payload written, or held with its frame's header
        bool direct = false;  // written at once by a handler: not counted against the cap
        uint8_t opcode = 0;
        // Where the frame being written ends (0 before the first: once it has
        // begun, only control frames may come between its frames).
        size_t frameEnd = 0;
        std::optional<TFileBytes> file = std::nullopt;
        size_t frameStart = 0;
        const char* window = nullptr;
        size_t Size() const { return file ? static_cast<size_t>(file->Size()) : data.size(); }
        // The payload's bytes from offset on, within the frame begun.
        const char* At(size_t at) const { return file ? window + (at - frameStart) : data.data() + at; }
    };

    void Run();
    void SortMasterPortByte();
    void RunRegistry();
    void RunWebSocket();
    bool Handshake();
    bool ReadRequest(std::string& leftover);
    // True (and remembered) once the set-up time has passed.
    bool SetUpExpired();
    // A wait of at most 100 ms that ends with the set-up time.
    int SetUpWaitMs() const;
    void Exchange();
    void CloseSocket();

    // Transport over TLS or the plain socket.
    Io ReadSome(void* buf, size_t len, size_t& got);
    Io WriteSome(const void* buf, size_t len, size_t& sent);
    bool WriteAll(const std::string& data);
    // While a large message goes out, TLS records gather in a batch that
    // leaves in one write (with a write per 16 KiB record, a 26 MB reply
    // took a third longer to cross loopback).
    void BatchTlsWrites();
    // Back to a write per record once the batch is empty.
    void UnbatchTlsWrites();
    // Bytes of records in the batch, not written yet.
    size_t TlsBatchedBytes() const;
    // Writes the batch out: Ok when it is empty.
    Io FlushTls();
    // Waits for the socket (events) or a wake-up; false when terminated.
    bool Wait(short events, int timeoutMs);
    void DrainWake();
    void FlushTlsLog();
    void Enqueue(Pending p);
    // A handler's message on the connection thread: what is queued goes out,
    // then this message, before it returns.
    void WriteAtOnce(Pending p);
    // Sends what wslay holds, waiting for the page; false when the page took
    // nothing for the grace (the connection is then closed), went away, or
    // the thread was asked to end.
    bool WriteOut();
    void FlushQueue();
    void QueueOut(uint8_t opcode, std::string data, bool direct = false, std::optional<TFileBytes> file = std::nullopt);
    Io FlushHeld();
    // While a handler works on this thread: answers the pings that head the
    // page's unread input.
    void AnswerPings();
    // Sends what wslay holds (unless a large frame is half written), then
    // the large messages and those behind them, in order.
    Io SendOut();
    // A large message's frame is half written.
    bool MidFrame() const;
    // Writes the large message at the front in frames once wslay has sent
    // everything before it (and between its frames, wslay's control frames);
    // hands the small ones behind it to wslay.
    Io PumpOutMessages();
    // Makes the next length bytes of a message in a file its window; false
    // (the connection then ends) when the file cannot be read.
    bool LoadFrame(OutMessage& m, size_t length);
    bool OutputPending();
    // Bytes handed to wslay and not sent yet (connection thread only); those
    // a handler writes at once only when asked.
    size_t WireBytes(bool withDirect = false);
    // Queues a close frame behind every message queued so far.
    void CloseAfterData(uint16_t code);
    void PostStatus(int status);
    // Wakes the threads in WaitForOutgoingRoom when the queue is below the
    // high-water mark or the connection has ended.
    void NotifyRoom();
    std::shared_ptr<IMessageHandler> Handler();

    // wslay callbacks
    static ssize_t RecvCb(wslay_event_context_ptr, uint8_t* buf, size_t len, int, void* self);
    static ssize_t SendCb(wslay_event_context_ptr, const uint8_t* data, size_t len, int, void* self);
    static void FrameStartCb(wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg* arg, void* self);
    // Ends the connection with 1009: the message cannot be taken.
    void RefuseMessage(wslay_event_context_ptr ctx);
    static void FrameChunkCb(wslay_event_context_ptr, const wslay_event_on_frame_recv_chunk_arg* arg, void* self);
    static void FrameEndCb(wslay_event_context_ptr, void* self);
    static void TlsInfoCb(const SSL* ssl, int where, int ret);

    std::shared_ptr<ListenerShared> shared_;
    mutable std::mutex fdLock_;  // fd_ against a forced close from the stopping thread
    int fd_;
    int wakeFd_;
    bool tls_;
    bool masterPort_;
    bool registry_ = false;
    bool sniffed_ = false;  // the first byte was looked at
    bool refused_ = false;  // and refused
    // The TLS handshake and the upgrade request end by this moment.
    std::chrono::steady_clock::time_point setUpDeadline_;
    bool setUpTimedOut_ = false;
    uint16_t remotePort_ = 0;
    TTcpConnection ends_;
    bool hasEnds_ = false;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> closed_{false};
    // The connection's thread, and whether it is inside a handler's call
    // (written and read by that thread alone).
    std::atomic<std::thread::id> thread_{};
    bool delivering_ = false;
    // A page took nothing of a handler's replies for the grace: closed.
    bool stalled_ = false;

    SSL* ssl_ = nullptr;
    bool sslWantsWrite_ = false;
    bool sslWriteWantsRead_ = false;  // a write waits for the page's bytes (a TLS 1.3 key update)
    BIO* tlsBatch_ = nullptr;         // owned by ssl_ while set
    Held held_;
    std::vector<std::string> tlsLog_;
    wslay_event_context_ptr ws_ = nullptr;
    std::atomic<bool> wsActive_{false};

    // Written by the connection thread before the upgrade request's
    // main-thread call (it waits meanwhile) and never changed afterwards.
    std::string origin_;
    std::string requestPath_;
    std::mutex handlerLock_;  // handler_: installed during that call, read by the connection thread
    std::shared_ptr<IMessageHandler> handler_;

    std::mutex queueLock_;  // queue_: filled by any sending thread, drained by the connection thread
    std::vector<Pending> queue_;
    std::atomic<int> pendingCount_{0};
    // Outgoing bytes: still in queue_, and handed to wslay but not sent (the
    // connection thread's figure, read by senders to cap the total).
    std::atomic<size_t> queuedBytes_{0};
    std::atomic<size_t> wireBytes_{0};
    std::atomic<bool> overflow_{false};  // a message found the queue full
    // Threads waiting for the outgoing bytes to drain (device readers).
    std::mutex roomLock_;
    std::condition_variable roomFree_;
    std::atomic<int> roomWaiters_{0};
    // Sending state after the queue is drained (connection thread only).
    bool closeQueued_ = false;  // nothing may follow
    bool closeAfterData_ = false;
    uint16_t closeCode_ = 0;
    std::deque<std::unique_ptr<OutMessage>> outMessages_;

    // Receiving (connection thread only).
    std::string leftover_;
    size_t leftoverPos_ = 0;
    // Bytes handed to wslay, and those of the frames it has begun: equal when
    // it holds nothing past them, so the unread input starts at a frame.
    uint64_t bytesToWslay_ = 0;
    uint64_t bytesOfFrames_ = 0;
    std::chrono::steady_clock::time_point nextPingLook_{};
    bool peerGone_ = false;
    bool failed_ = false;  // a handler threw: the connection ends
    bool frameIsData_ = false;
    bool frameFin_ = false;
    uint8_t messageOpcode_ = 0;
    bool messageRefused_ = false;  // past its size limit: closed with 1009
    bool unheard_ = false;         // the message has no handler: it is dropped
    std::string textFrame_;
    std::string binary_;
    std::atomic<int> status_{0};  // 0 until a binary message arrives
};

}  // namespace tavrel::server
