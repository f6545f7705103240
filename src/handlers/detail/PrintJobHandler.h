// The handler of a binary print-job message: parses the job, prints each of
// its files through the job's printer target and relays the printing
// service's job states to the page until the first job ends.  A job that
// leaves nothing to watch (device printers, jobs the printing service could
// not name) ends as soon as it is printed.
//
// Threads: everything but OnJobState runs on the page's connection thread;
// OnJobState runs on the print-job watcher's thread.  One lock covers the
// job map and the flags both sides read, so the conversation's replies stay
// in order and nothing leaves after its last message.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "handlers/detail/PrintHandlerBase.h"
#include "jobs/QuilletJobParser.h"

namespace tavrel {

// Watched jobs are kept with the folder of their file.
class TPrintJobHandler : public TPrintHandlerBase<TQuilletJobParser, std::string> {
public:
    using TPrintHandlerBase::TPrintHandlerBase;
    ~TPrintJobHandler() override;

    void Process() override;
    void OnJobState(uint32_t jobId, const TPrintJobStatus* status, bool final) override;

private:
    void PrintFiles();
    void OnJobCreated(int32_t jobId) override;

    bool printing_ = false;       // PrintFiles is running
    std::string folderToDelete_;  // a job ended while later files still print
};

}  // namespace tavrel
