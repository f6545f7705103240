// Access to the private cupsd of tests/fixtures/cups for printing tests.
#pragma once

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace tavrel::test {

inline std::string CupsEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Fails the test at once when the fixture's variables are missing.
#define TAVREL_REQUIRE_CUPS()                                                                      \
    do {                                                                                           \
        if (::tavrel::test::CupsEnv("CUPS_SERVER").empty() ||                                      \
            ::tavrel::test::CupsEnv("TAVREL_CUPS_CAPTURE_DIR").empty())                            \
            GTEST_FAIL() << "CUPS_SERVER and TAVREL_CUPS_* are not set: run the tests through "    \
                            "scripts/run-tests.sh, or eval the output of tests/fixtures/cups/up.sh"; \
    } while (0)

// The bytes the capture queue's device received for a job; false when they
// did not arrive in time.
inline bool WaitForCapture(int jobId, std::string& data, std::string* options = nullptr, int timeoutMs = 30000) {
    const std::string dir = CupsEnv("TAVREL_CUPS_CAPTURE_DIR");
    const std::string prn = dir + "/job-" + std::to_string(jobId) + ".prn";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (FILE* f = std::fopen(prn.c_str(), "rb")) {
            std::fclose(f);
            data = ReadFile(prn);
            if (options) *options = ReadFile(dir + "/job-" + std::to_string(jobId) + ".options");
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Number of jobs of a queue that are not finished.
inline int ActiveJobCount(const std::string& queue) {
    cups_job_t* jobs = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(n, jobs);
    return n;
}

}  // namespace tavrel::test
