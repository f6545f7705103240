// TPrintHandlerBase: what the print-job and job-group handlers share.  The
// binary payload kept for the parser's windows, the parse and its first
// answer, each file's ties to the conversation (the job the printing service
// made for it, its password, the manual-duplex prompt, the page's end), and
// the printing-service jobs being watched, with the watching's teardown.
//
// Threads: OnJobState runs on the print-job watcher's thread, the rest on
// the page's connection thread.  lock_ covers jobMap_, destroying_ and
// whatever else the derived handler reads on both threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/KivFileStream.h"
#include "dispatch/Subscriber.h"

namespace tavrel {

class TJobFileInfo;
class TPrintJobStatus;

// TParser reads the payload (a job or a job group); TWatched is what a
// watched job is kept with (the folder of its file, its place in the group).
template <class TParser, class TWatched>
class TPrintHandlerBase : public TSubscriber {
public:
    TPrintHandlerBase(SubscriberManager& manager, TMessageType type, std::string id, TPayloadWindow data);

    // Watcher thread: one state report of a watched job.
    virtual void OnJobState(uint32_t jobId, const TPrintJobStatus* status, bool final) = 0;

protected:
    // The derived destructor's first step, while everything a running report
    // reads still exists: nothing more leaves and no more reports come.
    void StopWatching();
    // Keeps the payload and parses it: false after answering a payload that
    // does not parse (with the last message); true after answering
    // "Parsing OK. Starting printing".
    bool Parse();
    // Ties info to the conversation and makes it the current file.
    void Wire(TJobFileInfo& info);
    // The printing service made jobId for the current file (Wire).
    virtual void OnJobCreated(int32_t jobId) = 0;
    // Watches jobId, kept with watched, its reports reaching OnJobState; a
    // job that cannot be watched (no id, no watcher) is answered with
    // unwatched and the conversation goes on.
    void Watch(int32_t jobId, TWatched watched, const Json& unwatched);
    // Not under lock_: Unsubscribe waits for a running OnJobState, which
    // takes it.
    void Unwatch(const std::vector<uint32_t>& jobIds);

    std::unique_ptr<TMemoryStream> payload_;
    std::unique_ptr<TParser> parser_;  // reads payload_ through windows: declared after it
    TJobFileInfo* currentFile_ = nullptr;

    std::mutex lock_;
    std::map<uint32_t, TWatched> jobMap_;  // watched job -> what it is kept with
    bool destroying_ = false;
};

}  // namespace tavrel
