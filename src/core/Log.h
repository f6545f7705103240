// The service's event log: one file per user, whole lines, safe from any thread.
//
// Line form (file target): " [yyyy-mm-dd hh:nn:ss.zzz Level] text\n", local
// time with milliseconds; each line reaches the file in one piece.  Without a
// usable file the logger targets the system log and starts switched off (the
// option "debug" switches it on).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Exceptions.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(ELogError, Exception);

class TEventLog {
public:
    enum class Level { Info, Warning, Error, Debug };

    // System-log target, switched off (the fallback when no file can be used).
    TEventLog();
    // File target, appended to, switched on.  The file is opened without
    // following a symbolic link and created 0600; a file that is not a regular
    // file owned by this user is refused (the administrator also takes a file
    // of the owner of its folder, and hands a file it creates there to that
    // owner).  Throws ELogError when it cannot be used.
    explicit TEventLog(const std::string& fileName);
    ~TEventLog();
    TEventLog(const TEventLog&) = delete;
    TEventLog& operator=(const TEventLog&) = delete;

    // A line that cannot be written is dropped without an error.  A file
    // that has reached LogRotateSize is rotated first (as at start-up), so a
    // long run keeps the log bounded too.
    void Log(Level level, const std::string& text);
    void Error(const std::string& text) { Log(Level::Error, text); }
    void Warning(const std::string& text) { Log(Level::Warning, text); }
    void Info(const std::string& text) { Log(Level::Info, text); }
    void Debug(const std::string& text) { Log(Level::Debug, text); }

    void SetActive(bool active);
    bool Active() const;
    // Empty when the target is the system log.
    const std::string& FileName() const { return fileName_; }

    static const char* LevelName(Level level);
    // The whole line written for one message, line feed included.
    static std::string FormatLine(Level level, const std::string& text);

private:
    // Under lock_: rotates the file and opens a new one; on failure the log
    // goes on in the old file.
    void RotateLocked();

    mutable std::mutex lock_;
    std::string fileName_;
    int fd_ = -1;
    int64_t size_ = 0;  // of the open file, as we have written it
    bool active_ = false;
};

using TEventLogPtr = std::shared_ptr<TEventLog>;

// Size at which the log is rotated at start-up, and the older files kept.
constexpr int64_t LogRotateSize = 5242880;
constexpr int LogKeepFiles = 3;

// The executable's file name without its extension.
std::string ExecutableBaseName();

// Appends folder + "/" (only when folder does not end in one) + fileName.
void AddLogCandidate(std::vector<std::string>& list, const std::string& folder, const std::string& fileName);

// The four candidate paths, in order, from the environment (XDG_STATE_HOME,
// XDG_DATA_HOME, HOME, TMPDIR) for the executable base name.
std::vector<std::string> LogCandidates(const std::string& baseName);

// Creates and deletes a test file (exclusively, never through a link).
bool IsDirWritable(const std::string& folder);

// When path is at least limit bytes: path.<keep> is deleted, path.<i> moves to
// path.<i+1> from keep-1 down to 1, and path becomes path.1.  Throws ELogError
// when path is not a regular file owned by this user; a failed rename or
// deletion is passed over (the log then goes on in the old file).
void RotateLogFile(const std::string& path, int64_t limit, int keep);

// Chooses the log file among the candidates, rotates it and makes the logger.
// Returns the chosen path (empty when none could be used: the logger then
// targets the system log, switched off).
std::string InitLogger(TEventLogPtr& logger);
// The same for a given executable base name.
std::string InitLogger(TEventLogPtr& logger, const std::string& baseName);

// Text from outside (a page, a peer, an exception carrying either) made safe
// for one log line: CR and LF become \r and \n, so nobody can forge a line.
// Longer than limits::kMaxLoggedPageText bytes, it is cut and marked.
std::string EscapeLogText(const std::string& text);

}  // namespace tavrel
