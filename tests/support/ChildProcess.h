// A program started by a test, with its output captured and its end awaited
// with a time limit (the service under test runs until told to stop).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::test {

class ChildProcess {
public:
    // env: variables set (value) or removed (nullopt) on top of ours.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Waits for the end; the exit code, or nullopt on time-out (still running).
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    bool Running();
    void Signal(int sig);
    // Everything the program wrote to stdout / stderr so far (after Wait: all).
    std::string Stdout();
    std::string Stderr();
    // Waits until stdout+stderr contain text (or the program ends).
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

private:
    void Drain();
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string outText_, errText_;
    std::optional<int> exit_;
};

// Runs a program to its end and returns (exit code, stdout).
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
RunResult RunToEnd(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tavrel::test
