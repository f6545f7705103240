// Print jobs through the service against the printing service's own client.
//
//   eval "$(TAVREL_FIXTURE_DIR=/tmp/x bash tests/fixtures/cups/up.sh)"
//   build/bench/job_bench [jobs=20] [big-megabytes=50]
//
// 1. N raw jobs sent by one page over wss to the service (connection server,
//    dispatcher, print-job handler, watcher, in this process), timed from the
//    first send until the capture backend holds all N outputs.
// 2. The same N jobs submitted with `lp -o raw`, one process each, timed the
//    same way.
// 3. The same N jobs as one job group (one binary message), timed the same way.
// 4. One raw job of the given size, and one group of ten jobs of the same size
//    in all: this process's peak resident memory above its level before.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchService.h"

using namespace tavrel;
using namespace tavrel::bench;

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 20;
    const int bigMb = argc > 2 ? std::atoi(argv[2]) : 50;
    BenchService bench;
    if (!bench.Ok()) return 2;
    const std::string& root = bench.Root();
    const std::string& capture = bench.Capture();
    const std::string cups = bench.Cups();
    const std::string queue = bench.Queue();
    auto frame = [&](const std::string& data, int i) {
        char id[16];
        std::snprintf(id, sizeof id, "b%07d", i % 10000000);
        return bench.Frame("PCC=1|" + data, id);
    };
    auto sendFrames = [&](const std::vector<std::string>& paths) { bench.Send(paths); };

    const std::string label = std::string(4000, 'L') + "\n";
    std::vector<std::string> framePaths, dataPaths;
    for (int i = 0; i < jobs; ++i) {
        framePaths.push_back(root + "/frame" + std::to_string(i));
        WriteBytes(framePaths.back(), frame(label, i));
        dataPaths.push_back(root + "/data" + std::to_string(i));
        WriteBytes(dataPaths.back(), label);
    }

    // 1. Through the service.
    auto t0 = Clock::now();
    sendFrames(framePaths);
    const bool serviceOk = WaitForCaptured(capture, jobs, 600);
    const double service = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the page hear its last messages
    ClearCaptured(capture);

    // 3. As one job group (before lp, beside the separate messages).
    const std::string groupPath = root + "/group";
    WriteBytes(groupPath,
               bench.GroupFrame(std::vector<std::string>(static_cast<size_t>(jobs), "PCC=1|" + label), "g0000001"));
    t0 = Clock::now();
    sendFrames({groupPath});
    const bool groupOk = WaitForCaptured(capture, jobs, 600);
    const double group = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ClearCaptured(capture);

    // 2. With lp.
    t0 = Clock::now();
    for (const auto& p : dataPaths) Run({"lp", "-h", cups, "-d", queue, "-o", "raw", p});
    const bool lpOk = WaitForCaptured(capture, jobs, 600);
    const double lp = std::chrono::duration<double>(Clock::now() - t0).count();
    ClearCaptured(capture);

    // 3. One big job.
    std::string big(static_cast<size_t>(bigMb) << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 26);
    const std::string bigPath = root + "/bigframe";
    WriteBytes(bigPath, frame(big, 9999999));
    big.clear();
    big.shrink_to_fit();
    ResetPeakMemory();
    const long before = StatusKb("VmRSS:");
    t0 = Clock::now();
    sendFrames({bigPath});
    const bool bigOk = WaitForCaptured(capture, 1, 600);
    const double bigSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long peak = StatusKb("VmHWM:");
    ClearCaptured(capture);

    // 4. A group of the same size in all.
    std::string tenth((static_cast<size_t>(bigMb) << 20) / 10, '\0');
    for (size_t i = 0; i < tenth.size(); ++i) tenth[i] = static_cast<char>('a' + i % 26);
    const std::string bigGroupPath = root + "/biggroup";
    WriteBytes(bigGroupPath, bench.GroupFrame(std::vector<std::string>(10, "PCC=1|" + tenth), "g0000002"));
    tenth.clear();
    tenth.shrink_to_fit();
    ResetPeakMemory();
    const long groupBefore = StatusKb("VmRSS:");
    t0 = Clock::now();
    sendFrames({bigGroupPath});
    const bool bigGroupOk = WaitForCaptured(capture, 10, 600);
    const double bigGroupSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long groupPeak = StatusKb("VmHWM:");

    std::printf("raw jobs: %d x %zu bytes\n", jobs, label.size());
    std::printf("service over wss: %.3f s%s\n", service, serviceOk ? "" : " (NOT ALL PRINTED)");
    std::printf("lp -o raw:        %.3f s%s\n", lp, lpOk ? "" : " (NOT ALL PRINTED)");
    std::printf("one group of them: %.3f s%s\n", group, groupOk ? "" : " (NOT ALL PRINTED)");
    std::printf("ratio service/lp: %.2f, group/separate messages: %.2f, group/lp: %.2f\n", service / lp,
                group / service, group / lp);
    std::printf("%d MB job: %.3f s%s, peak memory %.1f MB above the %.1f MB before it (%.2f x the job)\n", bigMb,
                bigSeconds, bigOk ? "" : " (NOT PRINTED)", (peak - before) / 1024.0, before / 1024.0,
                (peak - before) / 1024.0 / bigMb);
    std::printf("%d MB group (10 jobs): %.3f s%s, peak memory %.1f MB above the %.1f MB before it (%.2f x the group)\n",
                bigMb, bigGroupSeconds, bigGroupOk ? "" : " (NOT PRINTED)", (groupPeak - groupBefore) / 1024.0,
                groupBefore / 1024.0, (groupPeak - groupBefore) / 1024.0 / bigMb);
    return serviceOk && groupOk && lpOk && bigOk && bigGroupOk ? 0 : 1;
}
