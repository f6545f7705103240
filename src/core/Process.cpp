/*
 * Starts a child program and collects its exit code and, when asked, its standard output.
 * RunProcess sets up the pipe, the signals and the process group, spawns the child, then takes one
 * of three ways: a detached thread reaps a child that is not waited for, WaitLimited watches one
 * with a time limit or a stop check, and any other is read to the end of its output and then
 * waited for.
 */
#include "core/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace tavrel {

namespace {

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged. The
// closing null marks the end for exec: {"ls", "-l"} gives three entries.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Exit status 3 gives 3; a child ended by a signal gives -1, as does a failed waitpid. An
// interrupted wait is simply repeated.
int WaitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Expects a non-blocking descriptor, since the loop ends only when read has nothing to give. End
// of file clears open, which takes the descriptor out of the caller's next poll.
void ReadAvailable(int fd, std::string& out, bool& open) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) open = false;
        return;  // EAGAIN: nothing more for now
    }
}

// Waits for a child that has a time limit or a stop check: the child's end
// (a pidfd), its output and the clock are watched together, so nothing is
// polled late and a hung child is killed on time.
void WaitLimited(pid_t pid, int outFd, const ProcessOptions& options, ProcessResult& result) {
    using Clock = std::chrono::steady_clock;
    const bool limited = options.timeLimit.count() > 0;
    const auto deadline = Clock::now() + options.timeLimit;
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (outFd >= 0) fcntl(outFd, F_SETFL, fcntl(outFd, F_GETFL) | O_NONBLOCK);
    bool outOpen = outFd >= 0;
    for (;;) {
        int waitMs = options.shouldStop ? 200 : 1000;
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // The time left can only shorten the wait: with a stop check, 5000 ms left still waits
            // 200, 70 ms left waits 70, and a passed deadline polls without waiting.
            waitMs = static_cast<int>(std::clamp<long long>(left, 0, waitMs));
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (pidFd >= 0) fds[n++] = pollfd{pidFd, POLLIN, 0};
        if (outOpen) fds[n++] = pollfd{outFd, POLLIN, 0};
        // Without a pidfd (old kernels) the child is asked for at every wait.
        if (pidFd < 0) waitMs = std::min(waitMs, 50);
        if (poll(fds, n, waitMs) < 0 && errno != EINTR) break;
        if (outOpen) ReadAvailable(outFd, result.output, outOpen);
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            // The child may have written between the read above and its exit; those last bytes are
            // still in the pipe.
            if (outOpen) ReadAvailable(outFd, result.output, outOpen);
            if (pidFd >= 0) close(pidFd);
            result.exitCode = done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return;
        }
        // Tested after waitpid, so a child already found finished is not reported as timed out.
        if (limited && Clock::now() >= deadline) {
            result.timedOut = true;
            break;
        }
        if (options.shouldStop && options.shouldStop()) {
            result.stopped = true;
            break;
        }
    }
    // A negative number addresses the whole group, whose id is the child's pid. The child has not
    // been reaped on this path, so the pid still names it.
    kill(options.ownProcessGroup ? -pid : pid, SIGKILL);
    WaitChild(pid);
    if (pidFd >= 0) close(pidFd);
    result.exitCode = -1;
}

}  // namespace

// The two signal sets count only once the returned flags reach posix_spawnattr_setflags.
short PrepareChildSignals(posix_spawnattr_t* attr) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &defaults);
    return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) return result;

    int pipeFds[2] = {-1, -1};
    const bool capture = options.captureOutput && options.wait;
    // Close-on-exec keeps both ends out of other children; one that inherited the write end would
    // hold off end of file. The copy dup2 puts on standard output does not carry the flag.
    if (capture && pipe2(pipeFds, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else if (options.captureOutput) {
        // Nobody will read the output of a child that is not waited for, so it is discarded.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    auto args = CStrings(argv);
    std::vector<char*> envp;
    if (options.env) envp = CStrings(*options.env);
    char** env = options.env ? envp.data() : environ;

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = PrepareChildSignals(&attr);
    if (options.ownProcessGroup) {
        // Zero makes the child's own pid the group id, which the kill in WaitLimited relies on.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    int rc = options.searchPath ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env)
                                : posix_spawn(&pid, args[0], &actions, &attr, args.data(), env);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held its own write end, reading would never reach end of file.
    if (capture) close(pipeFds[1]);
    if (rc != 0) {
        if (capture) close(pipeFds[0]);
        return result;
    }
    result.started = true;

    if (!options.wait) {
        std::thread([pid] { WaitChild(pid); }).detach();
        return result;
    }
    if (options.timeLimit.count() > 0 || options.shouldStop) {
        WaitLimited(pid, capture ? pipeFds[0] : -1, options, result);
        if (capture) close(pipeFds[0]);
        return result;
    }
    // Read before waiting: a child with more output than the pipe holds blocks in write and would
    // never exit.
    if (capture) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(pipeFds[0], buf, sizeof buf);
            if (n > 0) {
                result.output.append(buf, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        close(pipeFds[0]);
    }
    result.exitCode = WaitChild(pid);
    return result;
}

}  // namespace tavrel
