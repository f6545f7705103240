#include "handlers/PrintJobHandler.h"

#include <filesystem>

#include "core/JsonText.h"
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

TPrintJobHandler::TPrintJobHandler(SubscriberManager& manager, TMessageType type, std::string id,
                                   TPayloadWindow data)
    : TSubscriber(manager, type, std::move(id), std::move(data)) {}

TPrintJobHandler::~TPrintJobHandler() {
    EndConversation();
    std::vector<uint32_t> watched;
    {
        std::lock_guard<std::mutex> g(lock_);
        destroying_ = true;
        for (const auto& [jobId, folder] : jobMap_) watched.push_back(jobId);
    }
    // Outside our lock: Unsubscribe waits for a running OnJobState, which
    // takes that lock.
    if (TPrintJobsWatcher* w = PrintJobsWatcher())
        for (uint32_t jobId : watched) w->Unsubscribe(static_cast<int32_t>(jobId));
    parser_.reset();
}

void TPrintJobHandler::Process() {
    // The payload stays in the message; the parser reads it through windows.
    payload_ = std::make_unique<TMemoryStream>(DataStream().Bytes());
    try {
        parser_ = std::make_unique<TQuilletJobParser>(*payload_);
    } catch (const std::exception& e) {
        SendErrorUnlessEnded(e.what(), 2, true);
        return;
    }
    // Downloads and copies end when nobody waits for them any more.
    parser_->SetStopCheck([this] { return ConnectionGone(); });
    SendUnlessEnded({{"result", "Parsing OK. Starting printing"}}, false);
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
            currentFile_ = info.get();
            info->OnJobCreated = [this](int32_t jobId) { OnJobCreated(jobId); };
            info->OnPassword = [this](const std::string& encrypted) { return GetFilePassword(encrypted); };
            info->OnManualDuplex = [this](const std::string& message) { OnManualDuplex(message); };
            info->ShouldStop = [this] { return ConnectionGone(); };
            PrintJobFile(*parser_, *info);
        } catch (const std::exception& e) {
            const Json error = {{"file", info->FileName}, {"id", -1}, {"description", std::string("Job cancelled: ") + e.what()}};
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
    TPrintJobsWatcher* watcher = PrintJobsWatcher();
    std::lock_guard<std::mutex> g(lock_);
    // A negative id is no job of the printing service either.
    if (jobId <= 0 || !watcher) {
        SendUnlessEnded({{"file", currentFile_ ? currentFile_->FileName : std::string()},
                    {"id", -1},
                         {"description", "Print job of this file could not be watched"}},
                        false);
        return;
    }
    if (Ended() || destroying_) return;
    jobMap_[static_cast<uint32_t>(jobId)] = currentFile_ ? currentFile_->Folder : std::string();
    auto self = Ref(this);
    watcher->Subscribe(jobId, [self](uint32_t id, const TPrintJobStatus* status, bool final) {
        if (auto h = self.Lock()) h->OnJobState(id, status, final);
    });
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
    if (TPrintJobsWatcher* w = PrintJobsWatcher())
        for (uint32_t id : others) w->Unsubscribe(static_cast<int32_t>(id));
}

void TPrintJobHandler::OnManualDuplex(const std::string& message) {
    ShowMessageBox(ManualDuplexPrompt(message), MsgKind::Information, MsgButtons::Ok);
}

}  // namespace tavrel
