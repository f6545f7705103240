#include "handlers/PrintJobGroupHandler.h"

#include "core/JsonText.h"
#include "jobs/FileBase.h"
#include "jobs/JobPrinting.h"
#include "printing/PrintJobsWatcher.h"

namespace tavrel {

TPrintJobGroupHandler::TPrintJobGroupHandler(SubscriberManager& manager, TMessageType type, std::string id,
                                             TPayloadWindow data)
    : TSubscriber(manager, type, std::move(id), std::move(data)) {}

TPrintJobGroupHandler::~TPrintJobGroupHandler() {
    EndConversation();
    std::vector<uint32_t> watched;
    {
        std::lock_guard<std::mutex> g(lock_);
        destroying_ = true;
        for (const auto& [jobId, index] : jobMap_) watched.push_back(jobId);
    }
    // Outside our lock: Unsubscribe waits for a running OnJobState, which takes it.
    if (TPrintJobsWatcher* w = PrintJobsWatcher())
        for (uint32_t jobId : watched) w->Unsubscribe(static_cast<int32_t>(jobId));
    // The jobs read the group through windows over the payload: they go first.
    printed_.clear();
    parser_.reset();
}

void TPrintJobGroupHandler::Process() {
    // The payload stays in the message; the parsers read it through windows.
    payload_ = std::make_unique<TMemoryStream>(DataStream().Bytes());
    try {
        parser_ = std::make_unique<TQuilletJobGroupParser>(*payload_);
    } catch (const std::exception& e) {
        SendErrorUnlessEnded(e.what(), 2, true);
        return;
    }
    SendUnlessEnded({{"result", "Parsing OK. Starting printing"}}, false);
    PrintJobs();
}

void TPrintJobGroupHandler::PrintJobs() {
    for (int32_t i = 0; i < parser_->Count(); ++i) {
        // Nobody waits for the rest of the group any more.
        if (ConnectionGone()) break;
        std::unique_ptr<TGroupJob> job;
        try {
            job = parser_->GetJob(i);
        } catch (const std::exception& e) {
            // One job that does not parse costs only itself.
            SendJobError(i, std::string(), e.what());
            continue;
        }
        PrintJob(*job, i);
        std::unique_ptr<TGroupJob> done;
        {
            std::lock_guard<std::mutex> g(lock_);
            printed_[i] = std::move(job);
            done = ReleaseLocked(i);
        }
    }
    currentFile_ = nullptr;
    std::lock_guard<std::mutex> g(lock_);
    printing_ = false;
    FinishIfOverLocked();
}

void TPrintJobGroupHandler::PrintJob(TGroupJob& job, int32_t index) {
    currentIndex_ = index;
    // Downloads and copies end when nobody waits for them any more.
    job.Parser->SetStopCheck([this] { return ConnectionGone(); });
    for (auto& info : job.Parser->Files()) {
        currentFile_ = info.get();
        info->ShouldStop = [this] { return ConnectionGone(); };
        info->OnJobCreated = [this](int32_t jobId) { OnJobCreated(jobId); };
        info->OnPassword = [this](const std::string& encrypted) { return GetFilePassword(encrypted); };
        info->OnManualDuplex = [this](const std::string& message) {
            ShowMessageBox(ManualDuplexPrompt(message), MsgKind::Information, MsgButtons::Ok);
        };
        try {
            PrintJobFile(*job.Parser, *info);
        } catch (const std::exception& e) {
            SendJobError(index, info->FileName, std::string("Job cancelled: ") + e.what());
            return;
        }
    }
}

void TPrintJobGroupHandler::SendJobError(int32_t index, const std::string& file, const std::string& description) {
    const Json error = {{"file", file}, {"id", -1}, {"client_job_index", index}, {"description", description}};
    SendErrorUnlessEnded(JsonText(error), 2, false);
}

void TPrintJobGroupHandler::OnJobCreated(int32_t jobId) {
    TPrintJobsWatcher* watcher = PrintJobsWatcher();
    std::lock_guard<std::mutex> g(lock_);
    // A negative id is no job of the printing service either.
    if (jobId <= 0 || !watcher) {
        SendUnlessEnded({{"file", currentFile_ ? currentFile_->FileName : std::string()},
                         {"id", -1},
                         {"client_job_index", currentIndex_},
                         {"description", "Print job of this file could not be watched"}},
                        false);
        return;
    }
    if (Ended() || destroying_) return;
    jobMap_[static_cast<uint32_t>(jobId)] = currentIndex_;
    auto self = Ref(this);
    watcher->Subscribe(jobId, [self](uint32_t id, const TPrintJobStatus* status, bool final) {
        if (auto h = self.Lock()) h->OnJobState(id, status, final);
    });
}

void TPrintJobGroupHandler::OnJobState(uint32_t jobId, const TPrintJobStatus* status, bool final) {
    std::unique_ptr<TGroupJob> done;  // freed (with its folder) after the lock
    std::lock_guard<std::mutex> g(lock_);
    if (destroying_ || Ended()) return;
    const auto it = jobMap_.find(jobId);
    if (it == jobMap_.end()) return;
    const int32_t index = it->second;
    if (status) {
        Json state = status->ToJSON();
        state["client_job_index"] = index;
        SendUnlessEnded(state, false);
    }
    if (!final) return;
    jobMap_.erase(it);
    done = ReleaseLocked(index);
    FinishIfOverLocked();
}

std::unique_ptr<TGroupJob> TPrintJobGroupHandler::ReleaseLocked(int32_t index) {
    const auto it = printed_.find(index);
    if (it == printed_.end()) return nullptr;
    for (const auto& [jobId, watchedIndex] : jobMap_)
        if (watchedIndex == index) return nullptr;
    std::unique_ptr<TGroupJob> job = std::move(it->second);
    printed_.erase(it);
    return job;
}

void TPrintJobGroupHandler::FinishIfOverLocked() {
    if (!printing_ && jobMap_.empty()) SendUnlessEnded({{"result", "QuilletJobGroup done"}}, true);
}

}  // namespace tavrel
