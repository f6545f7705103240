// Child processes started with argument lists (never through a shell unless
// the caller passes a fixed command text to /bin/bash itself).
#pragma once

#include <spawn.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

struct ProcessResult {
    bool started = false;   // false: the program could not be started
    int exitCode = -1;      // exit status, or -1 when killed by a signal
    std::string output;     // standard output when captured
    bool timedOut = false;  // killed at the time limit
    bool stopped = false;   // killed because shouldStop answered true
};

struct ProcessOptions {
    bool captureOutput = true;
    bool wait = true;                             // false: started and left running (reaped later)
    std::optional<std::vector<std::string>> env;  // replaces the environment when set
    bool searchPath = false;                      // argv[0] looked up through PATH
    // A waited child that runs longer is killed (zero: no limit).
    std::chrono::milliseconds timeLimit{0};
    // Asked a few times a second while waiting; true kills the child.
    std::function<bool()> shouldStop;
    // The child leads a process group of its own, and killing it kills the
    // whole group: for programs that hand their work to helpers they start.
    bool ownProcessGroup = false;
};

// Readies spawn attributes so the child gets no blocked signals and the
// default handling of SIGPIPE, SIGTERM and SIGINT (the service blocks its
// stop signals in every thread and ignores SIGPIPE; both would be inherited,
// leaving children that SIGTERM cannot stop and that never die on a closed
// pipe).  Gives the flags to set (more may be or-ed in).
short PrepareChildSignals(posix_spawnattr_t* attr);

// Runs argv[0] with argv[1..].  With wait=false the child is not waited for;
// it is reaped by a detached helper so it never lingers as a zombie.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace tavrel
