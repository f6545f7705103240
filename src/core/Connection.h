// The meeting point of the transport (server/) and the message dispatcher
// (dispatch/).  The server knows frames and connections, not message types;
// the dispatcher knows messages, not sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/FileBytes.h"

namespace tavrel {

// A whole binary message.  Shared: a print job keeps reading its payload
// through a window after the connection has moved on.
using TBinaryPayload = std::shared_ptr<const std::string>;

// What the dispatcher of a connection receives, on the connection's thread.
class IMessageHandler {
public:
    virtual ~IMessageHandler() = default;
    // One text message (each text fragment arrives on its own).  An exception
    // ends the connection: its queued replies are dropped and it is closed.
    virtual void OnText(const std::string& text) = 0;
    // One binary message, its fragments joined.
    virtual void OnBinary(const TBinaryPayload& data) = 0;
    // The connection has ended; the handler frees its work.
    virtual void OnClosed() = 0;
    // Called on the connection's thread after each wake of its loop (at
    // least every 100 ms): work finished meanwhile can be freed here.
    virtual void OnIdle() {}
};

// One page's WebSocket connection as the dispatcher sees it.  The send
// methods may be called from any thread.  On another thread they queue and
// wake the connection thread, which sends within one cycle; the queue is
// capped for a page that does not read.  On the connection's own thread while
// it hands a message to its handler (WritesAtOnce), a send writes what is
// queued and then the new message before it returns, waiting for the page to
// take them: a long job's replies reach the page as they are made and never
// count against the cap.
class IWsConnection {
public:
    virtual ~IWsConnection() = default;
    virtual void SendText(std::string text) = 0;
    virtual void SendBinary(std::string data) = 0;
    // A binary message read from its file as it leaves (a connection that
    // cannot do so takes it whole).
    virtual void SendBinaryFile(TFileBytes data) { SendBinary(data.ReadAll()); }
    // True when a send made by the calling thread now is written before it
    // returns (and may wait for the page): the connection's own thread inside
    // a handler.  A caller holding a lock that other threads send under lets
    // go of it first.
    virtual bool WritesAtOnce() const { return false; }
    // Closes after the queued messages with a WebSocket close code.
    virtual void Close(uint16_t code) = 0;
    virtual bool IsClosed() const = 0;
    // True when nobody will take what the page's work produces any more: the
    // connection ended, the page closed its end, or the server is stopping.
    // Long work on the connection thread (which then reads nothing) asks this
    // to know when to give up, and meanwhile the page's pings are answered.
    // Any thread.
    virtual bool IsGone() { return IsClosed(); }
    // Blocks the calling thread (a device's reader, never the connection's
    // own) while the replies queued for the page are above the queue's
    // high-water mark, until they have drained below it, the connection has
    // ended, or stopped() turns true (asked every few milliseconds).
    virtual void WaitForOutgoingRoom(const std::function<bool()>& stopped) { (void)stopped; }
    // From the upgrade request.
    virtual std::string RequestPath() const = 0;
    virtual std::string Origin() const = 0;
    // The page's TCP port as seen by the server (the peer's port).
    virtual uint16_t RemotePort() const = 0;
    // Installs the dispatcher that receives this connection's messages.
    virtual void SetMessageHandler(std::shared_ptr<IMessageHandler> handler) = 0;
};

}  // namespace tavrel
