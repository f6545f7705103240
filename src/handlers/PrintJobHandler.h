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
#include <memory>
#include <mutex>
#include <string>

#include "core/KivFileStream.h"
#include "dispatch/Subscriber.h"
#include "jobs/QuilletJobParser.h"

namespace tavrel {

class TJobFileInfo;
class TPrintJobStatus;

class TPrintJobHandler : public TSubscriber {
public:
    TPrintJobHandler(SubscriberManager& manager, TMessageType type, std::string id, TPayloadWindow data);
    ~TPrintJobHandler() override;

    void Process() override;

    // Watcher thread: one state report of a watched job.
    void OnJobState(uint32_t jobId, const TPrintJobStatus* status, bool final);

private:
    void PrintFiles();
    void OnJobCreated(int32_t jobId);
    void OnManualDuplex(const std::string& message);

    std::unique_ptr<TMemoryStream> payload_;
    std::unique_ptr<TQuilletJobParser> parser_;
    TJobFileInfo* currentFile_ = nullptr;

    std::mutex lock_;
    std::map<uint32_t, std::string> jobMap_;  // watched job -> folder of its file
    bool destroying_ = false;
    bool printing_ = false;          // PrintFiles is running
    std::string folderToDelete_;     // a job ended while later files still print
};

}  // namespace tavrel
