#include "core/Log.h"

#include <fcntl.h>
#include <syslog.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tavrel {

namespace {

const char* LevelName(TEventLog::Level level) {
    switch (level) {
        case TEventLog::Level::Info: return "Info";
        case TEventLog::Level::Warning: return "Warning";
        case TEventLog::Level::Error: return "Error";
        case TEventLog::Level::Debug: return "Debug";
    }
    return "Info";
}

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

}  // namespace

TEventLog::TEventLog() = default;

TEventLog::TEventLog(const std::string& fileName) : fileName_(fileName), active_(true) {
    fd_ = open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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

void TEventLog::Log(Level level, const std::string& text) {
    std::lock_guard<std::mutex> lk(lock_);
    if (!active_) return;
    if (fileName_.empty()) {
        int prio = level == Level::Error ? LOG_ERR : level == Level::Warning ? LOG_WARNING : LOG_INFO;
        syslog(prio, "[%s] %s", LevelName(level), text.c_str());
        return;
    }
    if (fd_ < 0) return;
    std::string line = " [" + TimeStamp() + " " + LevelName(level) + "] " + text + "\n";
    // One write per line: with O_APPEND the line lands whole.
    [[maybe_unused]] ssize_t n = write(fd_, line.data(), line.size());
}

std::string InitLogger(TEventLogPtr& logger) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp && *tmp) ? tmp : "/tmp/";
    if (dir.back() != '/') dir += '/';
    std::string path = dir + "tavrel.log";
    logger = std::make_shared<TEventLog>(path);
    return path;
}

}  // namespace tavrel
