/*
 * Answers the register, unregister and health-check messages that workers send to the master over
 * a loopback channel. The caller has consumed the first start byte; from then on the serving loop
 * takes each start byte itself and leaves the length and text to the message handler. Before an
 * entry is added, removed or refreshed, the claimed user id is matched against the kernel's owner
 * of the peer's socket.
 */
#include "server/detail/RegistryChannel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/CommonUtils.h"

namespace tavrel::server {

namespace {

void Reply(int fd, const char* text) { TSocketJSONHelper::SendMessage(fd, text); }

}  // namespace

// An empty userId is refused first because GetPortOwnerUidText also answers with empty text when
// it finds no owner, and the two would compare equal.
bool PeerIsUser(const TMasterWorker& side, int fd, const std::string& userId) {
    TTcpConnection connection;
    if (userId.empty() || !GetSocketConnection(fd, connection) || !IsLoopback(connection.Peer)) return false;
    return GetPortOwnerUidText(connection, side.TcpTables()) == userId;
}

void HandleRegistryMessage(TMasterWorker& side, int fd, int headerMode) {
    std::string text;
    if (!TSocketJSONHelper::ReceiveMessage(fd, text, headerMode, kRegistryMessageLimitMs)) return;
    const std::string action = ExtractJSONString(text, "action");
    if (action == "reg_instance") {
        TUserInfo info;
        info.UserName = Base64DecodeText(ExtractJSONString(text, "user"));
        info.Domain = Base64DecodeText(ExtractJSONString(text, "domain"));
        info.UserId = ExtractJSONString(text, "sid");
        const int32_t port = ExtractJSONInt(text, "port");
        if (info.UserId.empty() || port < 1 || port > 65535) {
            Reply(fd, "{\"action\":\"reg_instance\",\"status\":\"error\",\"reason\":\"missing_fields\"}");
            return;
        }
        // A failed proof gets no reply, so the sender's wait for one runs out.
        if (!PeerIsUser(side, fd, info.UserId)) return;
        side.RegisterInstance(info, port, false);
        // SendRegister searches for "status":"ok" literally, so a space after the colon would make
        // it fail.
        Reply(fd, "{\"action\":\"reg_instance\",\"status\":\"ok\"}");
    } else if (action == "unreg_instance") {
        const int32_t port = ExtractJSONInt(text, "port");
        if (port <= 0) return;
        // One entry on this port that belongs to another user stops the whole removal.
        for (const auto& item : side.Instances())
            if (item.ListenPort == port && !PeerIsUser(side, fd, item.Info.UserId)) return;
        side.UnregisterPort(port);
    } else if (action == "check_health_instance") {
        const std::string userId = ExtractJSONString(text, "sid");
        if (!PeerIsUser(side, fd, userId)) return;
        // On "removed" the worker drops its channel and registers again when that step is next
        // due.
        Reply(fd, side.TouchInstance(userId) ? "{\"action\":\"check_health_instance\",\"status\":\"ok\"}"
                                             : "{\"action\":\"check_health_instance\",\"status\":\"removed\"}");
    }
}

void ServeRegistryChannel(int fd, const std::atomic<bool>& stop, const std::shared_ptr<IMasterWorker>& registry,
                          const std::shared_ptr<ListenerLink>& link) {
    auto* side = dynamic_cast<TMasterWorker*>(registry.get());
    if (!side) return;
    HandleRegistryMessage(*side, fd, kHeaderLengthOnly);
    // Further messages follow on the same channel, each with its own 0x02.
    // A channel that stays silent is closed: a live worker speaks every 2 s.
    uint64_t lastHeard = MonotonicTickMs();
    while (!stop) {
        const int silence = link ? link->RegistrySilenceMs : limits::kRegistryChannelSilenceMs;
        if (MonotonicTickMs() - lastHeard > static_cast<uint64_t>(silence)) return;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        lastHeard = MonotonicTickMs();
        uint8_t first = 0;
        const ssize_t n = recv(fd, &first, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n != 1 || first != kRegistryFrameStart) return;
        HandleRegistryMessage(*side, fd, kHeaderLengthOnly);
        // Set again because handling a message takes time that must not count as silence.
        lastHeard = MonotonicTickMs();
    }
}

}  // namespace tavrel::server
