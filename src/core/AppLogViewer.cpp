/*
 * Works out which log file to show and hands it to an external opener. The path is settled once,
 * at construction, while Open() checks that the file exists on each call and reports problems
 * through UI().
 */
#include "core/AppLogViewer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/AppIdentity.h"
#include "core/Process.h"
#include "core/UserInterface.h"

namespace tavrel {

std::string ExecutablePathWithExtension(const std::string& ext) {
    std::vector<char> buf(4096);
    // readlink writes no terminating zero, so the text is built from the returned length. On
    // failure the path stays empty and the result is ext alone.
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    std::string path = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot counts only after the last slash: "/opt/app.d/run" becomes "/opt/app.d/run.log" and
    // "/opt/run.bin" becomes "/opt/run.log".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
    return path + ext;
}

TAppLogViewer::TAppLogViewer(std::string logFilePath, std::string opener)
    : path_(logFilePath.empty() ? ExecutablePathWithExtension(".log") : std::move(logFilePath)),
      opener_(std::move(opener)) {}

void TAppLogViewer::Open() {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) {
        UI().MessageBox(ProductName(), "Log file not found:\r\n" + path_, MsgKind::Information);
        return;
    }
    ProcessOptions options;
    options.wait = false;
    // The path is one argument, never read by a shell.
    const ProcessResult started = RunProcess({opener_, path_}, options);
    if (!started.started) {
        // Without a desktop opener the service itself must go on.
        UI().MessageBox(ProductName(), "Cannot start " + opener_ + " to open the log file:\r\n" + path_,
                        MsgKind::Error);
    }
}

}  // namespace tavrel
