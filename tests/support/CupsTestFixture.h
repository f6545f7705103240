// Access to the private cupsd of tests/fixtures/cups for printing tests.
#pragma once

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include <vector>

#include "core/Process.h"
#include "support/TestSupport.h"

namespace tavrel::test {

inline std::string CupsEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Fails the test at once when the fixture's variables are missing.
#define TAVREL_REQUIRE_CUPS()                                                                        \
    do {                                                                                             \
        if (::tavrel::test::CupsEnv("CUPS_SERVER").empty() ||                                        \
            ::tavrel::test::CupsEnv("TAVREL_CUPS_CAPTURE_DIR").empty())                              \
            GTEST_FAIL() << "CUPS_SERVER and TAVREL_CUPS_* are not set: run the tests through "      \
                            "scripts/run-tests.sh, or eval the output of tests/fixtures/cups/up.sh"; \
    } while (0)

// The bytes the capture queue's device received for a job; false when they
// did not arrive in time.
inline bool WaitForCapture(int jobId, std::string& data, std::string* options = nullptr, int timeoutMs = 30000) {
    const std::string dir = CupsEnv("TAVREL_CUPS_CAPTURE_DIR");
    const std::string prn = dir + "/job-" + std::to_string(jobId) + ".prn";
    if (!WaitUntil([&] { return access(prn.c_str(), R_OK) == 0; }, std::chrono::milliseconds(timeoutMs))) return false;
    data = ReadFile(prn);
    if (options) *options = ReadFile(dir + "/job-" + std::to_string(jobId) + ".options");
    return true;
}

// Number of jobs of a queue that are not finished.
inline int ActiveJobCount(const std::string& queue) {
    cups_job_t* jobs = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(n, jobs);
    return n;
}

// A queue of the test's own on the fixture's cupsd (file:///dev/null, the
// fixture's PPD), deleted at the end.  extra: more lpadmin arguments;
// disabled: jobs stay pending and the printer's state is stopped.
class TestQueue {
public:
    explicit TestQueue(const std::string& tag, const std::vector<std::string>& extra = {}, bool disabled = false)
        : name_("tavrel-" + tag + "-" + std::to_string(getpid())) {
        std::vector<std::string> add{"lpadmin", "-h", CupsEnv("CUPS_SERVER"), "-p", name_,
                                     "-E",      "-v", "file:///dev/null",     "-P", CupsEnv("TAVREL_CUPS_PPD")};
        add.insert(add.end(), extra.begin(), extra.end());
        ok_ = Run(add) && (!disabled || Run({"cupsdisable", "-h", CupsEnv("CUPS_SERVER"), name_}));
    }
    ~TestQueue() { Run({"lpadmin", "-h", CupsEnv("CUPS_SERVER"), "-x", name_}); }
    TestQueue(const TestQueue&) = delete;
    TestQueue& operator=(const TestQueue&) = delete;
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    static bool Run(const std::vector<std::string>& argv) {
        ProcessOptions o;
        o.searchPath = true;
        return RunProcess(argv, o).exitCode == 0;
    }

private:
    std::string name_;
    bool ok_ = false;
};

}  // namespace tavrel::test
