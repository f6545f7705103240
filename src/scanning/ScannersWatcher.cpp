/*
 * Asks SANE for the attached devices and answers either their names or a JSON object for each.
 * Both listings take the list lock first and then a session, so the session ends before the lock
 * is released. The full listing also opens each chosen device, turns its resolution and source
 * options into JSON and closes it before the next. A SANE failure raises an exception in the name
 * listing but only shortens or empties the full one.
 */
#include "scanning/ScannersWatcher.h"

#include <sane/saneopts.h>

#include <mutex>
#include <utility>

#include "core/CommonUtils.h"
#include "scanning/detail/SaneShared.h"

namespace tavrel {

namespace {

// Device names and vendor texts are in the system's encoding; JSON wants UTF-8.
std::string DeviceText(const char* text) { return ToValidUtf8(text ? text : ""); }

// The resolutions an option offers, as the complete listing shows them.
void AddResolutions(SANE_Handle handle, const char* name, Json& list) {
    int index = FindSaneOption(handle, name);
    if (index < 0) return;
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, index);
    if (!d) return;
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
        long long min = OptionNumber(d, d->constraint.range->min);
        long long max = OptionNumber(d, d->constraint.range->max);
        long long quant = OptionNumber(d, d->constraint.range->quant);
        // A quant of 0 means SANE sets no step, and adding it would never end the loop. With 100
        // to 300 by 100 the list gets 100, 200, 300; without a step it gets every whole number
        // between.
        if (quant <= 0) quant = 1;
        for (long long v = min; v <= max; v += quant) list.push_back(static_cast<int>(v));
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) {
        const SANE_Word* words = d->constraint.word_list;
        // The first word is the count, so {3, 75, 150, 300} adds 75, 150 and 300.
        for (SANE_Word i = 1; i <= words[0]; ++i) list.push_back(OptionNumber(d, words[i]));
    }
}

void AddSources(SANE_Handle handle, Json& device) {
    bool duplex = false, feeder = false;
    int index = FindSaneOption(handle, SANE_NAME_SCAN_SOURCE);
    const SANE_Option_Descriptor* d = index >= 0 ? sane_get_option_descriptor(handle, index) : nullptr;
    if (d && d->constraint_type == SANE_CONSTRAINT_STRING_LIST && d->constraint.string_list) {
        // The list ends with a null pointer. Flags add up over all entries, and case matters: "ADF
        // Duplex" sets both, "ADF Front" only the feeder. Without a source list both stay false.
        for (const SANE_String_Const* s = d->constraint.string_list; *s; ++s) {
            std::string entry = *s;
            if (entry.find("ADF") != std::string::npos || entry.find("Automatic Document Feeder") != std::string::npos)
                feeder = true;
            if (entry == "ADF Duplex" || entry.find("Duplex") != std::string::npos) duplex = true;
        }
    }
    device["duplex"] = duplex;
    device["feeder"] = feeder;
}

}  // namespace

// ------------------------------------------------------------- listings

std::vector<std::string> TScannersWatcher::GetScanners() const {
    std::lock_guard<std::mutex> listLock(SaneListLock());
    std::vector<std::string> names;
    TSaneSession session;
    if (!session.Ok()) throw EScanner(WithStatus("Could not get scanners list. SANE Status: ", session.Status()));
    const SANE_Device** devices = nullptr;
    SANE_Status st = session.GetDevices(&devices);
    if (st != SANE_STATUS_GOOD) throw EScanner(WithStatus("Could not get scanners list. SANE Status: ", st));
    // Each name becomes a string of its own here, because SANE's list may not outlive the session.
    for (const SANE_Device** d = devices; d && *d; ++d) names.push_back(DeviceText((*d)->name));
    return names;
}

Json TScannersWatcher::GetScannersJson() const {
    Json list = Json::array();
    // No lock is taken here: GetScanners takes the list lock itself, and that mutex cannot be
    // locked twice by one thread. Its EScanner passes through to the caller.
    for (const std::string& name : GetScanners()) list.push_back(name);
    return list;
}

Json TScannersWatcher::GetScannersCompleteList(const std::string& deviceName) const {
    Json result = Json::array();
    std::lock_guard<std::mutex> listLock(SaneListLock());
    TSaneSession session;
    if (!session.Ok()) return result;
    const SANE_Device** devices = nullptr;
    if (session.GetDevices(&devices) != SANE_STATUS_GOOD || !devices) return result;
    for (const SANE_Device** d = devices; *d; ++d) {
        // The name stays in SANE's own bytes for the comparison and for Open; only the JSON gets
        // the UTF-8 form.
        const std::string name = (*d)->name ? (*d)->name : "";
        if (!deviceName.empty() && deviceName != name) continue;
        Json device = Json::object();
        device["name"] = DeviceText(name.c_str());
        device["manufacturer"] = DeviceText((*d)->vendor);
        SANE_Handle handle = nullptr;
        // Open, not OpenForScan, which would wait for the list lock this thread already holds. A
        // device that cannot be opened, perhaps because it is busy, is still listed, with empty
        // resolutions.
        if (session.Open(name, &handle) != SANE_STATUS_GOOD || !handle) {
            device["XDPI"] = Json::array();
            device["YDPI"] = Json::array();
            device["duplex"] = false;
            device["feeder"] = false;
        } else {
            Json x = Json::array(), y = Json::array();
            AddResolutions(handle, SANE_NAME_SCAN_RESOLUTION, x);
            AddResolutions(handle, SANE_NAME_SCAN_Y_RESOLUTION, y);
            // A device without a separate vertical resolution uses the one for both axes. The copy
            // must come before x is moved away below.
            if (y.empty()) y = x;
            device["XDPI"] = std::move(x);
            device["YDPI"] = std::move(y);
            AddSources(handle, device);
            session.Close(handle);
        }
        device["controlledByUI"] = false;
        device["status"] = "";
        result.push_back(std::move(device));
    }
    return result;
}

}  // namespace tavrel
