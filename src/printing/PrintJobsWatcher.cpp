/*
 * Polls CUPS from a single thread for the state of the subscribed jobs and passes each answer to
 * the callbacks of its job. Execute copies the job ids under lock_ and then lets it go, so
 * requests and callbacks run unlocked and other threads can subscribe meanwhile. For each id
 * GetJobStatus sends a request and ParseJobStatus reads the answer; Notify then runs the callbacks
 * and removes the job once its state is final. Notify marks the job it is working on, and
 * Unsubscribe on another thread waits for that mark to clear.
 */
#include "printing/PrintJobsWatcher.h"

#include "printing/CupsConnect.h"

#include <cups/cups.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace tavrel {

namespace {

// Keep in step with ParseJobStatus: CUPS sends back the attributes asked for here, so one that is
// parsed but not listed would stay without a value.
const char* const kRequestedAttributes[] = {
    "job-id",
    "job-name",
    "job-state",
    "date-time-at-creation",
    "date-time-at-processing",
    "date-time-at-completed",
    "job-media-sheets",
    "job-media-sheets-completed",
    "job-printer-uri",
    "job-originating-user-name",
    "job-more-info",
    "job-detailed-status-messages",
};

ipp_attribute_t* Find(ipp_t* response, const char* name, ipp_tag_t tag) {
    return ippFindAttribute(response, name, tag);
}

void TakeInteger(ipp_t* response, const char* name, TNullableLongWord& field) {
    if (auto* a = Find(response, name, IPP_TAG_INTEGER))
        field = TNullableLongWord(static_cast<uint32_t>(ippGetInteger(a, 0)));
}

void TakeName(ipp_t* response, const char* name, TNullableString& field) {
    if (auto* a = Find(response, name, IPP_TAG_NAME))
        if (const char* s = ippGetString(a, 0, nullptr)) field = TNullableString(s);
}

// An RFC 2579 dateTime: the fields are local to the sender, bytes 8 to 10
// give its offset from UTC.  Computed here because libcups's ippDateToTime
// is off by the local offset when TZ is not UTC.
std::chrono::system_clock::time_point IppDateToTimePoint(const ipp_uchar_t* d) {
    std::tm tm{};
    // The year comes as two bytes, high one first: 7 and 232 give 7 * 256 + 232 = 2024, which tm
    // counts from 1900 as 124. Months run from 1 in the message and from 0 in tm.
    tm.tm_year = d[0] * 256 + d[1] - 1900;
    tm.tm_mon = d[2] - 1;
    tm.tm_mday = d[3];
    tm.tm_hour = d[4];
    tm.tm_min = d[5];
    tm.tm_sec = d[6];
    // timegm reads the fields as UTC whatever TZ says; mktime would mix in the local offset.
    std::time_t t = timegm(&tm);
    const std::time_t offset = d[9] * 3600 + d[10] * 60;
    // The offset is taken back to reach UTC: 14:30 with '+', 1, 0 becomes 13:30, and with '-', 1,
    // 0 it becomes 15:30.
    t += d[8] == '-' ? offset : -offset;
    return std::chrono::system_clock::from_time_t(t);
}

// CUPS sends UTC; the page sees local time.
void TakeDate(ipp_t* response, const char* name, TNullableDateTime& field) {
    // A date answered with another type, such as no-value for a job that has not completed, does
    // not match the tag, and the field stays empty.
    if (auto* a = Find(response, name, IPP_TAG_DATE))
        if (const ipp_uchar_t* d = ippGetDate(a, 0)) field = TNullableDateTime(IppDateToTimePoint(d));
}

std::string RemoveLocalPrinterPrefix(std::string uri) {
    static const char prefix[] = "ipp://localhost/printers/";
    const size_t n = sizeof prefix - 1;
    for (size_t i = 0; i + n <= uri.size(); ++i)
        if (strncasecmp(uri.c_str() + i, prefix, n) == 0) {
            uri.erase(i, n);
            break;
        }
    return uri;
}

locale_t UserTimeLocale() {
    // Made once and kept for the life of the process. Later calls hand out the same handle, so a
    // caller must not free it.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
        return l ? l : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

}  // namespace

std::string JobStateName(int64_t state) {
    switch (state) {
        case 3:
            return "pending";
        case 4:
            return "pending-held";
        case 5:
            return "processing";
        case 6:
            return "processing-stopped";
        case 7:
            return "canceled";
        case 8:
            return "aborted";
        case 9:
            return "completed";
        default:
            return "unknown";
    }
}

bool IsFinalJobState(int64_t state) { return state >= 6 && state <= 9; }

std::string LocalDateTimeText(std::chrono::system_clock::time_point t) {
    return LocalDateTimeText(t, UserTimeLocale());
}

std::string LocalDateTimeText(std::chrono::system_clock::time_point t, locale_t locale) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // The user's own date and time forms, whatever they are (the C and POSIX
    // locales' too): pages show these texts as they come.
    char text[128];
    // strftime_l returns 0 when the text does not fit, and the result is then an empty string.
    size_t n = strftime_l(text, sizeof text, "%x %X", &tm, locale);
    return std::string(text, n);
}

Json TPrintJobStatus::ToJSON() const {
    Json j = Json::object();
    if (Id.HasValue()) j["id"] = Id.GetValue();
    if (State.HasValue()) j["state"] = State.GetValue();
    if (StateDescription.HasValue()) j["state-description"] = StateDescription.GetValue();
    if (CompletedPages.HasValue()) j["completed-pages"] = CompletedPages.GetValue();
    if (DateCompleted.HasValue()) j["date-completed"] = LocalDateTimeText(DateCompleted.GetValue());
    if (DateCreation.HasValue()) j["date-creation"] = LocalDateTimeText(DateCreation.GetValue());
    if (DateProcessing.HasValue()) j["date-processing"] = LocalDateTimeText(DateProcessing.GetValue());
    if (TotalPages.HasValue()) j["total-pages"] = TotalPages.GetValue();
    if (Priority.HasValue()) j["priority"] = Priority.GetValue();
    return j;
}

TPrintJobsWatcher::TPrintJobsWatcher(TEventLogPtr logger, std::chrono::milliseconds interval)
    : logger_(std::move(logger)), interval_(interval) {}

TPrintJobsWatcher::~TPrintJobsWatcher() {
    // The thread has to be gone first: it uses connection_ and lastStatuses_ without taking lock_.
    Stop();
    std::lock_guard<std::mutex> g(lock_);
    subscriptions_.clear();
    lastStatuses_.clear();
    if (connection_) httpClose(connection_);
    connection_ = nullptr;
}

void TPrintJobsWatcher::Start() {
    std::lock_guard<std::mutex> g(lock_);
    // terminated_ is never set back, so a stopped watcher cannot be started again. A second Start
    // while the thread exists does nothing.
    if (thread_.joinable() || terminated_) return;
    thread_ = std::thread([this] { Execute(); });
}

void TPrintJobsWatcher::Stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Set under lock_ so that the thread cannot miss it between testing its wait condition and
        // falling asleep.
        terminated_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself: when a callback calls Stop, only the flag is set, and the
    // thread ends after its current pass.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

TPrintJobsWatcher::TSubscriptionEntry* TPrintJobsWatcher::FindLocked(int32_t jobId) {
    for (auto& e : subscriptions_)
        if (e.jobId == jobId) return &e;
    return nullptr;
}

void TPrintJobsWatcher::Subscribe(int32_t jobId, TJobStatusCallback callback) {
    std::lock_guard<std::mutex> g(lock_);
    if (TSubscriptionEntry* e = FindLocked(jobId)) {
        e->callbacks.push_back(std::move(callback));
        e->subscribed = std::chrono::system_clock::now();
        return;
    }
    subscriptions_.push_back({jobId, {std::move(callback)}, std::chrono::system_clock::now()});
    // Only a job added to an empty list cuts the pause short. One added beside others is asked
    // about in the next pass, which comes at its usual time.
    if (subscriptions_.size() == 1) {
        firstJob_ = true;
        wake_.notify_all();
    }
}

void TPrintJobsWatcher::Unsubscribe(int32_t jobId) {
    std::unique_lock<std::mutex> g(lock_);
    subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                        [&](const TSubscriptionEntry& e) { return e.jobId == jobId; }),
                         subscriptions_.end());
    // Callbacks copied before the removal may be about to run: wait for them,
    // unless we are one of them.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    // The wait releases lock_, which Notify needs to clear the mark. Callbacks running for another
    // job do not hold this up.
    idle_.wait(g, [&] { return !(notifying_ && notifyingJob_ == jobId); });
}

size_t TPrintJobsWatcher::SubscriptionCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return subscriptions_.size();
}

// Works on a copy of the callbacks taken under lock_, so that a callback can itself call Subscribe
// or Unsubscribe, which lock the same mutex.
void TPrintJobsWatcher::Notify(int32_t jobId, const TPrintJobStatus& status, bool final) {
    std::vector<TJobStatusCallback> callbacks;
    {
        std::lock_guard<std::mutex> g(lock_);
        TSubscriptionEntry* e = FindLocked(jobId);
        // The job was unsubscribed while its status was being fetched.
        if (!e) return;
        callbacks = e->callbacks;
        notifying_ = true;
        notifyingJob_ = jobId;
    }
    for (const auto& cb : callbacks) {
        if (!cb) continue;
        // Nothing in Execute catches exceptions, and one that left the thread would end the
        // process. It is logged instead, the remaining callbacks still run, and the mark below is
        // cleared.
        try {
            cb(static_cast<uint32_t>(jobId), &status, final);
        } catch (const std::exception& ex) {
            if (logger_) logger_->Error("Print job " + std::to_string(jobId) + " status callback failed: " + ex.what());
        } catch (...) {
            if (logger_) logger_->Error("Print job " + std::to_string(jobId) + " status callback failed");
        }
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        notifying_ = false;
    }
    idle_.notify_all();
    if (final) Unsubscribe(jobId);
}

bool TPrintJobsWatcher::Connect() {
    // One connection serves all passes; the destructor closes it.
    if (connection_) return true;
    connection_ = ConnectToCups();
    if (!connection_) {
        // Said once per outage; the next pass tries again.
        if (!connectFailureLogged_ && logger_)
            logger_->Error(std::string("Unable to connect to CUPS server: ") + ippErrorString(cupsLastError()));
        connectFailureLogged_ = true;
        return false;
    }
    connectFailureLogged_ = false;
    return true;
}

ipp_t* TPrintJobsWatcher::BuildJobRequest(int32_t jobId) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost");
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kRequestedAttributes)), nullptr, kRequestedAttributes);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    return request;
}

std::unique_ptr<TPrintJobStatus> TPrintJobsWatcher::ParseJobStatus(ipp_t* response) {
    if (!response) return nullptr;
    ipp_attribute_t* id = Find(response, "job-id", IPP_TAG_INTEGER);
    // An answer without a job id, such as an error response, gives no status at all.
    if (!id) return nullptr;
    auto s = std::make_unique<TPrintJobStatus>();
    s->Id = TNullableLongWord(static_cast<uint32_t>(ippGetInteger(id, 0)));
    TakeName(response, "job-name", s->Name);
    if (auto* a = Find(response, "job-state", IPP_TAG_ENUM)) {
        const int state = ippGetInteger(a, 0);
        s->State = TNullableLongWord(static_cast<uint32_t>(state));
        s->StateDescription = TNullableString(JobStateName(state));
    }
    TakeDate(response, "date-time-at-creation", s->DateCreation);
    TakeDate(response, "date-time-at-processing", s->DateProcessing);
    TakeDate(response, "date-time-at-completed", s->DateCompleted);
    TakeInteger(response, "job-media-sheets", s->TotalPages);
    TakeInteger(response, "job-media-sheets-completed", s->CompletedPages);
    if (auto* a = Find(response, "job-printer-uri", IPP_TAG_URI))
        if (const char* uri = ippGetString(a, 0, nullptr))
            s->PrinterName = TNullableString(RemoveLocalPrinterPrefix(uri));
    TakeName(response, "job-originating-user-name", s->UserName);
    // A text attribute by definition; some servers send it as a name.
    if (auto* a = Find(response, "job-detailed-status-messages", IPP_TAG_ZERO)) {
        // Has to come after job-state: a message found here replaces the word from JobStateName,
        // which stays only when the server sends no such text.
        const ipp_tag_t tag = ippGetValueTag(a);
        if (tag == IPP_TAG_TEXT || tag == IPP_TAG_TEXTLANG || tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG)
            if (const char* text = ippGetString(a, 0, nullptr)) s->StateDescription = TNullableString(text);
    }
    return s;
}

std::unique_ptr<TPrintJobStatus> TPrintJobsWatcher::GetJobStatus(int32_t jobId) {
    if (!connection_) return nullptr;
    // cupsDoFileRequest frees the request itself; the answer is left to this method to delete.
    ipp_t* response = cupsDoFileRequest(connection_, BuildJobRequest(jobId), "/", nullptr);
    auto status = ParseJobStatus(response);
    ippDelete(response);
    return status;
}

void TPrintJobsWatcher::Execute() {
    std::unique_lock<std::mutex> g(lock_);
    while (!terminated_) {
        // Reset in the same locked stretch that copies the ids. A job subscribed earlier is in
        // this pass; a first job subscribed during the pass sets the flag again and ends the wait
        // below at once.
        firstJob_ = false;
        std::vector<int32_t> ids;
        ids.reserve(subscriptions_.size());
        for (const auto& e : subscriptions_) ids.push_back(e.jobId);
        g.unlock();

        if (!ids.empty() && Connect()) {
            for (size_t i = 0; i < ids.size(); ++i) {
                std::unique_ptr<TPrintJobStatus> s = GetJobStatus(ids[i]);
                // Without an answer the subscription stays, and the next pass asks again.
                if (!s) continue;
                // The map owns the status while the callbacks use a pointer to it; a later pass
                // puts another in its place.
                auto& slot = lastStatuses_[static_cast<uint32_t>(i)];
                slot = std::move(s);
                const bool final = slot->State.HasValue() && IsFinalJobState(slot->State.GetValue());
                Notify(static_cast<int32_t>(slot->Id.GetValue()), *slot, final);
            }
        }

        g.lock();
        // With nothing to watch the thread sleeps until a job is subscribed,
        // and the first pass over that job comes at once.
        const auto woken = [this] { return terminated_ || firstJob_; };
        if (subscriptions_.empty())
            wake_.wait(g, woken);
        else
            wake_.wait_for(g, interval_, woken);
    }
}

}  // namespace tavrel
