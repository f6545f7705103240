#define _FILE_OFFSET_BITS 64

#include "core/Log.h"
#include "core/SessionIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "core/Limits.h"

namespace tavrel {

namespace {

std::string TimeStamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string WithSeparator(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The administrator copy started through the privilege prompt runs with the
// desktop user's HOME: the log there is the user's, in the user's folder.
bool AdministratorInUsersFolder(const std::string& path, struct stat& folder) {
    return geteuid() == 0 && stat(FolderOf(path).c_str(), &folder) == 0 && folder.st_uid != 0;
}

// In a shared folder another user may have placed the file or a link in our
// way: only our own regular file is written to or moved (for the
// administrator, also a file of the owner of the folder it is in).
void CheckOwnRegularFile(const struct stat& st, const std::string& path) {
    if (!S_ISREG(st.st_mode)) throw ELogError("Log file is not a regular file: " + path);
    if (st.st_uid == geteuid()) return;
    struct stat folder;
    if (AdministratorInUsersFolder(path, folder) && folder.st_uid == st.st_uid) return;
    throw ELogError("Log file belongs to another user: " + path);
}

// Opens the log file for appending (see TEventLog's constructor); size
// receives its current size.
int OpenLogFile(const std::string& fileName, int64_t& size) {
    // O_NONBLOCK: a FIFO put in the file's place must not hang the start-up.
    const int fd = open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) throw ELogError("Cannot open log file " + fileName + ": " + std::strerror(errno));
    try {
        struct stat st;
        if (fstat(fd, &st) != 0) throw ELogError("Cannot open log file " + fileName + ": " + std::strerror(errno));
        CheckOwnRegularFile(st, fileName);
        // A log the administrator starts in the user's folder stays the user's.
        struct stat folder;
        if (st.st_uid == 0 && AdministratorInUsersFolder(fileName, folder) &&
            fchown(fd, folder.st_uid, folder.st_gid) != 0)
            throw ELogError("Cannot hand log file " + fileName + " to its folder's owner: " + std::strerror(errno));
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        size = static_cast<int64_t>(st.st_size);
    } catch (...) {
        close(fd);
        throw;
    }
    return fd;
}

}  // namespace

// --- TEventLog -------------------------------------------------------------

TEventLog::TEventLog() = default;

TEventLog::TEventLog(const std::string& fileName) : fileName_(fileName), active_(true) {
    fd_ = OpenLogFile(fileName, size_);
}

void TEventLog::RotateLocked() {
    try {
        RotateLogFile(fileName_, LogRotateSize, LogKeepFiles);
        int64_t size = 0;
        const int fd = OpenLogFile(fileName_, size);
        close(fd_);
        fd_ = fd;
        // A rename that failed leaves the same full file: try again only
        // after as much more, not at every line.
        size_ = size < LogRotateSize ? size : 0;
    } catch (const std::exception&) {
        // Someone else's file in its place: go on where we are, likewise.
        size_ = 0;
    }
}

TEventLog::~TEventLog() {
    if (fd_ >= 0) close(fd_);
}

void TEventLog::SetActive(bool active) {
    std::lock_guard<std::mutex> lk(lock_);
    active_ = active;
}

bool TEventLog::Active() const {
    std::lock_guard<std::mutex> lk(lock_);
    return active_;
}

const char* TEventLog::LevelName(Level level) {
    switch (level) {
        case Level::Info:
            return "Info";
        case Level::Warning:
            return "Warning";
        case Level::Error:
            return "Error";
        case Level::Debug:
            return "Debug";
    }
    return "Info";
}

std::string TEventLog::FormatLine(Level level, const std::string& text) {
    // The identification before the bracket is always empty here.
    std::string line;
    line.reserve(text.size() + 40);
    line += " [";
    line += TimeStamp();
    line += ' ';
    line += LevelName(level);
    line += "] ";
    line += text;
    line += '\n';
    return line;
}

void TEventLog::Log(Level level, const std::string& text) {
    if (fileName_.empty()) {
        std::lock_guard<std::mutex> lk(lock_);
        if (!active_) return;
        int prio = level == Level::Error     ? LOG_ERR
                   : level == Level::Warning ? LOG_WARNING
                   : level == Level::Debug   ? LOG_DEBUG
                                             : LOG_INFO;
        syslog(prio, "[%s] %s", LevelName(level), text.c_str());
        return;
    }
    const std::string line = FormatLine(level, text);
    std::lock_guard<std::mutex> lk(lock_);
    if (!active_ || fd_ < 0) return;
    if (size_ >= LogRotateSize) RotateLocked();
    size_ += static_cast<int64_t>(line.size());
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // dropped: logging never fails its caller
        done += static_cast<size_t>(n);
    }
}

// --- Choosing the file -----------------------------------------------------

std::string ExecutableBaseName() {
    std::string exe = OwnExecutablePath();
    if (exe.empty()) exe = program_invocation_short_name;
    std::string name = exe.substr(exe.rfind('/') + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

void AddLogCandidate(std::vector<std::string>& list, const std::string& folder, const std::string& fileName) {
    list.push_back(WithSeparator(folder) + fileName);
}

std::vector<std::string> LogCandidates(const std::string& baseName) {
    const std::string fileName = baseName + ".log";
    const std::string home = WithSeparator(Env("HOME"));
    std::string state = Env("XDG_STATE_HOME");
    if (state.empty()) state = home + ".local/state";
    std::string data = Env("XDG_DATA_HOME");
    if (data.empty()) data = home + ".local/share";
    std::string tmp = Env("TMPDIR");
    if (tmp.empty()) tmp = "/tmp/";

    std::vector<std::string> list;
    AddLogCandidate(list, WithSeparator(state) + baseName, fileName);
    AddLogCandidate(list, WithSeparator(data) + baseName, fileName);
    AddLogCandidate(list, home + "." + baseName, fileName);
    AddLogCandidate(list, tmp, fileName);
    return list;
}

bool IsDirWritable(const std::string& folder) {
    if (folder.empty()) return false;
    const std::string test = WithSeparator(folder) + ".wtest_" + std::to_string(getpid());
    // O_EXCL with O_NOFOLLOW: never write through a file or link someone left there.
    int fd = open(test.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    unlink(test.c_str());
    return true;
}

void RotateLogFile(const std::string& path, int64_t limit, int keep) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    CheckOwnRegularFile(st, path);
    if (static_cast<int64_t>(st.st_size) < limit) return;
    // Failed steps are passed over: the log then goes on in the old file.
    unlink((path + "." + std::to_string(keep)).c_str());
    for (int i = keep - 1; i >= 1; --i) {
        const std::string from = path + "." + std::to_string(i);
        if (access(from.c_str(), F_OK) == 0) rename(from.c_str(), (path + "." + std::to_string(i + 1)).c_str());
    }
    rename(path.c_str(), (path + ".1").c_str());
}

std::string InitLogger(TEventLogPtr& logger) { return InitLogger(logger, ExecutableBaseName()); }

std::string InitLogger(TEventLogPtr& logger, const std::string& baseName) {
    const std::vector<std::string> candidates = LogCandidates(baseName);
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string& candidate = candidates[i];
        const std::string folder = FolderOf(candidate);
        if (folder.empty()) continue;
        try {
            std::filesystem::create_directories(folder);  // throws when it cannot
            if (!IsDirWritable(folder)) continue;
            RotateLogFile(candidate, LogRotateSize, LogKeepFiles);
            auto log = std::make_shared<TEventLog>(candidate);
            if (i > 0) log->Warning("Primary log path(s) not writable. Using fallback: " + candidate);
            logger = std::move(log);
            return candidate;
        } catch (...) {
            // This candidate is unusable; the next one is tried.
        }
    }
    logger = std::make_shared<TEventLog>();
    return "";
}

std::string EscapeLogText(const std::string& text) {
    // A page chooses the length of what it sends: only a bounded head of it
    // reaches the file, cut where a UTF-8 character begins.
    size_t keep = text.size();
    if (keep > limits::kMaxLoggedPageText) {
        keep = limits::kMaxLoggedPageText;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string out;
    out.reserve(keep + 16);
    for (char c : std::string_view(text).substr(0, keep)) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    if (keep < text.size()) out += limits::kLogCutMarker;
    return out;
}

}  // namespace tavrel
