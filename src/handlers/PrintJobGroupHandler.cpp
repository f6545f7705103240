/*
 * Prints the jobs of a group one after another and keeps each until the printing service is done
 * with it. OnJobCreated enters every watchable print job in jobMap_ under its group index, and a
 * printed group job waits in printed_ until no entry names that index. The conversation ends when
 * the loop is over and jobMap_ is empty, whichever comes last, so both PrintJobs and OnJobState
 * check for it. Methods ending in Locked need lock_ held by the caller.
 */
#include "handlers/detail/PrintJobGroupHandler.h"

#include "core/JsonText.h"
#include "handlers/HandlerContext.h"
#include "jobs/FileBase.h"
#include "jobs/JobPrinting.h"
#include "printing/PrintJobsWatcher.h"

namespace tavrel {

TPrintJobGroupHandler::~TPrintJobGroupHandler() {
    StopWatching();
    // The jobs read the group through windows over the payload: they go first.
    printed_.clear();
}

void TPrintJobGroupHandler::Process() {
    if (!Parse()) return;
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
        // Declared outside the locked block, so a job released here is destroyed after lock_ is
        // free again.
        std::unique_ptr<TGroupJob> done;
        {
            std::lock_guard<std::mutex> g(lock_);
            // The final state may have arrived before this line, when printed_ did not hold the
            // job yet and nothing could be released. Asking again here frees such a job, and also
            // one that has no watched print job at all.
            printed_[i] = std::move(job);
            done = ReleaseLocked(i);
        }
    }
    currentFile_ = nullptr;
    // If the last final state came before this point, or the group is empty, no later state will
    // end the conversation, so it is checked here.
    std::lock_guard<std::mutex> g(lock_);
    printing_ = false;
    FinishIfOverLocked();
}

void TPrintJobGroupHandler::PrintJob(TGroupJob& job, int32_t index) {
    // Set before the first file is printed, because OnJobCreated reads it to file the new print
    // job under this group job.
    currentIndex_ = index;
    // Downloads and copies end when nobody waits for them any more.
    job.Parser->SetStopCheck([this] { return ConnectionGone(); });
    for (auto& info : job.Parser->Files()) {
        Wire(*info);
        try {
            PrintJobFile(*job.Parser, *info, HandlerContext(*this).dialogPrinter.get());
        } catch (const std::exception& e) {
            // The first failure ends this group job only: if the second of three files fails, the
            // first keeps printing, the third is not sent and the group moves on to its next job.
            SendJobError(index, info->FileName, std::string("Job cancelled: ") + e.what());
            return;
        }
    }
}

// The error text is itself a JSON object, so the page can match it to a job by client_job_index.
// The file is empty when the job did not parse, and the false keeps the conversation open for the
// other jobs.
void TPrintJobGroupHandler::SendJobError(int32_t index, const std::string& file, const std::string& description) {
    const Json error = {{"file", file}, {"id", -1}, {"client_job_index", index}, {"description", description}};
    SendErrorUnlessEnded(JsonText(error), 2, false);
}

// A print job that cannot be watched is reported but never enters jobMap_, so neither its group
// job nor the conversation waits for it.
void TPrintJobGroupHandler::OnJobCreated(int32_t jobId) {
    Watch(jobId, currentIndex_,
          {{"file", currentFile_ ? currentFile_->FileName : std::string()},
           {"id", -1},
           {"client_job_index", currentIndex_},
           {"description", "Print job of this file could not be watched"}});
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

// Gives up the group job only when its last print job is over. If group job 2 made print jobs 41
// and 42, the end of 41 still leaves 42 with index 2 and returns null; the end of 42 returns the
// job, which the caller then destroys outside the lock.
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
