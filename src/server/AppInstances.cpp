/*
 * Keeps a list of running instances, one entry for each user id, and writes and picks apart the
 * short JSON texts that announce them. Register adds or updates an entry, Touch renews its time,
 * and RemoveExpired drops entries whose time has grown too old, all measured by the one clock
 * given at construction. A LastSeen of 0 marks the permanent entry, so each method that renews or
 * expires tests for it first. The message builders and the two Extract functions share no state
 * with the list.
 */
#include "server/AppInstances.h"

#include <chrono>

#include "core/CommonUtils.h"

namespace tavrel {

uint64_t MonotonicTickMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

namespace {
bool SameUserId(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z ('A' 65 becomes 'a' 97), so the result doesn't depend on the locale.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}
}  // namespace

TAppInstanceManager::TAppInstanceManager(TTickClock clock) : clock_(std::move(clock)) {}

// The master's own entry is the one permanent entry: a registration of the
// same user over the channel never replaces it, a health check never makes
// it expirable and an unregistration never removes it, or that user's pages
// would lose their instance once it expired.
void TAppInstanceManager::Register(const TUserInfo& info, int32_t port, bool permanent) {
    const uint64_t seen = permanent ? 0 : clock_();
    for (auto& item : items_) {
        if (SameUserId(item.Info.UserId, info.UserId)) {
            // The port offered is dropped too, and the caller isn't told.
            if (item.LastSeen == 0 && !permanent) return;
            item.Info = info;
            item.ListenPort = port;
            item.LastSeen = seen;
            return;
        }
    }
    items_.push_back(TAppInstance{info, port, seen});
}

bool TAppInstanceManager::Touch(const std::string& userId) {
    for (auto& item : items_) {
        if (SameUserId(item.Info.UserId, userId)) {
            if (item.LastSeen != 0) item.LastSeen = clock_();
            return true;
        }
    }
    return false;
}

void TAppInstanceManager::RemoveExpired(uint64_t maxAgeMs) {
    const uint64_t now = clock_();
    // Walking from the end keeps the indexes still to be visited valid after an erase.
    for (size_t i = items_.size(); i-- > 0;) {
        const uint64_t seen = items_[i].LastSeen;
        // The age must exceed the limit: with maxAgeMs 1000 and seen 5000, the entry stays at 6000
        // and goes at 6001. The subtraction is unsigned, so it relies on a clock that never runs
        // backwards.
        if (seen != 0 && now - seen > maxAgeMs) items_.erase(items_.begin() + static_cast<long>(i));
    }
}

// The pointer leads into items_ and holds only until the list next changes.
const TAppInstance* TAppInstanceManager::FindLast(const std::string& userId) const {
    for (size_t i = items_.size(); i-- > 0;)
        if (SameUserId(items_[i].Info.UserId, userId)) return &items_[i];
    return nullptr;
}

bool TAppInstanceManager::Find(const std::string& userId, TUserInfo& info) const {
    const TAppInstance* item = FindLast(userId);
    // On a miss info keeps what the caller had in it.
    if (!item) return false;
    info = item->Info;
    return true;
}

int32_t TAppInstanceManager::GetPort(const std::string& userId) const {
    const TAppInstance* item = FindLast(userId);
    return item ? item->ListenPort : -1;
}

void TAppInstanceManager::Delete(int index) {
    // An index out of range is ignored. Unlike RemoveByPort, this removes the permanent entry as
    // well.
    if (index < 0 || index >= Count()) return;
    items_.erase(items_.begin() + index);
}

void TAppInstanceManager::RemoveByPort(int32_t port) {
    std::erase_if(items_, [port](const TAppInstance& item) { return item.ListenPort == port && item.LastSeen != 0; });
}

void TAppInstanceManager::Clear() { items_.clear(); }

Json TAppInstanceManager::ToJSON() const {
    Json list = Json::array();
    for (const auto& item : items_)
        list.push_back(Json{{"user", item.Info.UserName}, {"domain", item.Info.Domain}, {"port", item.ListenPort}});
    return Json{{"instances", std::move(list)}};
}

std::string ExtractJSONString(const std::string& text, const std::string& name) {
    // The quotes around the name make it match whole: "port" isn't found inside "ownport".
    const std::string key = "\"" + name + "\":\"";
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const size_t start = at + key.size();
    const size_t end = text.find('"', start);
    // Without a closing quote the rest of the text is returned.
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int32_t ExtractJSONInt(const std::string& text, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = text.find(key);
    if (at == std::string::npos) return 0;
    int64_t value = 0;
    bool any = false;
    for (size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any = true;
        value = value * 10 + (text[i] - '0');
        // Testing after each digit keeps value far below the 64-bit limit however many digits
        // follow: 2147483647 is returned, 2147483648 gives 0.
        if (value > INT32_MAX) return 0;
    }
    return any ? static_cast<int32_t>(value) : 0;
}

// Names travel as Base64, which contains no quote or backslash, so ExtractJSONString can't stop
// early inside one.
std::string BuildRegisterMessage(int32_t ownPort, const TUserInfo& user) {
    return "{\"action\":\"reg_instance\",\"port\":" + std::to_string(ownPort) + ",\"user\":\"" +
           Base64EncodeText(user.UserName) + "\",\"domain\":\"" + Base64EncodeText(user.Domain) + "\",\"sid\":\"" +
           user.UserId + "\"}";
}

std::string BuildHealthCheckMessage(const std::string& userId) {
    return "{\"action\":\"check_health_instance\",\"sid\":\"" + userId + "\"}";
}

std::string BuildUnregisterMessage(int32_t ownPort) {
    return "{\"action\":\"unreg_instance\",\"port\":" + std::to_string(ownPort) + "}";
}

}  // namespace tavrel
