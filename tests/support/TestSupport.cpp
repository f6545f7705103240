/*
 * Provides the tests' shared plumbing: folders and environment variables put back by destructors,
 * polling against a deadline, memory figures from /proc, a loopback listener and program starts
 * through an emulator. ProcessEnded waits through WaitUntil, and the memory readers share
 * StatusBytes. The emulator helpers take their words from EmulatorWords, which reads
 * TAVREL_TEST_EMULATOR afresh on each call; when that yields no words, programs, arguments and
 * time limits stay as given.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace tavrel::test {

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, and the
    // name can be copied to path_ only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
    // The old value is copied before the variable changes, because getenv's pointer may not
    // survive setenv. had_ tells a variable that was set but empty from one that was absent.
    if (const char* old = std::getenv(name.c_str())) {
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name.c_str(), value, 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, not as an error; ProcessEnded relies
    // on this.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

::testing::AssertionResult WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    // Quick to see a readiness that comes at once, without spinning on one
    // that takes seconds.
    auto pause = std::chrono::milliseconds(1);
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero, and once more after the last sleep.
    for (;;) {
        if (condition()) return ::testing::AssertionSuccess();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
            return ::testing::AssertionFailure()
                   << "still not so after " << waited.count() << " ms (limit " << limit.count() << " ms)";
        }
        // Pauses grow 1, 2, 4, 8, 16, then 20 ms, and the last is cut to the time left so that it
        // does not overshoot the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

bool ProcessEnded(int pid, std::chrono::milliseconds timeout) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    return static_cast<bool>(WaitUntil(
        [&] {
            const std::string text = ReadFile(stat);
            // "pid (name) S ...": the state follows the last closing parenthesis.
            const size_t paren = text.rfind(')');
            // Empty text means the /proc entry is gone. In "7 (a) Z 1" the parenthesis is at index
            // 4 and the state letter at 6.
            return text.empty() || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
        },
        timeout));
}

namespace {

std::vector<std::string> EmulatorWords() {
    std::vector<std::string> words;
    const char* env = std::getenv("TAVREL_TEST_EMULATOR");
    const std::string text = env ? env : "";
    for (size_t at = 0; at < text.size();) {
        // Without another bar the word runs to the end of the text, and at then passes the end and
        // stops the loop. Empty words are dropped: "a||b" gives a and b.
        size_t bar = std::min(text.find('|', at), text.size());
        if (bar > at) words.push_back(text.substr(at, bar - at));
        at = bar + 1;
    }
    return words;
}

// The ELF machine number of a program file; 0 when it is not ELF.
uint16_t ElfMachine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[20] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return 0;
    if (head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return 0;
    // The low byte comes first: 0x3E 0x00 gives 62.
    return static_cast<uint16_t>(head[18] | (head[19] << 8));  // both ARM and x86 ELF are little-endian
}

}  // namespace

namespace {

// A pid of 0 means this process. The kernel writes kilobytes, so "VmRSS:  2048 kB" gives 2048 *
// 1024 = 2097152; stoull skips the blanks and stops at the unit. A missing file or key gives 0.
size_t StatusBytes(const std::string& key, pid_t pid = 0) {
    std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

}  // namespace

size_t ResidentBytes() { return StatusBytes("VmRSS:"); }

size_t PeakResidentBytes(pid_t pid) { return StatusBytes("VmHWM:", pid); }

// Writing 5 to clear_refs makes the kernel lower VmHWM to the current resident size. A failed
// write goes unreported.
void ResetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int ListenOnLoopbackPort(int backlog, int& port, int flags) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back. port is assigned
    // on success alone, and the caller then owns the descriptor.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(a.sin_port);
    return fd;
}

bool UnderEmulation() { return !EmulatorWords().empty(); }

std::string StartablePath(const std::string& program) {
    const std::vector<std::string> words = EmulatorWords();
    if (words.empty()) return program;
    auto quoted = [](const std::string& word) {
        std::string q = "'";
        // Inside single quotes the shell expands nothing; a quote itself has to close, escape and
        // reopen them: it's becomes 'it'\''s'.
        for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    // exec replaces the shell, so the started pid becomes the emulator's, which is why
    // StartedProcessName answers with the first emulator word.
    std::string script = "#!/bin/sh\nexec";
    for (const std::string& word : words) script += " " + quoted(word);
    script += " " + quoted(program) + " \"$@\"\n";
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tavrel-emulated-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / std::filesystem::path(program).filename();
    {
        // The inner block closes the stream, and so flushes the script, before the path is handed
        // out.
        std::ofstream out(path, std::ios::trunc);
        out << script;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
    return path.string();
}

std::string StartedProcessName(const std::string& program) {
    const std::vector<std::string> words = EmulatorWords();
    // The kernel keeps 15 characters of a program's name.
    return std::filesystem::path(words.empty() ? program : words.front()).filename().string().substr(0, 15);
}

std::chrono::milliseconds EmulationSlack(std::chrono::milliseconds limit) {
    return UnderEmulation() ? limit * 4 : limit;
}

int ServiceStartLimitMs() { return static_cast<int>(EmulationSlack(std::chrono::seconds(20)).count()); }

std::vector<std::string> WithEmulator(const std::vector<std::string>& argv) {
    const std::vector<std::string> words = EmulatorWords();
    if (words.empty()) return argv;
    // Under qemu-user /proc/self/exe names the emulated program.
    const uint16_t own = ElfMachine("/proc/self/exe");
    for (size_t i = 0; i < argv.size(); ++i) {
        if (own != 0 && ElfMachine(argv[i]) == own) {
            std::vector<std::string> full(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(i));
            full.insert(full.end(), words.begin(), words.end());
            full.insert(full.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
            return full;
        }
    }
    return argv;
}

}  // namespace tavrel::test
