/*
 * Checks how a print job's status is named, judged final, written as JSON and read from an IPP
 * answer, then how the watcher's thread passes such statuses to callbacks. The thread tests
 * replace the connection and the answers by scripts: a scripted state goes through the watcher's
 * pass into a recorder, on which the test thread waits. The last test sends real jobs to a CUPS
 * server instead. Both threads share the scripts, counters and recorded calls, so these sit behind
 * mutexes or are atomic. A job is scripted before it is subscribed, since an unscripted one gets
 * no status.
 */
#include "printing/PrintJobsWatcher.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "core/JsonText.h"
#include "support/TestSupport.h"

using namespace tavrel;
using namespace std::chrono_literals;

namespace {

// An IPP date for a UTC moment, with the given UTC offset in minutes.
void SetIppDate(ipp_uchar_t d[11], std::time_t utc, int offsetMinutes) {
    // gmtime_r applies no zone of its own, so adding the offset first makes its fields the wall
    // clock at that offset: 10:00 UTC with 150 minutes becomes 12:30.
    std::time_t shifted = utc + offsetMinutes * 60;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    const int year = tm.tm_year + 1900;
    d[0] = static_cast<ipp_uchar_t>(year >> 8);
    d[1] = static_cast<ipp_uchar_t>(year & 0xFF);
    d[2] = static_cast<ipp_uchar_t>(tm.tm_mon + 1);
    d[3] = static_cast<ipp_uchar_t>(tm.tm_mday);
    d[4] = static_cast<ipp_uchar_t>(tm.tm_hour);
    d[5] = static_cast<ipp_uchar_t>(tm.tm_min);
    d[6] = static_cast<ipp_uchar_t>(tm.tm_sec);
    d[7] = 0;
    // The sign stands apart from the amount, hence std::abs below: 150 gives '+', 2, 30 and -300
    // gives '-', 5, 0.
    d[8] = offsetMinutes < 0 ? '-' : '+';
    d[9] = static_cast<ipp_uchar_t>(std::abs(offsetMinutes) / 60);
    d[10] = static_cast<ipp_uchar_t>(std::abs(offsetMinutes) % 60);
}

struct IppDeleter {
    void operator()(ipp_t* p) const { ippDelete(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// An empty Get-Job-Attributes answer.
IppPtr NewJobAnswer() {
    // The request is just the pattern for the answer, which takes over its version, request id,
    // charset and language; it is freed on return.
    IppPtr request(ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES));
    return IppPtr(ippNewResponse(request.get()));
}

}  // namespace

TEST(JobStatus, StateNamesAndFinality) {
    // 12 and 0 lie outside the known states and must not end a job. State 6 counts as final, like
    // 7 to 9.
    struct Case {
        int state;
        const char* name;
        bool final;
    } cases[] = {{3, "pending", false},           {4, "pending-held", false}, {5, "processing", false},
                 {6, "processing-stopped", true}, {7, "canceled", true},      {8, "aborted", true},
                 {9, "completed", true},          {12, "unknown", false},     {0, "unknown", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(JobStateName(c.state), c.name) << c.state;
        EXPECT_EQ(IsFinalJobState(c.state), c.final) << c.state;
    }
}

TEST(JobStatus, ToJsonWritesOnlyKnownFieldsInItsOrder) {
    TPrintJobStatus s;
    s.Id = TNullableLongWord(17);
    s.State = TNullableLongWord(9);
    EXPECT_EQ(JsonText(s.ToJSON()), R"({ "id" : 17, "state" : 9 })");

    s.StateDescription = TNullableString("completed");
    s.Name = TNullableString("not written");
    s.TotalPages = TNullableLongWord(3);
    s.CompletedPages = TNullableLongWord(2);
    s.Priority = TNullableLongWord(50);
    // The total pages were set before the completed ones yet come after them, so the order is that
    // of ToJSON. The name is set but must not appear.
    const Json j = s.ToJSON();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "state", "state-description", "completed-pages", "total-pages",
                                              "priority"}));
}

TEST(JobStatus, DatesFollowTheUserLocaleAlsoWhenItIsC) {
    // tzset makes the C library take up the changed TZ; without it a zone read earlier in the
    // process could stay in force.
    tavrel::test::ScopedEnv tz("TZ", "Europe/Berlin");
    tzset();
    // 2026-01-15 10:00:00 UTC is 11:00 in Berlin.
    const auto moment = std::chrono::system_clock::from_time_t(1768471200);
    for (const char* name : {"C", "POSIX", "C.UTF-8"}) {
        SCOPED_TRACE(name);
        locale_t loc = newlocale(LC_TIME_MASK, name, static_cast<locale_t>(0));
        ASSERT_NE(loc, static_cast<locale_t>(0));
        // The locale's own short date and time, not a form of our choosing.
        EXPECT_EQ(LocalDateTimeText(moment, loc), "01/15/26 11:00:00");
        freelocale(loc);
    }
}

TEST(JobStatus, ParsesAGetJobAttributesAnswer) {
    tavrel::test::ScopedEnv tz("TZ", "Europe/Berlin");
    tzset();
    IppPtr r = NewJobAnswer();
    ippAddInteger(r.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 42);
    ippAddString(r.get(), IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, "invoice.pdf");
    ippAddInteger(r.get(), IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 5);
    ipp_uchar_t date[11];
    // 2026-01-15 10:00:00 UTC, sent as 12:30 at +02:30.
    const std::time_t moment = 1768471200;
    // The offset is part of the moment: a parser that ignored it would be 150 minutes off here and
    // 300 the other way for the next date.
    SetIppDate(date, moment, 150);
    ippAddDate(r.get(), IPP_TAG_JOB, "date-time-at-creation", date);
    SetIppDate(date, moment + 60, -300);
    ippAddDate(r.get(), IPP_TAG_JOB, "date-time-at-completed", date);
    ippAddInteger(r.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-media-sheets", 4);
    ippAddInteger(r.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-media-sheets-completed", 1);
    ippAddString(r.get(), IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr, "IPP://LocalHost/printers/Office");
    ippAddString(r.get(), IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-user-name", nullptr, "anna");

    auto s = TPrintJobsWatcher::ParseJobStatus(r.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Id.GetValue(), 42u);
    EXPECT_EQ(s->Name.GetValue(), "invoice.pdf");
    EXPECT_EQ(s->State.GetValue(), 5u);
    EXPECT_EQ(s->StateDescription.GetValue(), "processing");
    EXPECT_EQ(std::chrono::system_clock::to_time_t(s->DateCreation.GetValue()), moment);
    // No processing date and no priority were added, so both must stay unset instead of getting a
    // zero value.
    EXPECT_FALSE(s->DateProcessing.HasValue());
    EXPECT_EQ(std::chrono::system_clock::to_time_t(s->DateCompleted.GetValue()), moment + 60);
    EXPECT_EQ(s->TotalPages.GetValue(), 4u);
    EXPECT_EQ(s->CompletedPages.GetValue(), 1u);
    EXPECT_EQ(s->PrinterName.GetValue(), "Office");
    EXPECT_EQ(s->UserName.GetValue(), "anna");
    EXPECT_FALSE(s->Priority.HasValue());
    // Berlin is UTC+1 in January: the page sees 11:00 local time.
    EXPECT_NE(s->ToJSON()["date-creation"].get<std::string>().find("11:00:00"), std::string::npos)
        << s->ToJSON()["date-creation"];

    // A detailed status message replaces the state's name.
    ippAddString(r.get(), IPP_TAG_JOB, IPP_TAG_TEXT, "job-detailed-status-messages", nullptr, "Out of paper");
    EXPECT_EQ(TPrintJobsWatcher::ParseJobStatus(r.get())->StateDescription.GetValue(), "Out of paper");
}

TEST(JobStatus, AnswersWithoutAnIntegerJobIdGiveNothing) {
    EXPECT_FALSE(TPrintJobsWatcher::ParseJobStatus(nullptr));
    IppPtr r = NewJobAnswer();
    ippAddInteger(r.get(), IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", 9);
    EXPECT_FALSE(TPrintJobsWatcher::ParseJobStatus(r.get()));
    // The attribute now exists but holds a name, not an integer, and its digits are not converted.
    ippAddString(r.get(), IPP_TAG_JOB, IPP_TAG_NAME, "job-id", nullptr, "7");
    EXPECT_FALSE(TPrintJobsWatcher::ParseJobStatus(r.get()));

    // Without a state: delivered, never final.
    IppPtr bare = NewJobAnswer();
    ippAddInteger(bare.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 7);
    auto s = TPrintJobsWatcher::ParseJobStatus(bare.get());
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->State.HasValue());
    EXPECT_EQ(JsonText(s->ToJSON()), R"({ "id" : 7 })");
}

TEST(JobStatus, RequestAsksForTheJobByItsId) {
    // The caller owns the raw message returned, so it goes straight into a pointer that frees it.
    IppPtr req(TPrintJobsWatcher::BuildJobRequest(31));
    EXPECT_EQ(ippGetOperation(req.get()), IPP_OP_GET_JOB_ATTRIBUTES);
    ipp_attribute_t* a = ippFindAttribute(req.get(), "job-id", IPP_TAG_INTEGER);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ippGetInteger(a, 0), 31);
    a = ippFindAttribute(req.get(), "requested-attributes", IPP_TAG_KEYWORD);
    ASSERT_NE(a, nullptr);
    // Has to change together with the list of attributes the watcher requests.
    EXPECT_EQ(ippGetCount(a), 12);
    EXPECT_STREQ(ippGetString(ippFindAttribute(req.get(), "printer-uri", IPP_TAG_URI), 0, nullptr), "ipp://localhost");
}

namespace {

// The watcher's thread and bookkeeping over scripted answers: each job id
// walks through its list of states, the last one repeating.
class ScriptedWatcher : public TPrintJobsWatcher {
public:
    explicit ScriptedWatcher(std::chrono::milliseconds interval = 20ms) : TPrintJobsWatcher(nullptr, interval) {}
    // The thread calls the overrides below and uses this class's members, so it must end before
    // they go; the base destructor would be too late.
    ~ScriptedWatcher() override { Stop(); }

    // May be called while the thread runs. The list needs at least one state, because the last
    // index is computed as size - 1.
    void Script(int32_t id, std::vector<int> states) {
        std::lock_guard<std::mutex> g(m);
        scripts[id] = std::move(states);
    }
    int Asked(int32_t id) {
        std::lock_guard<std::mutex> g(m);
        return asked[id];
    }
    std::atomic<int> refusedConnects{0};

protected:
    // The value is compared before it is lowered: 3 refuses at 3, 2 and 1 and accepts from 0 on,
    // so the default accepts at once.
    bool Connect() override { return refusedConnects-- <= 0; }
    std::unique_ptr<TPrintJobStatus> GetJobStatus(int32_t id) override {
        std::lock_guard<std::mutex> g(m);
        // Counted before the script is looked up, so questions about unscripted jobs count too.
        int n = asked[id]++;
        auto it = scripts.find(id);
        if (it == scripts.end()) return nullptr;
        auto s = std::make_unique<TPrintJobStatus>();
        s->Id = TNullableLongWord(static_cast<uint32_t>(id));
        const auto& states = it->second;
        // The number of earlier questions is the index, held at the last state: {5, 9} gives 5,
        // then 9, then 9 again.
        s->State = TNullableLongWord(static_cast<uint32_t>(states[std::min<size_t>(n, states.size() - 1)]));
        return s;
    }

private:
    std::mutex m;
    std::map<int32_t, std::vector<int>> scripts;
    std::map<int32_t, int> asked;
};

struct Call {
    uint32_t id;
    uint32_t state;
    bool final;
    // Kept to compare addresses; the state is copied out during the callback, so nothing reads
    // through this pointer later.
    const TPrintJobStatus* status;
};

class Recorder {
public:
    // The returned function refers to this recorder, which has to outlive the watcher's last call.
    // The tag tells callbacks of one job apart.
    TJobStatusCallback Callback(int tag = 0) {
        return [this, tag](uint32_t id, const TPrintJobStatus* s, bool final) {
            std::lock_guard<std::mutex> g(m);
            calls.push_back({id, s->State.HasValue() ? s->State.GetValue() : 0, final, s});
            // Added under the same lock as the call, so equal indexes in both lists belong
            // together.
            tags.push_back(tag);
            cv.notify_all();
        };
    }
    // The predicate is tested before the first wait, so earlier calls count, and again after new
    // ones. It runs with the mutex held and must use the list it is given: Calls() or Tags() would
    // lock the mutex a second time.
    bool WaitFor(std::function<bool(const std::vector<Call>&)> pred, std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] { return pred(calls); });
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
    std::vector<int> Tags() {
        std::lock_guard<std::mutex> g(m);
        return tags;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<Call> calls;
    std::vector<int> tags;
};

size_t CountFinal(const std::vector<Call>& calls, uint32_t id) {
    size_t n = 0;
    for (const auto& c : calls) n += (c.id == id && c.final);
    return n;
}

}  // namespace

TEST(PrintJobsWatcherThread, FinalStatesAreDeliveredOnceAndForgotten) {
    ScriptedWatcher w;
    // With one question per pass, job 1 ends in pass 2 and job 2 in pass 11, which leaves nine
    // passes in which job 1 could wrongly come back.
    w.Script(1, {5, 9});
    w.Script(2, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 6});  // processing-stopped ends it too
    w.Script(3, {12});                               // unknown: not final
    Recorder r;
    w.Subscribe(1, r.Callback());
    w.Subscribe(2, r.Callback());
    w.Subscribe(3, r.Callback());
    w.Start();
    ASSERT_TRUE(r.WaitFor([](auto& c) { return CountFinal(c, 2) == 1; }));
    // Two more passes (job 3 is asked in each), where a final job asked or
    // delivered again would show.
    const int passes = w.Asked(3);
    // When job 2 ends, job 3 was asked at least ten times, so two more take it past 11, as checked
    // below.
    EXPECT_TRUE(tavrel::test::WaitUntil([&] { return w.Asked(3) >= passes + 2; }, 10s)) << "the passes stopped";
    w.Stop();

    auto calls = r.Calls();
    EXPECT_EQ(CountFinal(calls, 1), 1u);
    EXPECT_EQ(CountFinal(calls, 3), 0u);
    // Job 1 was final on the second pass and never asked again, while the
    // jobs after it in that pass were still asked in it.
    EXPECT_EQ(w.Asked(1), 2);
    EXPECT_EQ(w.Asked(2), 11);
    EXPECT_GT(w.Asked(3), 11);
    EXPECT_EQ(w.SubscriptionCount(), 1u);
    // The order of a pass is the order of subscription.
    EXPECT_EQ(calls[0].id, 1u);
    EXPECT_EQ(calls[1].id, 2u);
    EXPECT_EQ(calls[2].id, 3u);
}

// With nothing to watch the thread sleeps instead of making a pass every
// interval; a job subscribed then is asked about at once, not an interval
// later, and a stop ends the sleep.
TEST(PrintJobsWatcherThread, AnIdleWatcherWakesForTheNextJob) {
    // An hour is far beyond the time limits below, so a watcher that slept a whole interval would
    // fail the test.
    ScriptedWatcher w(std::chrono::hours(1));
    w.Script(6, {9});
    w.Script(7, {9});
    Recorder r;
    w.Subscribe(6, r.Callback());
    w.Start();
    // Job 6 ends in the first pass: the watcher has nothing left to watch.
    ASSERT_TRUE(r.WaitFor([](auto& c) { return CountFinal(c, 6) == 1; }));
    // The final callback runs before the job is removed; waiting for the count to reach 0 makes
    // sure that job 7 meets a watcher with nothing to do.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (w.SubscriptionCount() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(w.SubscriptionCount(), 0u);
    w.Subscribe(7, r.Callback());
    EXPECT_TRUE(r.WaitFor([](auto& c) { return CountFinal(c, 7) == 1; }, 10s));
    const auto start = std::chrono::steady_clock::now();
    w.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(PrintJobsWatcherThread, EveryCallbackOfAJobGetsTheSameStatus) {
    ScriptedWatcher w;
    w.Script(5, {9});
    Recorder r;
    auto same = r.Callback(1);
    // One function subscribed twice makes two subscriptions: the tags 1, 2, 1 below show no
    // merging and calls in order of subscription.
    w.Subscribe(5, same);
    w.Subscribe(5, r.Callback(2));
    w.Subscribe(5, same);
    w.Start();
    ASSERT_TRUE(r.WaitFor([](auto& c) { return c.size() >= 3; }));
    // Forgotten after its final call: nothing more can come.
    EXPECT_TRUE(tavrel::test::WaitUntil([&] { return w.SubscriptionCount() == 0; }, 10s)) << "the final job stayed";
    auto calls = r.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(r.Tags(), (std::vector<int>{1, 2, 1}));
    // Equal addresses mean that the callbacks share one status object instead of each getting its
    // own.
    EXPECT_EQ(calls[0].status, calls[1].status);
    EXPECT_EQ(calls[1].status, calls[2].status);
}

TEST(PrintJobsWatcherThread, SurvivesFailingCallbacksAndConnections) {
    ScriptedWatcher w;
    w.refusedConnects = 3;
    w.Script(8, {5});
    std::atomic<int> calls{0};
    // The count goes up before the throw. Three calls need the thread to catch the exception,
    // which would otherwise end the process, and to keep the job subscribed.
    w.Subscribe(8, [&](uint32_t, const TPrintJobStatus*, bool) {
        ++calls;
        throw std::runtime_error("page gone");
    });
    w.Start();
    EXPECT_TRUE(tavrel::test::WaitUntil([&] { return calls >= 3; }, 10s)) << calls << " calls";
}

TEST(PrintJobsWatcherThread, UnsubscribeWaitsForARunningCallback) {
    ScriptedWatcher w;
    w.Script(4, {5});
    std::atomic<bool> inside{false}, finished{false};
    std::atomic<int> callsAfterUnsubscribe{0};
    std::atomic<bool> unsubscribed{false};
    // The sleep keeps the callback running while the test, released by inside, unsubscribes.
    // finished is set last, so it is sure to be true after Unsubscribe only if that waited.
    w.Subscribe(4, [&](uint32_t, const TPrintJobStatus*, bool) {
        if (unsubscribed) ++callsAfterUnsubscribe;
        inside = true;
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    w.Start();
    ASSERT_TRUE(tavrel::test::WaitUntil([&] { return inside.load(); }, 10s)) << "the callback never ran";
    w.Unsubscribe(4);
    unsubscribed = true;
    EXPECT_TRUE(finished.load());

    // A callback may unsubscribe its own job without waiting for itself.
    w.Script(6, {5});
    std::atomic<int> selfCalls{0};
    // State 5 isn't final, so a single call and an empty list can only come from the callback's
    // own Unsubscribe. That runs on the watcher's thread and would never return if it waited for
    // the running callback.
    w.Subscribe(6, [&](uint32_t id, const TPrintJobStatus*, bool) {
        ++selfCalls;
        w.Unsubscribe(static_cast<int32_t>(id));
    });
    ASSERT_TRUE(tavrel::test::WaitUntil([&] { return selfCalls > 0; }, 10s)) << "the callback never ran";
    EXPECT_TRUE(tavrel::test::WaitUntil([&] { return w.SubscriptionCount() == 0; }, 10s)) << "job 6 stayed";
    EXPECT_EQ(selfCalls.load(), 1);
    // The pass that served job 6 came after job 4 was unsubscribed.
    EXPECT_EQ(callsAfterUnsubscribe.load(), 0);
}

namespace {

// Submits a file with lp; the job id, or 0.
int32_t SubmitWithLp(const std::vector<std::string>& extra, const std::string& file) {
    // CUPS_SERVER must be set, since a string can't take a null pointer; the test checks it before
    // the first call.
    std::string cmd = std::string("lp -h ") + std::getenv("CUPS_SERVER");
    for (const auto& e : extra) cmd += " " + e;
    cmd += " " + file + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    // lp answers like "request id is tavrel-w9-12 (1 file(s))". The last dash before " (" is
    // wanted, because queue names may hold dashes; atoi then reads 12 and stops at the blank.
    auto dash = out.rfind('-', out.find(" ("));
    return dash == std::string::npos ? 0 : std::atoi(out.c_str() + dash + 1);
}

}  // namespace

TEST(PrintJobsWatcherCups, ReportsTheServiceStatesUntilFinal) {
    const char* server = std::getenv("CUPS_SERVER");
    if (!server || !std::getenv("TAVREL_CUPS_PPD"))
        GTEST_FAIL() << "CUPS_SERVER is missing: run tests/fixtures/cups/up.sh";
    tavrel::test::TempDir dir;
    tavrel::test::WriteFile(dir / "doc.txt", "watch me\n");
    const std::string held = "tavrel-w" + std::to_string(getpid());
    // -E lets the queue accept jobs and cupsdisable stops it from printing them, so a job sent to
    // it stays pending.
    ASSERT_EQ(std::system(("lpadmin -h " + std::string(server) + " -p " + held + " -E -v file:///dev/null -P " +
                           std::getenv("TAVREL_CUPS_PPD") + " 2>/dev/null && cupsdisable -h " + server + " " + held)
                              .c_str()),
              0);
    // A failed ASSERT returns from the test, so removing the queue is left to a destructor.
    struct Cleanup {
        std::string cmd;
        ~Cleanup() { (void)std::system(cmd.c_str()); }
    } cleanup{"lpadmin -h " + std::string(server) + " -x " + held};

    const int32_t completed = SubmitWithLp({"-d", std::getenv("TAVREL_CUPS_NULL_QUEUE")}, dir / "doc.txt");
    const int32_t aborted = SubmitWithLp({"-d", std::getenv("TAVREL_CUPS_FAIL_QUEUE")}, dir / "doc.txt");
    const int32_t pending = SubmitWithLp({"-d", held}, dir / "doc.txt");
    const int32_t hold = SubmitWithLp({"-d", std::getenv("TAVREL_CUPS_NULL_QUEUE"), "-H", "hold"}, dir / "doc.txt");
    ASSERT_GT(completed, 0);
    ASSERT_GT(aborted, 0);
    ASSERT_GT(pending, 0);
    ASSERT_GT(hold, 0);

    TPrintJobsWatcher w(nullptr, 200ms);
    Recorder r;
    for (int32_t id : {completed, aborted, pending, hold}) w.Subscribe(id, r.Callback());
    w.Start();
    // Later calls overwrite earlier ones; 0 means that no call came for the job.
    auto lastState = [&](int32_t id) {
        uint32_t s = 0;
        for (const auto& c : r.Calls())
            if (c.id == static_cast<uint32_t>(id)) s = c.state;
        return s;
    };
    // A pass reports job by job: the held jobs' calls may follow the final ones.
    auto reported = [](const std::vector<Call>& calls, int32_t id) {
        return std::any_of(calls.begin(), calls.end(),
                           [&](const Call& c) { return c.id == static_cast<uint32_t>(id); });
    };
    ASSERT_TRUE(r.WaitFor(
        [&](auto& c) {
            return CountFinal(c, completed) == 1 && CountFinal(c, aborted) == 1 && reported(c, pending) &&
                   reported(c, hold);
        },
        20000ms));
    EXPECT_EQ(lastState(completed), 9u);
    EXPECT_EQ(lastState(aborted), 8u);
    EXPECT_EQ(lastState(pending), 3u);
    EXPECT_EQ(lastState(hold), 4u);
    // The watcher forgets a job right after its final call.
    EXPECT_TRUE(tavrel::test::WaitUntil([&] { return w.SubscriptionCount() == 2; }, 10s)) << w.SubscriptionCount();

    // Cancelled: 7, final, then forgotten.
    ASSERT_EQ(
        std::system(
            ("cancel -h " + std::string(server) + " " + std::to_string(pending) + " " + std::to_string(hold)).c_str()),
        0);
    ASSERT_TRUE(r.WaitFor([&](auto& c) { return CountFinal(c, pending) == 1 && CountFinal(c, hold) == 1; }, 20000ms));
    EXPECT_EQ(lastState(pending), 7u);
    EXPECT_EQ(lastState(hold), 7u);
    // Nothing is left to watch once both are forgotten: no call can follow.
    EXPECT_TRUE(tavrel::test::WaitUntil([&] { return w.SubscriptionCount() == 0; }, 10s)) << w.SubscriptionCount();
    // One final call each over the whole run, including the jobs that ended before the cancelling.
    for (int32_t id : {completed, aborted, pending, hold}) EXPECT_EQ(CountFinal(r.Calls(), id), 1u) << id;
    // Locals are destroyed in reverse order, the recorder before the watcher, so the thread has to
    // end here first.
    w.Stop();
}
