/*
 * Starts a program with its stdout and stderr on two pipes and collects what it writes while the
 * test waits for it. Nothing reads in the background: the waiting and output methods call Drain,
 * which moves whatever the pipes hold into the two texts. Running is the one place that reaps the
 * child and sets exit_, and the other methods rely on that value to know whether the pid is still
 * theirs.
 */
#include "support/ChildProcess.h"

#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavrel::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A the value
        // "b=c".
        const char* eq = std::strchr(*e, '=');
        if (eq) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : env) {
        if (v)
            vars[k] = *v;
        else
            vars.erase(k);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    // These arrays point into envStrings and argvCopy, which must stay unchanged until posix_spawn
    // has returned.
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = WithEmulator(argv);
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends out of this child and of others started later. The copies
    // made by dup2 on 1 and 2 do not carry the flag, so the child keeps just those.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The child must not inherit a blocked-signal mask from the test.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While the parent held a write end, reading would never come to an end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
    // Drain reads until nothing is left, which would block on a quiet child without this.
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
    // A child not yet reaped is killed and then waited for, so that it does not stay behind as a
    // zombie.
    if (!exit_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

void ChildProcess::Drain() {
    char buf[4096];
    for (int* fd : {&out_, &err_}) {
        std::string& text = fd == &out_ ? outText_ : errText_;
        for (;;) {
            ssize_t n = read(*fd, buf, sizeof buf);
            // Ends on an empty pipe (-1) as well as on end of file (0).
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
}

bool ChildProcess::Running() {
    if (exit_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // Death by a signal is reported as the shell does it: SIGKILL (9) gives 137.
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        Drain();
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        // Emptying the pipes on every round keeps a child with much output from blocking on a full
        // pipe and never ending.
        Drain();
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        struct pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        poll(p, 2, 10);
    }
    Drain();
    return exit_;
}

void ChildProcess::Signal(int sig) {
    // After reaping, the pid may belong to another process, so no signal is sent.
    if (!exit_) kill(pid_, sig);
}

std::string ChildProcess::Stdout() {
    Drain();
    return outText_;
}

std::string ChildProcess::Stderr() {
    Drain();
    return errText_;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    bool found = false;
    (void)WaitUntil(
        [&] {
            Drain();
            found = outText_.find(text) != std::string::npos || errText_.find(text) != std::string::npos;
            // The end of the program also stops the wait, so the result comes from found and not
            // from WaitUntil.
            return found || !Running();
        },
        timeout);
    return found;
}

RunResult RunToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                   std::chrono::milliseconds timeout) {
    ChildProcess p(argv, env);
    RunResult r;
    auto code = p.Wait(timeout);
    // On a time-out the code is -1 with the output so far, and p's destructor kills the program on
    // return.
    r.exitCode = code ? *code : -1;
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

}  // namespace tavrel::test
