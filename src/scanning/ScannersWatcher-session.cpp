// The process's counted SANE session and the calls made on it: open,
// close, start, the device list, options and status texts.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "scanning/ScannersWatcher.h"
#include "scanning/detail/SaneShared.h"

namespace tavrel {

namespace {

// Held by every init, exit, device list, open and close of the process.
std::mutex& SaneCallLock() {
    // The local static is built on first use, and the language makes that safe across threads.
    static std::mutex m;
    return m;
}
// Counts the sessions whose constructor succeeded; read and changed only under SaneCallLock.
int gSessions = 0;

// Writes value only on success. "2147483648" fails the range test, "12a" stops the parse at the
// letter, and "+5" or " 5" parse but fall to the first-character check.
bool ParseInt32(const std::string& text, SANE_Int& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    // Only plain decimal: no blanks or other leading signs than '-'.
    if (!(std::isdigit(static_cast<unsigned char>(text[0])) || (text[0] == '-' && text.size() > 1))) return false;
    value = static_cast<SANE_Int>(v);
    return true;
}

}  // namespace

// ------------------------------------------------------------- sessions

TSaneSession::TSaneSession() {
    // The lock spans the test and sane_init, so two first sessions cannot both initialise. On
    // failure the count stays 0, and the next session tries again.
    std::lock_guard<std::mutex> lock(SaneCallLock());
    if (gSessions == 0) {
        SANE_Int version = 0;
        status_ = sane_init(&version, nullptr);
        if (status_ != SANE_STATUS_GOOD) return;
    }
    ++gSessions;
}

TSaneSession::~TSaneSession() {
    // A failed session was never counted, so it must not lower the count. With two open, the first
    // to go leaves 1 and SANE stays up; the second reaches 0 and ends it.
    if (status_ != SANE_STATUS_GOOD) return;
    std::lock_guard<std::mutex> lock(SaneCallLock());
    if (--gSessions == 0) sane_exit();
}

SANE_Status TSaneSession::Open(const std::string& deviceName, SANE_Handle* handle) {
    std::lock_guard<std::mutex> lock(SaneCallLock());
    return sane_open(deviceName.c_str(), handle);
}

SANE_Status TSaneSession::OpenForScan(const std::string& deviceName, SANE_Handle* handle) {
    // The list lock comes before the call lock, as in the listings; the reverse order could
    // deadlock.
    std::lock_guard<std::mutex> listLock(SaneListLock());
    return Open(deviceName, handle);
}

SANE_Status TSaneSession::Start(SANE_Handle handle, SANE_Parameters* parameters, SANE_Status* parametersStatus,
                                SANE_Byte* data, SANE_Int maxLength, SANE_Int* length, SANE_Status* readStatus) {
    static std::mutex startLock;
    std::lock_guard<std::mutex> lock(startLock);
    *length = 0;
    SANE_Status st = sane_start(handle);
    if (st != SANE_STATUS_GOOD) return st;
    *parametersStatus = sane_get_parameters(handle, parameters);
    // The returned status is sane_start's alone. readStatus is written only when the parameters
    // were obtained, so parametersStatus must be checked first.
    if (*parametersStatus == SANE_STATUS_GOOD) *readStatus = sane_read(handle, data, maxLength, length);
    return st;
}

void TSaneSession::Close(SANE_Handle handle) {
    std::lock_guard<std::mutex> lock(SaneCallLock());
    sane_close(handle);
}

SANE_Status TSaneSession::GetDevices(const SANE_Device*** list) {
    std::lock_guard<std::mutex> lock(SaneCallLock());
    // SANE_TRUE asks for local devices only. SANE owns the list and may replace it at the next
    // such call.
    return sane_get_devices(list, SANE_TRUE);
}

int TSaneSession::OpenCount() {
    std::lock_guard<std::mutex> lock(SaneCallLock());
    return gSessions;
}

// -------------------------------------------------------------- helpers

std::string SaneStatusText(SANE_Status status) {
    const char* text = sane_strstatus(status);
    return text ? text : "";
}

// For example, 19660800 gives 300.0 and 98304 gives 1.5.
double SaneUnfix(SANE_Word value) { return value / 65536.0; }

int FindSaneOption(SANE_Handle handle, const std::string& name) {
    for (int i = 0;; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, i);
        // SANE answers null past the last option, which ends the loop.
        if (!d) return -1;
        if (d->name && name == d->name) return i;
    }
}

SANE_Status SetSaneOption(SANE_Handle handle, const std::string& name, const std::string& value) {
    int index = FindSaneOption(handle, name);
    if (index < 0) return SANE_STATUS_UNSUPPORTED;
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle, index);
    if (!d) return SANE_STATUS_UNSUPPORTED;
    SANE_Int info = 0;
    SANE_Int number = 0;
    if (d->type != SANE_TYPE_STRING) {
        if (d->type == SANE_TYPE_BUTTON || d->type == SANE_TYPE_GROUP || !ParseInt32(value, number))
            return SANE_STATUS_INVAL;
        // A fixed-point option takes value * 65536; an integer written raw
        // would make 300 dpi a 1/65536 dpi.  Array options get every element.
        SANE_Word word = d->type == SANE_TYPE_FIXED ? SANE_FIX(number) : number;
        // A size of 8 bytes gives two words of the same value; a size of 0 still gives one.
        size_t count = std::max<size_t>(1, static_cast<size_t>(d->size) / sizeof(SANE_Word));
        std::vector<SANE_Word> words(count, word);
        return sane_control_option(handle, index, SANE_ACTION_SET_VALUE, words.data(), &info);
    }
    // The buffer has at least the option's full size, since a backend may write back the value it
    // chose. With size 16, "ADF" is followed by 13 zero bytes.
    std::vector<char> text(std::max<size_t>(static_cast<size_t>(d->size), value.size() + 1), '\0');
    std::memcpy(text.data(), value.c_str(), value.size());
    return sane_control_option(handle, index, SANE_ACTION_SET_VALUE, text.data(), &info);
}

}  // namespace tavrel
