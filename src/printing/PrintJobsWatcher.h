// Follows the printing service's jobs for the print-job handlers: one thread
// for the whole service asks CUPS about every watched job once a second and
// hands each answer to the job's subscribers; a final state is handed over
// once, then the job is forgotten.
#pragma once

#include <locale.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/JsonText.h"
#include "core/Log.h"
#include "core/Nullable.h"

typedef struct _ipp_s ipp_t;
typedef struct _http_s http_t;

namespace tavrel {

// The state of one job as CUPS reports it.  Every field may be absent.
class TPrintJobStatus {
public:
    TNullableLongWord Id;
    TNullableString Name;
    TNullableLongWord Priority;
    TNullableLongWord State;
    TNullableString StateDescription;
    TNullableDateTime DateCreation;
    TNullableDateTime DateProcessing;
    TNullableDateTime DateCompleted;
    TNullableLongWord TotalPages;
    TNullableLongWord CompletedPages;
    TNullableString PrinterName;
    TNullableString UserName;

    // "id", "state", "state-description", "completed-pages", "date-completed",
    // "date-creation", "date-processing", "total-pages", "priority": only the
    // fields that have a value; dates as local time text.
    Json ToJSON() const;
};

// 3 "pending" ... 9 "completed"; anything else "unknown".
std::string JobStateName(int64_t state);
// 6 (processing-stopped), 7, 8 and 9 end a job.
bool IsFinalJobState(int64_t state);
// A moment as local date and time text in the user's locale (LC_TIME), or
// in the one given: the locale's date form, a blank, its time form.
std::string LocalDateTimeText(std::chrono::system_clock::time_point t);
std::string LocalDateTimeText(std::chrono::system_clock::time_point t, locale_t locale);

// Called on the watcher thread; the status is valid during the call only.
using TJobStatusCallback = std::function<void(uint32_t jobId, const TPrintJobStatus* status, bool final)>;

class TPrintJobsWatcher {
public:
    explicit TPrintJobsWatcher(TEventLogPtr logger,
                               std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
    // Stops the thread; remaining subscriptions are dropped without a call.
    virtual ~TPrintJobsWatcher();
    TPrintJobsWatcher(const TPrintJobsWatcher&) = delete;
    TPrintJobsWatcher& operator=(const TPrintJobsWatcher&) = delete;

    void Start();
    // Asks the thread to end and waits for it (idempotent).
    void Stop();

    // Any thread.  A job subscribed again gets the callback appended.
    void Subscribe(int32_t jobId, TJobStatusCallback callback);
    // Any thread.  Returns once no callback of the job runs or can still run
    // (called from a callback, it does not wait for that callback itself).
    void Unsubscribe(int32_t jobId);
    size_t SubscriptionCount() const;

    // Get-Job-Attributes as this watcher asks it (caller frees).
    static ipp_t* BuildJobRequest(int32_t jobId);
    // The status in a Get-Job-Attributes answer; null without an integer "job-id".
    static std::unique_ptr<TPrintJobStatus> ParseJobStatus(ipp_t* response);

protected:
    // Asks the printing service; null when it does not answer for the job.
    virtual std::unique_ptr<TPrintJobStatus> GetJobStatus(int32_t jobId);
    // Opens the connection; false when the service cannot be reached.
    virtual bool Connect();

private:
    struct TSubscriptionEntry {
        int32_t jobId;
        std::vector<TJobStatusCallback> callbacks;
        std::chrono::system_clock::time_point subscribed;
    };

    void Execute();
    void Notify(int32_t jobId, const TPrintJobStatus& status, bool final);
    TSubscriptionEntry* FindLocked(int32_t jobId);

    TEventLogPtr logger_;
    const std::chrono::milliseconds interval_;

    mutable std::mutex lock_;
    std::condition_variable wake_;                   // ends the pause between passes
    std::condition_variable idle_;                   // a job's callbacks have returned
    std::vector<TSubscriptionEntry> subscriptions_;  // in subscription order
    int32_t notifyingJob_ = 0;
    bool notifying_ = false;
    bool terminated_ = false;
    // A job was subscribed while nothing was watched: the thread, which
    // sleeps then, makes a pass at once.
    bool firstJob_ = false;

    // Watcher thread only.
    std::map<uint32_t, std::unique_ptr<TPrintJobStatus>> lastStatuses_;
    http_t* connection_ = nullptr;
    bool connectFailureLogged_ = false;

    std::thread thread_;
};

}  // namespace tavrel
