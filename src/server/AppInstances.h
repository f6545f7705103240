// The master's registry of running instances, and the small textual JSON of
// the registry messages exchanged between a worker and the master.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/JsonText.h"
#include "server/SocketUtils.h"

namespace tavrel {

// Milliseconds of a monotonic clock.
using TTickClock = std::function<uint64_t()>;
uint64_t MonotonicTickMs();

struct TAppInstance {
    TUserInfo Info;
    int32_t ListenPort = 0;
    // Tick of the last registration or health check; 0 never expires.
    uint64_t LastSeen = 0;
};

// One entry per user id (compared without regard to ASCII letter case), in
// the order of first registration.  No lock of its own: its owner guards it.
class TAppInstanceManager {
public:
    explicit TAppInstanceManager(TTickClock clock = MonotonicTickMs);

    void Register(const TUserInfo& info, int32_t port, bool permanent);
    // Refreshes LastSeen (a permanent entry so becomes expirable).
    bool Touch(const std::string& userId);
    // Removes entries seen more than maxAgeMs ago; permanent ones stay.
    void RemoveExpired(uint64_t maxAgeMs);
    bool Find(const std::string& userId, TUserInfo& info) const;
    int32_t GetPort(const std::string& userId) const;  // -1 when unknown
    void Delete(int index);
    void RemoveByPort(int32_t port);
    void Clear();
    int Count() const { return static_cast<int>(items_.size()); }
    const std::vector<TAppInstance>& Items() const { return items_; }
    // {"instances": [{"user", "domain", "port"}, ...]} in list order.
    Json ToJSON() const;

private:
    const TAppInstance* FindLast(const std::string& userId) const;

    TTickClock clock_;
    std::vector<TAppInstance> items_;
};

// Registry messages are read member by member from their text (no escapes,
// no blanks around the colon): the text up to the next quote, or the digits
// that follow at once (0 when none, or when they do not fit 32 bits).
std::string ExtractJSONString(const std::string& text, const std::string& name);
int32_t ExtractJSONInt(const std::string& text, const std::string& name);

std::string BuildRegisterMessage(int32_t ownPort, const TUserInfo& user);
std::string BuildHealthCheckMessage(const std::string& userId);
std::string BuildUnregisterMessage(int32_t ownPort);

}  // namespace tavrel
