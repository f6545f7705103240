// Child processes started with argument lists (never through a shell unless
// the caller passes a fixed command text to /bin/bash itself).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrel {

struct ProcessResult {
    bool started = false;    // false: the program could not be started
    int exitCode = -1;       // exit status, or -1 when killed by a signal
    std::string output;      // standard output when captured
};

struct ProcessOptions {
    bool captureOutput = true;
    bool wait = true;                           // false: started and left running (reaped later)
    std::optional<std::vector<std::string>> env; // replaces the environment when set
    bool searchPath = false;                    // argv[0] looked up through PATH
};

// Runs argv[0] with argv[1..].  With wait=false the child is not waited for;
// it is reaped by a detached helper so it never lingers as a zombie.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace tavrel
