/*
 * Parses a print payload and ties the print jobs made from it to the page's conversation, for the
 * single job and the group handler. Parse builds the parser, and Wire connects one file's
 * callbacks to the handler before that file is printed. When a job id is reported, the derived
 * class calls Watch, and the job's states then come back through OnJobState. lock_ guards jobMap_
 * and destroying_ between printing and those states. A derived destructor must call StopWatching
 * before its own members go.
 */
#include "handlers/detail/PrintHandlerBase.h"

#include "handlers/HandlerContext.h"
#include "jobs/FileBase.h"
#include "jobs/JobPrinting.h"
#include "jobs/QuilletJobGroupParser.h"
#include "jobs/QuilletJobParser.h"
#include "printing/PrintJobsWatcher.h"

namespace tavrel {

template <class TParser, class TWatched>
TPrintHandlerBase<TParser, TWatched>::TPrintHandlerBase(SubscriberManager& manager, TMessageType type, std::string id,
                                                        TPayloadWindow data)
    : TSubscriber(manager, type, std::move(id), std::move(data)) {}

template <class TParser, class TWatched>
void TPrintHandlerBase<TParser, TWatched>::StopWatching() {
    EndConversation();
    std::vector<uint32_t> watched;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Set under lock_, so an OnJobState already inside the lock finishes first and a later one
        // sees the flag and returns.
        destroying_ = true;
        for (const auto& entry : jobMap_) watched.push_back(entry.first);
    }
    // The ids were copied so that the watcher is called without lock_, which OnJobState takes.
    Unwatch(watched);
}

template <class TParser, class TWatched>
bool TPrintHandlerBase<TParser, TWatched>::Parse() {
    // The payload stays in the message; the parser reads it through windows.
    payload_ = std::make_unique<TMemoryStream>(DataStream().Bytes());
    try {
        // The parser reads from payload_, so the stream is made first and kept as a member. When
        // parsing fails, the error is the last message and the caller only has to return.
        parser_ = std::make_unique<TParser>(*payload_);
    } catch (const std::exception& e) {
        SendErrorUnlessEnded(e.what(), 2, true);
        return false;
    }
    SendUnlessEnded({{"result", "Parsing OK. Starting printing"}}, false);
    return true;
}

// Call this for each file before printing it: currentFile_ is how OnJobCreated knows which file a
// new job belongs to. The callbacks capture this, so they must not run after the handler is gone.
template <class TParser, class TWatched>
void TPrintHandlerBase<TParser, TWatched>::Wire(TJobFileInfo& info) {
    currentFile_ = &info;
    info.ShouldStop = [this] { return ConnectionGone(); };
    info.OnJobCreated = [this](int32_t jobId) { OnJobCreated(jobId); };
    info.OnPassword = [this](const std::string& encrypted) { return GetFilePassword(encrypted); };
    info.OnManualDuplex = [this](const std::string& message) {
        ShowMessageBox(ManualDuplexPrompt(message), MsgKind::Information, MsgButtons::Ok);
    };
}

template <class TParser, class TWatched>
void TPrintHandlerBase<TParser, TWatched>::Watch(int32_t jobId, TWatched watched, const Json& unwatched) {
    TPrintJobsWatcher* watcher = HandlerContext(*this).printJobs.get();
    std::lock_guard<std::mutex> g(lock_);
    // A negative id is no job of the printing service either.
    if (jobId <= 0 || !watcher) {
        SendUnlessEnded(unwatched, false);
        return;
    }
    // A job created after the conversation's end gets no subscription, since its states would have
    // no reader.
    if (Ended() || destroying_) return;
    // The entry is stored before Subscribe, with lock_ held over both, so the first state finds
    // its job. A final state that found no entry would be dropped, and the conversation would go
    // on waiting for it.
    jobMap_[static_cast<uint32_t>(jobId)] = std::move(watched);
    // The callback holds a reference it must lock on each call; once the handler is gone the lock
    // yields nothing and the state is dropped.
    auto self = Ref(this);
    watcher->Subscribe(jobId, [self](uint32_t id, const TPrintJobStatus* status, bool final) {
        if (auto h = self.Lock()) h->OnJobState(id, status, final);
    });
}

template <class TParser, class TWatched>
void TPrintHandlerBase<TParser, TWatched>::Unwatch(const std::vector<uint32_t>& jobIds) {
    if (TPrintJobsWatcher* w = HandlerContext(*this).printJobs.get())
        for (uint32_t jobId : jobIds) w->Unsubscribe(static_cast<int32_t>(jobId));
}

// The member bodies are in this file, so each parser type needs an instantiation here to link. The
// second argument is what jobMap_ stores per print job: the file's folder for a single job, the
// job's index for a group.
template class TPrintHandlerBase<TQuilletJobParser, std::string>;
template class TPrintHandlerBase<TQuilletJobGroupParser, int32_t>;

}  // namespace tavrel
