// The WebSocket exchange over wslay: the loop, the sending queue and the frame callbacks.
#include "server/detail/HTTPSServerThread.h"

#include "core/BackgroundRelease.h"
#include "core/CommonUtils.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/Limits.h"
#include "core/MainThread.h"
#include "server/detail/ServerShared.h"

namespace tavrel::server {

namespace {

// Messages up to this size are copied into one frame; larger ones are read
// straight from their buffer, frame by frame.
using limits::kSingleFrameLimit;
// The longest WebSocket frame header, and how much payload joins it.
constexpr size_t kMaxFrameHeader = 14;
using limits::kCoalesceLimit;
using limits::kLargeFramePayload;

bool IsInformationPath(const std::string& path) {
    return path.find("getWorkerInstance") != std::string::npos || path.find("getClientAppInfo") != std::string::npos ||
           path.find("getInstances") != std::string::npos;
}

}  // namespace

void THTTPSServerThread::Exchange() {
    wslay_event_callbacks cbs = {
        &THTTPSServerThread::RecvCb,       &THTTPSServerThread::SendCb,     nullptr, &THTTPSServerThread::FrameStartCb,
        &THTTPSServerThread::FrameChunkCb, &THTTPSServerThread::FrameEndCb, nullptr};
    if (wslay_event_context_server_init(&ws_, &cbs, this) != 0) return;
    wslay_event_config_set_no_buffering(ws_, 1);
    wslay_event_config_set_max_recv_msg_length(ws_, limits::kMaxBinaryMessage);
    wsActive_ = true;

    bool accepted = false;
    std::string reply;
    auto self = shared_from_this();
    if (shared_->callbacks.OnRequest) {
        // The callback may throw (its own failure, or a stop): the
        // connection ends.
        shared_->CallMain([&] { accepted = shared_->callbacks.OnRequest(origin_, self, reply); });
    }
    if (!accepted) {
        // A refused page is not listened to any more: nothing of what it
        // sends is read (a binary message of gigabytes included), the 403
        // goes out and the connection ends.
        wslay_event_shutdown_read(ws_);
        CloseAfterData(403);
    } else if (!reply.empty()) {
        QueueOut(WSLAY_TEXT_FRAME, std::move(reply));
        if (IsInformationPath(requestPath_)) CloseAfterData(1000);
    }

    bool readNow = !leftover_.empty();
    std::chrono::steady_clock::time_point overflowDeadline{};
    bool overflowClosing = false;
    while (!terminated_ && !failed_ && !stalled_) {
        if (overflow_ && !overflowClosing) {
            // The page stopped reading what it asked for: what it has not
            // got is dropped and it is closed with 1008.
            overflowClosing = true;
            overflowDeadline = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(limits::kOverflowCloseGraceMs);
            shared_->Log("Page connection closed: it stopped reading its replies (" +
                         std::to_string(limits::kOutgoingQueueCap) + " bytes queued)");
            {
                std::lock_guard<std::mutex> lk(queueLock_);
                queue_.clear();
                queuedBytes_ = 0;
                pendingCount_ = 0;
            }
            closeQueued_ = true;
            closeAfterData_ = false;
            wslay_event_shutdown_read(ws_);
            wslay_event_queue_close(ws_, WSLAY_CODE_POLICY_VIOLATION, nullptr, 0);
        }
        if (overflowClosing && std::chrono::steady_clock::now() >= overflowDeadline) break;
        // Above the high-water mark the page's input waits until its replies
        // have gone out.
        const bool throttled = queuedBytes_ + wireBytes_ > limits::kOutgoingQueueHighWater;
        if (readNow && !throttled) {
            readNow = false;
            sslWantsWrite_ = false;
            if (wslay_event_want_read(ws_) && (wslay_event_recv(ws_) != 0 || failed_ || stalled_)) {
                // A protocol error leaves wslay's close frame queued: it goes
                // out if it can (a failed handler's replies do not).
                if (!failed_ && !stalled_ && !peerGone_) SendOut();
                break;
            }
        }
        FlushQueue();
        sslWantsWrite_ = false;
        if (SendOut() == Io::Closed) break;
        const size_t wireBefore = wireBytes_;
        wireBytes_ = WireBytes();
        if (wireBytes_ < wireBefore) NotifyRoom();
        // The close frame waits behind the message already on the wire: a
        // page still reading that message gets the grace anew while it reads.
        if (overflowClosing && wireBytes_ < wireBefore)
            overflowDeadline = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(limits::kOverflowCloseGraceMs);
        // wslay sends control frames ahead of data: a close asked for after
        // messages waits until they are out.
        if (closeAfterData_ && !OutputPending()) {
            wslay_event_queue_close(ws_, closeCode_, nullptr, 0);
            closeAfterData_ = false;
            continue;
        }
        if (!wslay_event_want_read(ws_) && !OutputPending()) break;
        if (peerGone_) break;
        if (!throttled && ssl_ && SSL_pending(ssl_) > 0) {
            readNow = true;
            continue;
        }
        short events = 0;
        if (wslay_event_want_read(ws_) && !throttled) events |= POLLIN;
        if (OutputPending() || sslWantsWrite_) events |= POLLOUT;
        pollfd p[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
        int r = poll(p, 2, 100);
        if (r < 0 && errno != EINTR) break;
        if (p[1].revents) DrainWake();
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) readNow = true;
        // Input seen while throttled is read once the replies have drained.
        if (throttled && wslay_event_want_read(ws_)) readNow = true;
        // A conversation that ended on another thread (a job's last state)
        // gives back its memory now, not at the page's next message.
        if (auto h = Handler()) h->OnIdle();
    }
    wsActive_ = false;
    closed_ = true;
    if (stalled_)
        shared_->Log("Page connection closed: it stopped reading its replies (nothing taken for " +
                     std::to_string(limits::kOverflowCloseGraceMs) + " ms)");
}

// ---------------------------------------------------------------- sending

void THTTPSServerThread::Enqueue(Pending p) {
    if (closed_ || overflow_) return;
    if (p.kind != Pending::CloseFrame && WritesAtOnce()) {
        WriteAtOnce(std::move(p));
        return;
    }
    {
        std::lock_guard<std::mutex> lk(queueLock_);
        const size_t size = p.Size();
        const size_t pending = queuedBytes_ + wireBytes_;
        // One message always fits an empty queue, whatever its size.
        if (p.kind != Pending::CloseFrame && pending > 0 && pending + size > limits::kOutgoingQueueCap) {
            overflow_ = true;
        } else {
            queue_.push_back(std::move(p));
            queuedBytes_ += size;
            pendingCount_ = static_cast<int>(queue_.size());
        }
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void THTTPSServerThread::SendText(std::string text) {
    // A browser fails the whole connection on a text frame that is not
    // UTF-8; a reply quoting a page's stray bytes must not cost its jobs.
    if (!IsValidUtf8(text)) text = ToValidUtf8(text);
    Enqueue({Pending::Text, std::move(text), 0});
}

void THTTPSServerThread::SendBinary(std::string data) { Enqueue({Pending::Binary, std::move(data), 0}); }

void THTTPSServerThread::SendBinaryFile(TFileBytes data) {
    // The frames' offsets are a size_t: a message past it cannot be sent
    // (its maker keeps far below, a 32-bit build included).
    if (data.Size() > SIZE_MAX / 2) {
        Close(1011);
        return;
    }
    Enqueue({Pending::Binary, {}, 0, std::move(data)});
}

void THTTPSServerThread::Close(uint16_t code) { Enqueue({Pending::CloseFrame, {}, code}); }

bool THTTPSServerThread::WritesAtOnce() const {
    // delivering_ is read only by the thread that writes it.
    return std::this_thread::get_id() == thread_.load() && delivering_;
}

void THTTPSServerThread::WriteAtOnce(Pending p) {
    // The connection thread owns the socket: replies queued by other threads
    // go first, in their order, then this one.  It counts against no cap:
    // the handler waits here until the page has taken it.
    FlushQueue();
    if (closeQueued_ || failed_ || stalled_ || peerGone_) return;
    QueueOut(p.kind == Pending::Text ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME, std::move(p.data), true,
             std::move(p.file));
    if (!WriteOut()) closed_ = true;  // the handler's work is not heard any more: it may stop
}

bool THTTPSServerThread::WriteOut() {
    const auto grace = std::chrono::milliseconds(limits::kOverflowCloseGraceMs);
    auto deadline = std::chrono::steady_clock::now() + grace;
    size_t left = SIZE_MAX;
    for (;;) {
        if (terminated_) return false;
        // Each write below says again what it waits for.
        sslWantsWrite_ = false;
        sslWriteWantsRead_ = false;
        if (SendOut() == Io::Closed) {
            peerGone_ = true;
            return false;
        }
        wireBytes_ = WireBytes();
        if (!OutputPending()) return true;
        // Every byte the page takes gives it the grace anew.
        const size_t unsent = WireBytes(true) + (held_.data.size() - held_.pos) + TlsBatchedBytes();
        if (unsent < left) deadline = std::chrono::steady_clock::now() + grace;
        left = unsent;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            stalled_ = true;
            return false;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p[2] = {{fd_, static_cast<short>(sslWriteWantsRead_ ? POLLIN : POLLOUT), 0}, {wakeFd_, POLLIN, 0}};
        int r = poll(p, 2, static_cast<int>(std::min<long long>(wait.count(), 100)));
        if (r < 0 && errno != EINTR) return false;
        if (p[1].revents) DrainWake();
    }
}

void THTTPSServerThread::SetMessageHandler(std::shared_ptr<IMessageHandler> handler) {
    std::lock_guard<std::mutex> lk(handlerLock_);
    handler_ = std::move(handler);
}

std::shared_ptr<IMessageHandler> THTTPSServerThread::Handler() {
    std::lock_guard<std::mutex> lk(handlerLock_);
    return handler_;
}

void THTTPSServerThread::FlushQueue() {
    std::vector<Pending> items;
    {
        std::lock_guard<std::mutex> lk(queueLock_);
        items.swap(queue_);
        pendingCount_ = 0;
        // The bytes now count as wslay's (WireBytes) until they are sent.
        wireBytes_ += queuedBytes_;
        queuedBytes_ = 0;
    }
    for (Pending& p : items) {
        if (closeQueued_) break;  // nothing may follow a close frame
        if (p.kind == Pending::CloseFrame) {
            CloseAfterData(p.code);
        } else {
            QueueOut(p.kind == Pending::Text ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME, std::move(p.data), false,
                     std::move(p.file));
        }
    }
}

void THTTPSServerThread::CloseAfterData(uint16_t code) {
    closeQueued_ = true;
    closeAfterData_ = true;
    closeCode_ = code;
}

void THTTPSServerThread::QueueOut(uint8_t opcode, std::string data, bool direct, std::optional<TFileBytes> file) {
    if (!file && data.size() <= kSingleFrameLimit && outMessages_.empty()) {
        wslay_event_msg msg = {opcode, reinterpret_cast<const uint8_t*>(data.data()), data.size()};
        wslay_event_queue_msg(ws_, &msg);
        return;
    }
    // A large message is not handed to wslay, which would send it in frames
    // of 4 KiB (each a TLS record, and work for the page's WebSocket to join:
    // a page's script waited three times as long for a scanned image so).
    // Smaller ones queued after it wait behind it.
    outMessages_.push_back(std::make_unique<OutMessage>(OutMessage{std::move(data), 0, direct, opcode, 0,
                                                                   std::move(file)}));
}

bool THTTPSServerThread::MidFrame() const {
    return !outMessages_.empty() && outMessages_.front()->offset < outMessages_.front()->frameEnd;
}

THTTPSServerThread::Io THTTPSServerThread::SendOut() {
    // What is begun ends first: records batched, a frame's head held back,
    // or wslay's.
    if (const Io r = FlushTls(); r != Io::Ok) return r;
    if (!held_.data.empty()) {
        const Io r = FlushHeld();
        if (r != Io::Ok) return r;
    }
    if (!MidFrame() && wslay_event_want_write(ws_)) {
        if (wslay_event_send(ws_) != 0) return Io::Closed;
        if (!held_.data.empty()) {
            const Io r = FlushHeld();
            if (r != Io::Ok) return r;
        }
    }
    const Io r = PumpOutMessages();
    if (r == Io::Ok && outMessages_.empty()) UnbatchTlsWrites();
    return r;
}

THTTPSServerThread::Io THTTPSServerThread::PumpOutMessages() {
    while (!outMessages_.empty()) {
        OutMessage& m = *outMessages_.front();
        if (m.offset == m.frameEnd) {
            const bool started = m.frameEnd > 0;
            if (started && m.offset == m.Size()) {
                // A large message's end (its file, its buffer) must not hold
                // back the next one: the page waits for it.
                std::unique_ptr<OutMessage> spent = std::move(outMessages_.front());
                outMessages_.pop_front();
                if (spent->file || spent->data.size() >= kLargeFramePayload) ReleaseInBackground(std::move(spent));
                continue;
            }
            // Nothing follows a close frame, not even the rest of a message.
            if (wslay_event_get_close_sent(ws_)) {
                outMessages_.clear();
                return Io::Ok;
            }
            if (!started && m.Size() <= kSingleFrameLimit) {
                if (m.file && !LoadFrame(m, m.Size())) return Io::Closed;
                wslay_event_msg msg = {m.opcode, reinterpret_cast<const uint8_t*>(m.At(0)), m.Size()};
                wslay_event_queue_msg(ws_, &msg);
                outMessages_.pop_front();
                continue;
            }
            // What wslay holds goes first: the messages before this one, or
            // a control frame (a pong) between two of its frames.
            if (wslay_event_want_write(ws_) || !held_.data.empty()) return Io::Ok;
            // Frames of a megabyte: few enough that a page's WebSocket spends
            // little on each, small enough that a pong need not wait long.
            const size_t length = std::min(m.Size() - m.offset, kLargeFramePayload);
            const bool fin = m.offset + length == m.Size();
            if (m.file && !LoadFrame(m, length)) return Io::Closed;
            uint8_t header[10] = {static_cast<uint8_t>((fin ? 0x80 : 0) | (started ? 0 : m.opcode))};
            size_t headerSize = 2;
            if (length < 126) {
                header[1] = static_cast<uint8_t>(length);
            } else if (length <= 0xffff) {
                header[1] = 126;
                header[2] = static_cast<uint8_t>(length >> 8);
                header[3] = static_cast<uint8_t>(length);
                headerSize = 4;
            } else {
                header[1] = 127;
                for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<uint8_t>(uint64_t{length} >> (56 - 8 * i));
                headerSize = 10;
            }
            BatchTlsWrites();
            // The header joins the start of the payload in one write.
            const size_t take = std::min(length, kCoalesceLimit - headerSize);
            held_.data.assign(reinterpret_cast<const char*>(header), headerSize);
            held_.data.append(m.At(m.offset), take);
            held_.pos = 0;
            m.frameEnd = m.offset + length;
            m.offset += take;
        }
        if (!held_.data.empty()) {
            const Io r = FlushHeld();
            if (r != Io::Ok) return r;
        }
        while (m.offset < m.frameEnd) {
            size_t sent = 0;
            const Io r = WriteSome(m.At(m.offset), m.frameEnd - m.offset, sent);
            m.offset += sent;
            if (r != Io::Ok) return r;
        }
    }
    return Io::Ok;
}

bool THTTPSServerThread::LoadFrame(OutMessage& m, size_t length) {
    // One frame's payload at a time: a document of hundreds of megabytes
    // costs the connection a megabyte.
    m.frameStart = m.offset;
    m.window = m.file->Window(m.offset, length);
    if (m.window) return true;
    // Nothing else can stand in for the bytes: the connection ends rather
    // than give the page a message with a hole in it.
    shared_->Log("Page connection closed: a reply's file could not be read");
    outMessages_.clear();
    return false;
}

void THTTPSServerThread::AnswerPings() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextPingLook_) return;
    nextPingLook_ = now + std::chrono::milliseconds(limits::kPingLookMs);
    if (!wsActive_ || closeQueued_ || failed_ || stalled_ || peerGone_) return;
    // Only a frame's first byte can be told from the input: wslay may hold
    // the start of the next frame already.
    if (bytesToWslay_ != bytesOfFrames_) return;
    while (leftover_.size() - leftoverPos_ < limits::kPingLookAhead) {
        char buf[4096];
        size_t got = 0;
        if (ReadSome(buf, sizeof buf, got) != Io::Ok) break;  // an end is wslay's to find, later
        leftover_.append(buf, got);
    }
    // The page's frames are masked: FIN and ping, a mask, at most 125 bytes.
    // Anything else stays for wslay, and so does all behind it.
    for (;;) {
        const char* in = leftover_.data() + leftoverPos_;
        const size_t have = leftover_.size() - leftoverPos_;
        if (have < 2) break;
        const auto b0 = static_cast<uint8_t>(in[0]), b1 = static_cast<uint8_t>(in[1]);
        const size_t length = b1 & 0x7f;
        if (b0 != (0x80 | WSLAY_PING) || !(b1 & 0x80) || length > 125 || have < 6 + length) break;
        std::string payload(in + 6, length);
        for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ in[2 + (i & 3)]);
        leftoverPos_ += 6 + length;
        wslay_event_msg pong = {WSLAY_PONG, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
        wslay_event_queue_msg(ws_, &pong);
    }
    if (leftoverPos_ == leftover_.size()) {
        leftover_.clear();
        leftoverPos_ = 0;
    }
    // What the page does not take now goes with the next write.
    if (wslay_event_want_write(ws_) && SendOut() == Io::Closed) peerGone_ = true;
}

void THTTPSServerThread::PostStatus(int status) {
    status_ = status;
    if (!shared_->callbacks.OnStatus) return;
    // The value travels, never the connection.
    auto cb = shared_->callbacks.OnStatus;
    shared_->PostMain([cb, status] { cb(status); });
}

// ---------------------------------------------------------------- wslay callbacks

ssize_t THTTPSServerThread::RecvCb(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* user) {
    auto* self = static_cast<THTTPSServerThread*>(user);
    if (self->failed_ || self->terminated_ || self->stalled_ || self->peerGone_) {
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    if (self->leftoverPos_ < self->leftover_.size()) {
        size_t n = std::min(len, self->leftover_.size() - self->leftoverPos_);
        memcpy(buf, self->leftover_.data() + self->leftoverPos_, n);
        self->leftoverPos_ += n;
        if (self->leftoverPos_ == self->leftover_.size()) {
            self->leftover_.clear();
            self->leftoverPos_ = 0;
        }
        self->bytesToWslay_ += n;
        return static_cast<ssize_t>(n);
    }
    size_t got = 0;
    switch (self->ReadSome(buf, len, got)) {
        case Io::Ok:
            self->bytesToWslay_ += got;
            return static_cast<ssize_t>(got);
        case Io::WouldBlock:
            wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
            return -1;
        case Io::Closed:
        default:
            self->peerGone_ = true;
            wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
            return -1;
    }
}

ssize_t THTTPSServerThread::SendCb(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int flags,
                                   void* user) {
    auto* self = static_cast<THTTPSServerThread*>(user);
    auto fail = [&](int code) {
        if (code == WSLAY_ERR_CALLBACK_FAILURE) self->peerGone_ = true;
        wslay_event_set_error(ctx, code);
        return ssize_t(-1);
    };
    Held& held = self->held_;
    if (held.sending) {
        Io r = self->FlushHeld();
        if (r == Io::Closed) return fail(WSLAY_ERR_CALLBACK_FAILURE);
        if (held.sending) return fail(WSLAY_ERR_WOULDBLOCK);
    }
    // wslay hands over a frame's header and its payload separately; sent
    // apart they would make two TLS records and two TCP segments.
    if ((flags & WSLAY_MSG_MORE) && len <= kMaxFrameHeader && held.data.empty()) {
        held.data.assign(reinterpret_cast<const char*>(data), len);
        return static_cast<ssize_t>(len);
    }
    if (!held.data.empty()) {
        size_t take = std::min(len, kCoalesceLimit - held.data.size());
        held.data.append(reinterpret_cast<const char*>(data), take);
        held.sending = true;
        if (self->FlushHeld() == Io::Closed) return fail(WSLAY_ERR_CALLBACK_FAILURE);
        return static_cast<ssize_t>(take);
    }
    size_t sent = 0;
    switch (self->WriteSome(data, len, sent)) {
        case Io::Ok:
            return static_cast<ssize_t>(sent);
        case Io::WouldBlock:
            return fail(WSLAY_ERR_WOULDBLOCK);
        case Io::Closed:
        default:
            return fail(WSLAY_ERR_CALLBACK_FAILURE);
    }
}

THTTPSServerThread::Io THTTPSServerThread::FlushHeld() {
    // A header held back with nothing after it goes out alone.
    if (!held_.data.empty()) held_.sending = true;
    while (held_.sending) {
        size_t sent = 0;
        Io r = WriteSome(held_.data.data() + held_.pos, held_.data.size() - held_.pos, sent);
        held_.pos += sent;
        if (held_.pos == held_.data.size()) {
            held_.data.clear();
            held_.pos = 0;
            held_.sending = false;
            return Io::Ok;
        }
        if (r != Io::Ok) return r;
    }
    return Io::Ok;
}

size_t THTTPSServerThread::WireBytes(bool withDirect) {
    size_t bytes = wslay_event_get_queued_msg_length(ws_);
    for (const auto& m : outMessages_)
        if (withDirect || !m->direct) bytes += m->Size() - m->offset;
    return bytes;
}

bool THTTPSServerThread::OutputPending() {
    return wslay_event_want_write(ws_) || !held_.data.empty() || !outMessages_.empty() || TlsBatchedBytes() > 0;
}

void THTTPSServerThread::FrameStartCb(wslay_event_context_ptr ctx, const wslay_event_on_frame_recv_start_arg* arg,
                                      void* user) {
    auto* self = static_cast<THTTPSServerThread*>(user);
    // A page's frame: its header, its mask (wslay takes no other) and payload.
    const uint64_t length = arg->payload_length;
    self->bytesOfFrames_ += 2 + (length < 126 ? 0 : length <= 0xffff ? 2 : 8) + 4 + length;
    self->frameIsData_ = (arg->opcode & 0x8) == 0;
    if (!self->frameIsData_ || self->failed_) return;
    if (arg->opcode != 0) {
        self->messageOpcode_ = arg->opcode;
        self->messageRefused_ = false;
        // Nobody would read the message: it is not kept.
        self->unheard_ = !self->Handler();
    }
    if (self->unheard_) return;
    self->frameFin_ = arg->fin != 0;
    if (self->messageRefused_) return;
    if (self->messageOpcode_ == WSLAY_TEXT_FRAME) {
        self->textFrame_.clear();
        // Each text frame is one request: nothing a page needs comes near
        // the limit, and its parsed form takes several times its size.
        if (arg->payload_length > limits::kMaxTextMessage) {
            self->RefuseMessage(ctx);
            return;
        }
        self->textFrame_.reserve(std::min<uint64_t>(arg->payload_length, 1 << 20));
        return;
    }
    if (self->messageOpcode_ != WSLAY_BINARY_FRAME) return;
    self->PostStatus(2);
    std::string& b = self->binary_;
    // The windows over a binary message are 32-bit.  Compared in 64 bits: the
    // announced length may not fit a 32-bit size_t.
    if (arg->payload_length > limits::kMaxBinaryMessage - b.size()) {
        self->RefuseMessage(ctx);
        return;
    }
    size_t need = b.size() + static_cast<size_t>(arg->payload_length);
    try {
        if (need > b.capacity()) b.reserve(std::max<size_t>(need, b.size() + b.size() / 2));
    } catch (const std::bad_alloc&) {
        // A 32-bit process may not find the room for a message below the limit.
        self->RefuseMessage(ctx);
    }
}

void THTTPSServerThread::RefuseMessage(wslay_event_context_ptr ctx) {
    messageRefused_ = true;
    std::string().swap(binary_);
    std::string().swap(textFrame_);
    wslay_event_queue_close(ctx, WSLAY_CODE_MESSAGE_TOO_BIG, nullptr, 0);
    closeQueued_ = true;
    wslay_event_shutdown_read(ctx);
    if (messageOpcode_ == WSLAY_BINARY_FRAME) PostStatus(1);
}

void THTTPSServerThread::FrameChunkCb(wslay_event_context_ptr ctx, const wslay_event_on_frame_recv_chunk_arg* arg,
                                      void* user) {
    auto* self = static_cast<THTTPSServerThread*>(user);
    if (!self->frameIsData_ || self->failed_ || self->unheard_ || self->messageRefused_) return;
    const char* d = reinterpret_cast<const char*>(arg->data);
    try {
        if (self->messageOpcode_ == WSLAY_TEXT_FRAME)
            self->textFrame_.append(d, arg->data_length);
        else if (self->messageOpcode_ == WSLAY_BINARY_FRAME)
            self->binary_.append(d, arg->data_length);
    } catch (const std::bad_alloc&) {
        // Nothing may cross wslay's C frames; a frame the memory cannot hold
        // (a large text frame in a 32-bit process) is refused like one too big.
        self->RefuseMessage(ctx);
    }
}

void THTTPSServerThread::FrameEndCb(wslay_event_context_ptr, void* user) {
    auto* self = static_cast<THTTPSServerThread*>(user);
    if (!self->frameIsData_ || self->failed_ || self->unheard_ || self->messageRefused_) return;
    // A page whose replies could not be written is not served any more, even
    // from frames wslay still holds.
    if (self->closed_) return;
    // A handler's exception must not cross wslay's C frames: it is kept as
    // a failure that ends the connection, its queued replies dropped (what
    // it wrote meanwhile has gone).
    try {
        if (self->messageOpcode_ == WSLAY_TEXT_FRAME) {
            std::string text;
            text.swap(self->textFrame_);
            auto h = self->Handler();
            if (h && !text.empty()) {
                self->delivering_ = true;
                h->OnText(text);
                self->delivering_ = false;
            }
        } else if (self->messageOpcode_ == WSLAY_BINARY_FRAME && self->frameFin_) {
            auto payload = std::make_shared<const std::string>(std::move(self->binary_));
            self->binary_ = std::string();
            auto h = self->Handler();
            if (h && !payload->empty()) {
                self->delivering_ = true;
                h->OnBinary(payload);
                self->delivering_ = false;
            }
            payload.reset();
            self->PostStatus(1);
        }
    } catch (...) {
        self->delivering_ = false;
        self->failed_ = true;
    }
    if (self->failed_) {
        self->closed_ = true;
        std::lock_guard<std::mutex> lk(self->queueLock_);
        self->queue_.clear();
        self->pendingCount_ = 0;
    }
}

}  // namespace tavrel::server
