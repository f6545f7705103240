// The service's event log: one file per user, whole lines, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel {

class TEventLog {
public:
    enum class Level { Info, Warning, Error, Debug };

    // System-log target, switched off (the fallback when no file can be used).
    TEventLog();
    // File target, appended to, switched on.
    explicit TEventLog(const std::string& fileName);
    ~TEventLog();
    TEventLog(const TEventLog&) = delete;
    TEventLog& operator=(const TEventLog&) = delete;

    void Log(Level level, const std::string& text);
    void Error(const std::string& text) { Log(Level::Error, text); }
    void Warning(const std::string& text) { Log(Level::Warning, text); }
    void Info(const std::string& text) { Log(Level::Info, text); }
    void Debug(const std::string& text) { Log(Level::Debug, text); }

    void SetActive(bool active);
    bool Active() const;
    // Empty when the target is the system log.
    const std::string& FileName() const { return fileName_; }

private:
    mutable std::mutex lock_;
    std::string fileName_;
    int fd_ = -1;
    bool active_ = false;
};

using TEventLogPtr = std::shared_ptr<TEventLog>;

// Chooses the log file among the candidates, rotates it and makes the logger.
// Returns the chosen path (empty when none could be used: the logger then
// targets the system log, switched off).
std::string InitLogger(TEventLogPtr& logger);

}  // namespace tavrel
