#include "handlers/detail/PrintJobHandler.h"

#include <filesystem>

#include "core/JsonText.h"
#include "handlers/HandlerContext.h"
#include "jobs/FileBase.h"
#include "jobs/JobPrinting.h"
#include "jobs/QuilletPrinterParser.h"
#include "printing/OSPrinters.h"
#include "printing/PrintJobsWatcher.h"

namespace tavrel {

namespace {

void RemoveFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace

TPrintJobHandler::~TPrintJobHandler() { StopWatching(); }

void TPrintJobHandler::Process() {
    if (!Parse()) return;
    // Downloads and copies end when nobody waits for them any more.
    parser_->SetStopCheck([this] { return ConnectionGone(); });
    PrintFiles();
    // Nothing to wait for (device printers, jobs the printing service could
    // not name, a package without files): the conversation ends now, as a
    // watched job's ends with its state, and the payload and folder go.
    std::lock_guard<std::mutex> g(lock_);
    if (jobMap_.empty() && !Ended()) {
        parser_->DeleteJobFolder();
        SendUnlessEnded({{"result", "QuilletJob done"}}, true);
    }
}

void TPrintJobHandler::PrintFiles() {
    {
        std::lock_guard<std::mutex> g(lock_);
        printing_ = true;
    }
    for (auto& info : parser_->Files()) {
        try {
            Wire(*info);
            PrintJobFile(*parser_, *info, HandlerContext(*this).dialogPrinter.get());
        } catch (const std::exception& e) {
            const Json error = {
                {"file", info->FileName}, {"id", -1}, {"description", std::string("Job cancelled: ") + e.what()}};
            // What the failed file left (a refused entry, half a download)
            // is gone when the page hears of the failure, not only when it
            // sends its next message; jobs already handed to the printing
            // service have their own copies.
            parser_->DeleteJobFolder();
            SendErrorUnlessEnded(JsonText(error), 2, true);
            break;
        }
    }
    currentFile_ = nullptr;
    std::lock_guard<std::mutex> g(lock_);
    printing_ = false;
    if (!folderToDelete_.empty()) {
        RemoveFolder(folderToDelete_);
        folderToDelete_.clear();
    }
}

void TPrintJobHandler::OnJobCreated(int32_t jobId) {
    Watch(jobId, currentFile_ ? currentFile_->Folder : std::string(),
          {{"file", currentFile_ ? currentFile_->FileName : std::string()},
           {"id", -1},
           {"description", "Print job of this file could not be watched"}});
}

void TPrintJobHandler::OnJobState(uint32_t jobId, const TPrintJobStatus* status, bool final) {
    std::vector<uint32_t> others;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (destroying_ || Ended()) return;
        if (status) SendUnlessEnded(status->ToJSON(), false);
        if (!final) return;
        if (auto it = jobMap_.find(jobId); it != jobMap_.end()) {
            // Later files of the job may still be on their way out of this folder.
            if (printing_)
                folderToDelete_ = it->second;
            else
                RemoveFolder(it->second);
            jobMap_.erase(it);
        }
        SendUnlessEnded({{"result", "QuilletJob done"}}, true);
        for (const auto& [id, folder] : jobMap_) others.push_back(id);
    }
    // The conversation is over: the other jobs need no more asking.
    Unwatch(others);
}

}  // namespace tavrel
