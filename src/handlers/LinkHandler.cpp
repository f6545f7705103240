/*
 * Opens, feeds and closes the device link behind a page's conversation, for the handlers derived
 * from it. The edition and allow list checks answer a refusal themselves, so the caller only has
 * to stop. OpenLink then counts the link against its page, connects the device and only afterwards
 * accepts the page's messages. The counts are shared by all link handlers under g_linksLock, and a
 * slot taken in OpenLink comes back in the destructor.
 */
#include "handlers/detail/LinkHandler.h"

#include <map>
#include <mutex>

#include "core/Limits.h"
#include "core/Log.h"
#include "core/SessionUser.h"
#include "core/SiteAccess.h"

namespace tavrel {

namespace {

// Open links per page, by the page's dispatcher.  A dispatcher frees its
// handlers before it goes, so an entry never outlives its page.
std::mutex g_linksLock;
std::map<const SubscriberManager*, size_t> g_links;

}  // namespace

// Only a handler that took a slot gives one back. The entry goes at zero, so a later dispatcher at
// the same address does not inherit a count.
TLinkHandler::~TLinkHandler() {
    if (!hasSlot_) return;
    std::lock_guard<std::mutex> lk(g_linksLock);
    auto it = g_links.find(&Manager());
    if (it != g_links.end() && --it->second == 0) g_links.erase(it);
}

size_t TLinkHandler::OpenLinks(const SubscriberManager& manager) {
    std::lock_guard<std::mutex> lk(g_linksLock);
    auto it = g_links.find(&manager);
    return it == g_links.end() ? 0 : it->second;
}

// A page's first link finds a new entry with count 0. Test and increment share one lock, so two
// links opening at once cannot both take the last slot.
bool TLinkHandler::TakeLinkSlot() {
    std::lock_guard<std::mutex> lk(g_linksLock);
    size_t& open = g_links[&Manager()];
    if (open >= limits::kMaxLinksPerPage) return false;
    ++open;
    hasSlot_ = true;
    return true;
}

bool TLinkHandler::RefusedByEdition() {
    if (!IsFerrowickEdition()) return false;
    SendErrorUnlessEnded("Feature not supported by Ferrowick", 2, true);
    return true;
}

// The verdict arrives as an exception, whose text becomes the page's last message.
bool TLinkHandler::AllowedOrAnswered(const std::string& device, TPeerKind kind) {
    try {
        RequireAllowedPeer(device, kind);
        return true;
    } catch (const std::exception& e) {
        SendErrorUnlessEnded(e.what(), 2, true);
    }
    return false;
}

bool TLinkHandler::OpenLink(const std::function<void()>& open, const std::function<void()>& drop,
                            const std::string& failurePrefix, const char* opened) {
    try {
        // hasSlot_ keeps one handler from being counted twice. After a failed open the slot stays
        // taken until the handler is destroyed.
        if (!hasSlot_ && !TakeLinkSlot())
            throw Exception("This page has " + std::to_string(limits::kMaxLinksPerPage) +
                            " device links open already; close one first.");
        open();
    } catch (const std::exception& e) {
        // The device is freed before the page hears of the failure.
        drop();
        SendErrorUnlessEnded(failurePrefix + e.what(), 2, true);
        return false;
    }
    // Set after open succeeded, so OnPageMessage has a connected device, and before the result is
    // sent, so the page's first message after it has a receiver.
    SetOnData([this](const TEventData& data) {
        if (!data.IsJSON()) return;
        const Json& message = *data.json;
        // find gives end() for JSON that is not an object, so an array or a number passes on to
        // OnPageMessage.
        if (const auto close = message.find("close");
            close != message.end() && close->is_boolean() && close->get<bool>()) {
            if (Ended()) return;
            EndConversation();  // device data racing the close stays behind the last message
            Finish();
            return;
        }
        OnPageMessage(message);
    });
    SendUnlessEnded({{"result", opened}}, false);
    return true;
}

TRoomWait TLinkHandler::RoomWait() {
    // The dispatcher outlives the handler, whose device joins its reader first.
    SubscriberManager* manager = &Manager();
    return [manager](const std::function<bool()>& stopped) { manager->WaitForOutgoingRoom(stopped); };
}

// The view points into the message's own string and must not be kept longer than the message.
std::string_view TLinkHandler::DataText(const Json& message) {
    const auto it = message.find("data");
    if (it == message.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

void TLinkHandler::SendReceived(std::string text) {
    if (!text.empty()) SendUnlessEnded({{"data", std::move(text)}}, false);
}

void TLinkHandler::LogUnanswered(const std::string& what, const std::exception& e) {
    if (const TEventLogPtr& log = Logger()) log->Warning(Id() + ": " + what + ": " + e.what());
}

}  // namespace tavrel
