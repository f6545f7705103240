// Runs a program to its end and writes its peak resident memory (kB) and
// its time from start to end (seconds) to a file:
//   peak_of RESULT-FILE PROGRAM [ARGUMENT...]
//
// A child's peak on Linux starts from the address space it was spawned
// from: spawned by a bench that holds hundreds of megabytes, a tool of 6 MB
// is reported at the bench's size.  Spawned from this small program, its
// figure is its own.  The time is taken here, so that this program's own
// start is not counted in the tool's.  Exits as the program did.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_of RESULT-FILE PROGRAM [ARGUMENT...]\n");
        return 127;
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 127;
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) return 127;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (FILE* f = std::fopen(argv[1], "w")) {
        std::fprintf(f, "%ld %.6f\n", ru.ru_maxrss, took.count());
        std::fclose(f);
    }
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        std::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
