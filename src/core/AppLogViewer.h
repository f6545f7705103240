// Opens the log file with the desktop's opener (the tray's Logs item).  Runs
// on the main thread; problems are shown in message boxes, never raised.
#pragma once

#include <string>

namespace tavrel {

class TAppLogViewer {
public:
    // An empty path means the program's own path with ".log" for its extension.
    explicit TAppLogViewer(std::string logFilePath, std::string opener = "/usr/bin/xdg-open");

    // Starts the opener with the path as its only argument and does not wait
    // for it; a missing file or an opener that cannot start gives a box.
    void Open();

    const std::string& FileName() const { return path_; }

private:
    std::string path_;
    std::string opener_;
};

// The running program's path with its extension replaced by ext.
std::string ExecutablePathWithExtension(const std::string& ext);

}  // namespace tavrel
