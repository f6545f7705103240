/*
 * Checks where the log goes, what its lines look like and how it rotates, using real files.
 * LogCandidates turns HOME, XDG_STATE_HOME, XDG_DATA_HOME and TMPDIR into an ordered list of
 * paths; InitLogger takes the first usable one and writes a warning into the log when it had to
 * pass over an earlier one. With none usable it still gives a logger, aimed at the system log and
 * switched off. TEventLog rotates when a new line finds the file full, and RotateLogFile shifts
 * older files up by one number. Tests that give files to user id 65534 need root.
 */
#include "core/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/Limits.h"
#include "support/TestSupport.h"

using namespace tavrel;
using tavrel::test::ReadFile;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;
using tavrel::test::WriteFile;
namespace fs = std::filesystem;

namespace {

// Splits on newlines and drops them. A last line without a newline still counts, so a half-written
// line shows up in the number of lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Grows the file with truncate, which fills it with zero bytes at almost no disk cost. The zeros
// stay in front of whatever is appended next, so the first line logged afterwards is joined to
// them. The ASSERT leaves this helper only, not the test that called it.
void MakeSized(const std::string& path, off_t size, const std::string& head = "old log\n") {
    WriteFile(path, head);
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// The four variables the candidates come from, all set for one case.
struct LogEnv {
    ScopedEnv home, state, data, tmp;
    LogEnv(const std::string& h, const char* s, const char* d, const std::string& t)
        : home("HOME", h.c_str()), state("XDG_STATE_HOME", s), data("XDG_DATA_HOME", d), tmp("TMPDIR", t.c_str()) {}
};

}  // namespace

TEST(Log, CandidatesFollowTheEnvironment) {
    {
        LogEnv env("/home/u", nullptr, nullptr, "/var/tmp");
        EXPECT_EQ(LogCandidates("app"),
                  (std::vector<std::string>{"/home/u/.local/state/app/app.log", "/home/u/.local/share/app/app.log",
                                            "/home/u/.app/app.log", "/var/tmp/app.log"}));
    }
    {
        LogEnv env("/home/u/", "/s/", "/d", "/t/");
        EXPECT_EQ(LogCandidates("x"),
                  (std::vector<std::string>{"/s/x/x.log", "/d/x/x.log", "/home/u/.x/x.log", "/t/x.log"}));
    }
    {
        ScopedEnv noTmp("TMPDIR", nullptr);
        // An empty value counts as unset, so the path falls back to the one under HOME.
        ScopedEnv emptyState("XDG_STATE_HOME", "");
        ScopedEnv home("HOME", "/h");
        EXPECT_EQ(LogCandidates("a").front(), "/h/.local/state/a/a.log");
        EXPECT_EQ(LogCandidates("a").back(), "/tmp/a.log");
    }
    std::vector<std::string> list;
    AddLogCandidate(list, "/f", "n.log");
    AddLogCandidate(list, "/f/", "n.log");
    EXPECT_EQ(list, (std::vector<std::string>{"/f/n.log", "/f/n.log"}));
}

TEST(Log, ChoosesTheFirstUsableCandidate) {
    // Running as root, a folder is made unusable by putting it under a regular file.
    struct Case {
        const char* name;
        bool stateOk, dataOk, homeOk, tmpOk;
        int chosen;  // index into the candidates; -1 for none
    } cases[] = {
        {"all usable", true, true, true, true, 0},
        {"state blocked", false, true, true, true, 1},
        {"state and data blocked", false, false, true, true, 2},
        {"only the temporary folder", false, false, false, true, 3},
        {"nothing usable", false, false, false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "file", "x");
        const std::string blocked = dir / "file/sub";
        const std::string state = c.stateOk ? dir / "state" : blocked;
        const std::string data = c.dataOk ? dir / "data" : blocked;
        const std::string home = c.homeOk ? dir / "home" : blocked;
        const std::string tmp = c.tmpOk ? dir / "tmp" : blocked;
        // Only the temporary folder is made in advance. The state, data and home folders do not
        // exist yet, so a pass also shows that InitLogger creates the folder it chooses.
        fs::create_directories(dir / "tmp");
        LogEnv env(home, state.c_str(), data.c_str(), tmp);
        const std::vector<std::string> candidates = LogCandidates("app");

        TEventLogPtr logger;
        const std::string chosen = InitLogger(logger, "app");
        ASSERT_TRUE(logger);
        if (c.chosen < 0) {
            EXPECT_EQ(chosen, "");
            EXPECT_EQ(logger->FileName(), "");
            EXPECT_FALSE(logger->Active()) << "the system log stays off until debug";
            continue;
        }
        EXPECT_EQ(chosen, candidates[static_cast<size_t>(c.chosen)]);
        EXPECT_EQ(logger->FileName(), chosen);
        EXPECT_TRUE(logger->Active());
        logger->Error("first error");
        const auto lines = Lines(ReadFile(chosen));
        // A fallback file opens with a warning that names the chosen path, so the error is its
        // second line; the first candidate gets the error alone.
        if (c.chosen == 0) {
            ASSERT_EQ(lines.size(), 1u);
        } else {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_TRUE(lines[0].find(" Warning] Primary log path(s) not writable. Using fallback: " + chosen) !=
                        std::string::npos)
                << lines[0];
        }
        EXPECT_NE(lines.back().find(" Error] first error"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(stat(chosen.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        for (const auto& entry : fs::directory_iterator(fs::path(chosen).parent_path()))
            EXPECT_EQ(entry.path().filename().string().rfind(".wtest_", 0), std::string::npos) << "test file left";
    }
}

TEST(Log, LineFormat) {
    TempDir dir;
    TEventLog log(dir / "a.log");
    log.Error("Main Server - listening");
    log.Warning("w");
    log.Info("i");
    log.Debug("d");
    log.SetActive(false);
    // Lines sent while off are dropped and not kept for later: six calls leave five lines. An
    // empty text still makes a line, ending after the bracket and a space.
    log.Error("not written while off");
    log.SetActive(true);
    log.Error("");
    const auto lines = Lines(ReadFile(dir / "a.log"));
    const char* levels[] = {"Error", "Warning", "Info", "Debug", "Error"};
    const char* texts[] = {"Main Server - listening", "w", "i", "d", ""};
    ASSERT_EQ(lines.size(), 5u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::regex form(std::string(R"( \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )") + levels[i] + R"(\] )" +
                              texts[i]);
        EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
    }
}

TEST(Log, EightThreadsWriteWholeLines) {
    TempDir dir;
    TEventLog log(dir / "t.log");
    // A line takes about 341 bytes, so 16000 lines make roughly 5.46 million, past the limit of
    // 5242880 once and well short of twice. Twice as many lines would rotate again and move the
    // start out of the two files read below.
    constexpr int threads = 8, perThread = 2000;
    const std::string filler(300, 'x');
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                log.Error("T" + std::to_string(t) + "-" + std::to_string(i) + " " + filler);
        });
    for (auto& th : pool) th.join();

    // 16000 lines pass the rotation size once: no line is lost or split by it.
    ASSERT_TRUE(fs::exists(dir / "t.log.1"));
    const auto lines = Lines(ReadFile(dir / "t.log.1") + ReadFile(dir / "t.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    const std::regex form(R"( \[[0-9: .-]{23} Error\] T(\d)-(\d+) x{300})");
    std::set<std::string> seen;
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
        EXPECT_TRUE(seen.insert(m[1].str() + "-" + m[2].str()).second);
    }
}

TEST(Log, RotationAtTheLimitKeepsThreeOlderFiles) {
    // The limit itself counts as full: 5242879 bytes stay, 5242880 rotate.
    struct Case {
        off_t size;
        bool rotated;
    } cases[] = {{5242879, false}, {5242880, true}, {5242881, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        const std::string log = dir / "app.log";
        MakeSized(log, c.size);
        WriteFile(log + ".1", "one");
        // The set has a gap, with no .2. The .3 file is still dropped, although the .1 that moves
        // up ends at .2 and leaves the place of .3 empty.
        WriteFile(log + ".3", "three");
        RotateLogFile(log, LogRotateSize, LogKeepFiles);
        if (!c.rotated) {
            EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(c.size));
            EXPECT_EQ(ReadFile(log + ".1"), "one");
            EXPECT_EQ(ReadFile(log + ".3"), "three");
            EXPECT_FALSE(fs::exists(log + ".2"));
            continue;
        }
        EXPECT_FALSE(fs::exists(log)) << "the log starts anew";
        EXPECT_EQ(fs::file_size(log + ".1"), static_cast<uintmax_t>(c.size));
        EXPECT_EQ(ReadFile(log + ".2"), "one");
        EXPECT_FALSE(fs::exists(log + ".3")) << "the old .3 is gone";
    }
    // A full set shifts by one and drops the oldest.
    TempDir dir;
    const std::string log = dir / "app.log";
    MakeSized(log, LogRotateSize);
    for (int i = 1; i <= 3; ++i) WriteFile(log + "." + std::to_string(i), std::to_string(i));
    RotateLogFile(log, LogRotateSize, LogKeepFiles);
    EXPECT_EQ(ReadFile(log + ".2"), "1");
    EXPECT_EQ(ReadFile(log + ".3"), "2");
    EXPECT_FALSE(fs::exists(log + ".4"));
    RotateLogFile(dir / "missing.log", LogRotateSize, LogKeepFiles);  // nothing to do, no error
}

// A long run rotates too: a page's failing jobs once wrote 9.4 MiB of log
// in seconds, and the log grew without bound until the next start.
TEST(Log, ARunningLogRotatesWhenALineFindsItFull) {
    TempDir dir;
    const std::string log = dir / "app.log";
    // The size is tested before a line is added and not after. Ten bytes below the limit, "first"
    // still goes into the old file, and only "second" finds it full.
    MakeSized(log, LogRotateSize - 10);
    TEventLog logger(log);
    logger.Error("first");  // still fits: the file passes the limit with it
    EXPECT_FALSE(fs::exists(log + ".1"));
    logger.Error("second");
    const uintmax_t full = fs::file_size(log + ".1");
    EXPECT_EQ(full, static_cast<uintmax_t>(LogRotateSize - 10) +
                        TEventLog::FormatLine(TEventLog::Level::Error, "first").size());
    auto lines = Lines(ReadFile(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Error] second"), std::string::npos);

    // The new file fills up in turn and moves the older ones on.
    const std::string mebibyte(1 << 20, 'm');
    // The new file holds the short "second" line plus four of these at just over 4 MiB, so the
    // fifth still goes in; with it the file passes 5 MiB and "third" rotates.
    for (int i = 0; i < 5; ++i) logger.Error(mebibyte);
    logger.Error("third");
    EXPECT_EQ(fs::file_size(log + ".2"), full);
    EXPECT_GE(fs::file_size(log + ".1"), static_cast<uintmax_t>(LogRotateSize));
    lines = Lines(ReadFile(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Error] third"), std::string::npos);
}

TEST(Log, InitLoggerRotatesAFullLogAndContinuesASmallOne) {
    TempDir dir;
    LogEnv env(dir / "home", (dir / "state").c_str(), nullptr, dir.path());
    const std::string log = dir / "state/app/app.log";
    fs::create_directories(dir / "state/app");

    MakeSized(log, LogRotateSize - 1);
    {
        // The block stands for one run of the program: the logger is freed at its end and the next
        // block starts over on what is left on disk. One byte below the limit the file is
        // continued.
        TEventLogPtr logger;
        ASSERT_EQ(InitLogger(logger, "app"), log);
        logger->Error("continued");
    }
    EXPECT_GT(fs::file_size(log), static_cast<uintmax_t>(LogRotateSize - 1));
    EXPECT_FALSE(fs::exists(log + ".1"));

    {
        TEventLogPtr logger;
        ASSERT_EQ(InitLogger(logger, "app"), log);
        logger->Error("fresh");
    }
    EXPECT_TRUE(fs::exists(log + ".1"));
    const auto lines = Lines(ReadFile(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Error] fresh"), std::string::npos);
}

TEST(Log, ForeignOrLinkedLogFilesAreRefused) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    WriteFile(dir / "file", "x");
    const std::string blocked = dir / "file/sub";
    // Three of the four places are blocked, which leaves the temporary folder alone. A refused
    // file there therefore shows as an empty name and not as a fallback elsewhere.
    LogEnv env(blocked, blocked.c_str(), blocked.c_str(), dir / "tmp");
    const std::string log = dir / "tmp/app.log";

    // A link in the shared folder, pointing at a file of ours: never followed.
    WriteFile(dir / "victim", "precious");
    fs::create_symlink(dir / "victim", log);
    TEventLogPtr logger;
    EXPECT_EQ(InitLogger(logger, "app"), "");
    EXPECT_EQ(ReadFile(dir / "victim"), "precious");
    // Opening directly raises, where InitLogger passes over the path. The braces matter: with
    // parentheses the statement would declare a variable called log.
    EXPECT_THROW(TEventLog{log}, ELogError);

    // A big link is not rotated either: the link and its target stay.
    MakeSized(dir / "victim", LogRotateSize);
    EXPECT_THROW(RotateLogFile(log, LogRotateSize, LogKeepFiles), ELogError);
    EXPECT_TRUE(fs::is_symlink(log));
    fs::remove(log);

    // A file put there by another user.
    WriteFile(log, "theirs");
    // Only the file changes hands here while the folder stays the runner's, and the file is
    // refused. In the administrator test further down, folder and file belong to the same other
    // user, and that log is continued.
    ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
    EXPECT_EQ(InitLogger(logger, "app"), "");
    EXPECT_EQ(ReadFile(log), "theirs");
    fs::remove(log);

    // A FIFO in the file's place neither hangs the start nor is used.
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    EXPECT_EQ(InitLogger(logger, "app"), "");
    fs::remove(log);

    // Our own file is taken.
    EXPECT_EQ(InitLogger(logger, "app"), log);
}

TEST(Log, WriteTestIsExclusiveAndLeavesNothing) {
    TempDir dir;
    EXPECT_TRUE(IsDirWritable(dir.path()));
    EXPECT_TRUE(IsDirWritable(dir.path() + "/"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(IsDirWritable(""));
    EXPECT_FALSE(IsDirWritable(dir / "missing"));
    WriteFile(dir / "file", "x");
    EXPECT_FALSE(IsDirWritable(dir / "file"));

    // A link left at the test name is not written through.
    fs::create_directories(dir / "shared");
    // The probe's name is made from the process id, so the link can be put in its place
    // beforehand. The link dangles: an ordinary creating open would make the target through it,
    // while an exclusive one fails because the name is taken.
    const std::string testName = dir / ("shared/.wtest_" + std::to_string(getpid()));
    fs::create_symlink(dir / "target", testName);
    EXPECT_FALSE(IsDirWritable(dir / "shared"));
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(Log, SystemLogTargetIsSwitchedOnOnlyByRequest) {
    // Without a path the target is the system log, which starts switched off, whereas a logger
    // with a file starts active.
    TEventLog log;
    EXPECT_EQ(log.FileName(), "");
    EXPECT_FALSE(log.Active());
    log.Error("dropped while off");
    log.SetActive(true);
    EXPECT_TRUE(log.Active());
    log.Error("to the system log, with a % sign and %s %n that must not be a format");
}

// The expected name is that of the test binary itself, so renaming that program breaks this test.
TEST(Log, ExecutableBaseNameHasNoFolderOrExtension) { EXPECT_EQ(ExecutableBaseName(), "test_core"); }

TEST(Log, ReadOnlyStateFolderFallsBackToTheDataFolder) {
    // Read-only folders stop only other users (we run as root): the choice runs
    // in a child switched to nobody.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    TempDir dir;
    // The child runs as another user and has to get through this folder to reach the ones inside.
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directories(dir / "state/app");  // root's, read-only for nobody
    fs::create_directories(dir / "data");
    ASSERT_EQ(chown((dir / "data").c_str(), 65534, 65534), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since a process that has given up root may no longer change it.
        // The exit codes tell the parent what failed: 3 for the switch of user, 4 for no usable
        // log.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        setenv("HOME", dir.path().c_str(), 1);
        setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        TEventLogPtr logger;
        const std::string chosen = InitLogger(logger, "app");
        if (chosen.empty()) _exit(4);
        logger->Error("child");
        // _exit skips destructors and exit handlers, so the child does not remove the folder the
        // parent still needs or run the test program's own shutdown. It flushes no stream buffers
        // either, so the line must already be in the file when Error returns.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const std::string chosen = dir / "data/app/app.log";
    const auto lines = Lines(ReadFile(chosen));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Warning] Primary log path(s) not writable. Using fallback: " + chosen), std::string::npos)
        << lines[0];
    EXPECT_FALSE(fs::exists(dir / "state/app/app.log"));
}

// The administrator copy started for the desktop user runs with the user's
// HOME: it continues the user's log, and a log it has to start there (a new
// one, or after rotation) stays the user's, so the user's next start can use it.
TEST(Log, AdministratorCopyKeepsToTheUsersOwnLog) {
    if (geteuid() != 0) GTEST_SKIP() << "the administrator copy runs as root";
    // The three sizes take different paths: 10 bytes are appended to, -1 means a file has to be
    // made, and a full file is moved aside and a new one made. In the last two the new file must
    // end up with the folder's owner.
    struct Case {
        const char* name;
        off_t existing;  // -1: no log yet
    } cases[] = {{"continued", 10}, {"started", -1}, {"rotated", LogRotateSize}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogEnv env(dir / "home", (dir / "state").c_str(), (dir / "data").c_str(), dir / "tmp");
        const std::string folder = dir / "state/app";
        const std::string log = folder + "/app.log";
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        if (c.existing >= 0) {
            MakeSized(log, c.existing);
            ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
        }
        TEventLogPtr logger;
        ASSERT_EQ(InitLogger(logger, "app"), log);
        logger->Error("from the administrator copy");
        struct stat st {};
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_NE(ReadFile(log).find("Error] from the administrator copy"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir / "data")) << "no folder of the administrator's in the user's home";
    }
}

// A page chooses how long its ids and texts are; the log keeps a bounded,
// marked head of them, never a broken UTF-8 character or a line break.
TEST(Log, PageTextIsEscapedAndCutToABoundedLength) {
    // The limit counts bytes of the input, and the marker comes on top of it. A two-byte character
    // after limit - 1 bytes would be split, so it goes whole and limit - 1 bytes remain; after
    // limit - 2 bytes it just fits and stays.
    const size_t limit = limits::kMaxLoggedPageText;
    const std::string marker = limits::kLogCutMarker;
    const std::string eAcute = "\xc3\xa9";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\r\nb", "a\\r\\nb"},
        {std::string(limit, 'x'), std::string(limit, 'x')},
        {std::string(limit + 1, 'x'), std::string(limit, 'x') + marker},
        // The cut would fall inside a two-byte character: the whole character goes.
        {std::string(limit - 1, 'x') + eAcute, std::string(limit - 1, 'x') + marker},
        {std::string(limit - 2, 'x') + eAcute + "y", std::string(limit - 2, 'x') + eAcute + marker},
        // Escapes are counted on the page's bytes, not on their escaped form.
        {std::string(limit, '\n') + "tail",
         [&] {
             std::string s;
             for (size_t i = 0; i < limit; ++i) s += "\\n";
             return s + marker;
         }()},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeLogText(c.in), c.out) << c.in.size();
    EXPECT_EQ(EscapeLogText(std::string(1 << 20, 'i')).size(), limit + marker.size());
}
