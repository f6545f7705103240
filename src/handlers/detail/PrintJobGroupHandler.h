// TPrintJobGroupHandler: the handler of a binary job-group message.  It
// parses the group, prints its jobs one after the other exactly as the
// print-job handler prints one job, and relays the states of every
// printing-service job they made, each message carrying the job's place in
// the group as "client_job_index".  A job that does not parse or print gets
// its own error (the conversation goes on); "QuilletJobGroup done" and the
// last message follow once every job was printed and every watched job has
// ended.  A job's folder stays until its watched jobs have ended.  When the
// page has gone, the jobs not yet begun are left alone.
//
// Threads: everything but OnJobState runs on the page's connection thread;
// OnJobState runs on the print-job watcher's thread.  One lock covers the
// job map, the kept jobs and the flags both sides read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "handlers/detail/PrintHandlerBase.h"
#include "jobs/QuilletJobGroupParser.h"

namespace tavrel {

// Watched jobs are kept with their job's place in the group.
class TPrintJobGroupHandler : public TPrintHandlerBase<TQuilletJobGroupParser, int32_t> {
public:
    using TPrintHandlerBase::TPrintHandlerBase;
    ~TPrintJobGroupHandler() override;

    void Process() override;
    void OnJobState(uint32_t jobId, const TPrintJobStatus* status, bool final) override;

private:
    void PrintJobs();
    void PrintJob(TGroupJob& job, int32_t index);
    void OnJobCreated(int32_t jobId) override;
    // An error of job index (JSON text), the conversation going on.
    void SendJobError(int32_t index, const std::string& file, const std::string& description);
    // Under lock_: frees the kept job index when it has printed and none of
    // its jobs is watched any more; sends "QuilletJobGroup done" once all is over.
    std::unique_ptr<TGroupJob> ReleaseLocked(int32_t index);
    void FinishIfOverLocked();

    int32_t currentIndex_ = -1;
    std::map<int32_t, std::unique_ptr<TGroupJob>> printed_;  // printed jobs whose jobs are still watched
    bool printing_ = true;                                   // PrintJobs has not finished
};

}  // namespace tavrel
