// A scan job's SANE session in a child process of its own.
//
// SANE backends are native code that a page's scanner name reaches; some
// crash or hang on odd input, and a hung one holds its device until its
// process ends.  The service therefore never opens a scanner itself: the
// scan helper program (tavrel-scan, installed beside the service) runs one
// job, converts each page as it is read and sends the encoded images back
// over a socket; a crash or hang of the helper ends that scan with an error,
// and its memory goes back to the system when it exits.
//
// A helper is started ahead of the scan it serves (the next scan's, while
// one runs), so that no scan waits for the program to start; it opens
// nothing before its job comes.
//
// The socket carries, from the service, the scan's folder for temporary
// files and then the job's JSON text (each an 8-byte length, host order,
// then the text); from the helper, frames of one kind byte, an
// 8-byte length (host order) and the payload:
//   'O' device opened and configured (empty), 'P' a sign of life while
//   reading (empty), 'I' an image or document, 'E' the scan's error text
//   (the last frame), 'D' the scan has ended (the last frame).
// An image or document may also come in pieces as it is made: 'S' its
// size about (8 bytes, host order; 'M' instead for a document of several
// pages, which the service keeps in a file, as it does an image of more
// than 32 MiB), then 'i' frames of its first pieces,
// and the 'I' frame of its last piece ends it; an 'X' drops what came (the
// image is then sent whole after all), and so does an 'E'.
#pragma once

#include <sys/types.h>
#include <chrono>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/FileBytes.h"
#include "core/JsonText.h"

namespace tavrel {

// The helper's side: reads one job from fd and runs it; 0 when the job's
// outcome (also a failure) went out.
int RunScanHelper(int fd);

class TScanProcess {
public:
    struct TEvents {
        // The device is open and configured: scanning starts.
        std::function<void()> opened;
        // An encoded image or document, as soon as it came; the call may take
        // it (its capacity leaves room for a short suffix).
        std::function<void(std::string& image)> image;
        // A document of several pages, or an image too large to hold (one
        // page at 600 dpi), in a file: taken, it is read as it leaves.
        // Without it such images too come to image, whole in memory.
        std::function<void(TFileBytes& document)> document;
        // Asked a few times a second; true ends the helper (the page has gone).
        std::function<bool()> shouldStop;
    };

    TScanProcess() = default;
    // Ends the helper (its device already let go, or hung) and reaps it.
    ~TScanProcess();
    TScanProcess(const TScanProcess&) = delete;
    TScanProcess& operator=(const TScanProcess&) = delete;

    // Runs the job ("data" of a "scan_job" request) in a helper.  Returns
    // when the scan has ended well; raises EScanner with the text for the
    // page on a failure, a crash or a hang of the helper.
    void Run(const Json& jobData, const TEvents& events);

    // The helper program; by default tavrel-scan beside this program.
    static void SetHelperPath(std::string path);
    static std::string HelperPath();
    // How long a helper may be silent (no frame, no sign of life) before it
    // counts as hung.
    static void SetStallLimit(std::chrono::milliseconds limit);
    // The peak memory (kB) of the last helper reaped, and its pid while it runs.
    static long LastHelperPeakKb();
    // The helper started ahead for the next scan, or -1.
    static pid_t SparePid();
    pid_t Pid() const { return pid_; }

private:
    void Start(const Json& jobData);
    void Reap();

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string folder_;
};

}  // namespace tavrel
