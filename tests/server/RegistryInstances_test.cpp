// The instance registry under an injected clock, the textual field reading of
// the registry messages, and the master/worker tick as a table.
#include <gtest/gtest.h>

#include "core/JsonText.h"
#include "server/AppInstances.h"
#include "server/detail/MasterWorker.h"

using namespace tavrel;
using namespace tavrel::server;

namespace {

// Time moves only when a test changes now. Fn returns a function that refers to this object, so
// the clock must stay in place and outlive the manager it is given to; declaring it first ensures
// that.
struct FakeClock {
    uint64_t now = 1'000'000;
    TTickClock Fn() {
        return [this] { return now; };
    }
};

TUserInfo User(const std::string& id, const std::string& name) { return TUserInfo{id, name, ""}; }

}  // namespace

TEST(RegistryInstances, ExpiryKeepsTheExactAgeAndPermanentEntries) {
    FakeClock clock;
    TAppInstanceManager reg(clock.Fn());
    reg.Register(User("0", "root"), 4000, true);
    reg.Register(User("1000", "ann"), 4001, false);
    // Ages from here: ann is 10000 ms old when bob registers, 24000 after the next step and 24001
    // after the one that removes her, while bob is then at 14001.
    clock.now += 10000;
    reg.Register(User("1001", "bob"), 4002, false);

    clock.now += 14000;  // ann exactly 24000 ms old
    reg.RemoveExpired(24000);
    EXPECT_EQ(reg.Count(), 3);
    clock.now += 1;
    reg.RemoveExpired(24000);
    EXPECT_EQ(reg.GetPort("1000"), -1);
    EXPECT_EQ(reg.Count(), 2);

    // A health check keeps an entry alive; the master's own permanent entry
    // answers it but stays permanent.
    EXPECT_TRUE(reg.Touch("1001"));
    EXPECT_TRUE(reg.Touch("0"));
    // A health check for an entry that has expired is refused and does not bring it back, so its
    // worker has to register again.
    EXPECT_FALSE(reg.Touch("1000"));
    clock.now += 24001;
    reg.RemoveExpired(24000);
    ASSERT_EQ(reg.Count(), 1);
    EXPECT_EQ(reg.GetPort("0"), 4000);
    clock.now += 1'000'000;
    reg.RemoveExpired(24000);
    EXPECT_EQ(reg.GetPort("0"), 4000);
}

TEST(RegistryInstances, TheMastersOwnEntryOutlivesEverySameUserRegistration) {
    FakeClock clock;
    TAppInstanceManager reg(clock.Fn());
    reg.Register(User("1000", "ann"), 4000, true);  // the master's own
    // Same user id without the permanent flag: the attempt leaves the name and port of the
    // permanent entry as they were.
    reg.Register(User("1000", "mallory"), 5000, false);
    reg.Touch("1000");
    reg.RemoveByPort(4000);
    clock.now += 1'000'000;
    reg.RemoveExpired(24000);
    ASSERT_EQ(reg.Count(), 1);
    EXPECT_EQ(reg.Items()[0].Info.UserName, "ann");
    EXPECT_EQ(reg.GetPort("1000"), 4000);
    // The master itself may still renew its entry (a new own port).
    reg.Register(User("1000", "ann"), 4100, true);
    EXPECT_EQ(reg.GetPort("1000"), 4100);
}

TEST(RegistryInstances, OneEntryPerUserInOrderAndTheJsonAnswer) {
    FakeClock clock;
    TAppInstanceManager reg(clock.Fn());
    reg.Register(User("S-1-A", "ann"), 4001, false);
    reg.Register(User("0", "root"), 4000, true);
    // User ids are matched without regard to letter case. The new data replaces the old in place,
    // so the entry keeps index 0 and comes first in the JSON.
    reg.Register(User("s-1-a", "ann2"), 4005, false);  // same user id, other letter case
    ASSERT_EQ(reg.Count(), 2);
    EXPECT_EQ(reg.Items()[0].ListenPort, 4005);
    EXPECT_EQ(reg.Items()[0].Info.UserName, "ann2");
    TUserInfo found;
    EXPECT_TRUE(reg.Find("S-1-a", found));
    EXPECT_EQ(found.UserName, "ann2");
    EXPECT_FALSE(reg.Find("7", found));
    EXPECT_EQ(JsonText(reg.ToJSON()),
              "{ \"instances\" : [{ \"user\" : \"ann2\", \"domain\" : \"\", \"port\" : 4005 }, "
              "{ \"user\" : \"root\", \"domain\" : \"\", \"port\" : 4000 }] }");

    reg.Register(User("1002", "cy"), 4005, false);
    reg.RemoveByPort(4005);
    EXPECT_EQ(reg.Count(), 1);
    // Indexes outside 0 to Count() - 1 are ignored. Index 0 is now the permanent root entry, and
    // Delete removes it all the same.
    reg.Delete(5);
    reg.Delete(-1);
    EXPECT_EQ(reg.Count(), 1);
    reg.Delete(0);
    EXPECT_EQ(JsonText(reg.ToJSON()), "{ \"instances\" : [] }");
}

TEST(RegistryMessages, FieldsAreReadTextually) {
    // The exact text matters, because the readers below search it as text and accept no space
    // after a colon. The user name travels as Base64, YW5u for ann, the user id as it is.
    const std::string reg = BuildRegisterMessage(4100, TUserInfo{"1000", "ann", ""});
    EXPECT_EQ(reg, "{\"action\":\"reg_instance\",\"port\":4100,\"user\":\"YW5u\",\"domain\":\"\",\"sid\":\"1000\"}");
    EXPECT_EQ(BuildHealthCheckMessage("1000"), "{\"action\":\"check_health_instance\",\"sid\":\"1000\"}");
    EXPECT_EQ(BuildUnregisterMessage(4100), "{\"action\":\"unreg_instance\",\"port\":4100}");

    struct IntCase {
        const char* text;
        int32_t value;
    };
    // 0 stands for both a missing and an unusable number. Digits are read up to the first other
    // character, so 12ab gives 12, while a sign, a space or a quote in front gives 0. Values above
    // 2147483647 also give 0 instead of wrapping round.
    const IntCase ints[] = {
        {"{\"port\":4100}", 4100},
        {"{\"port\": 5}", 0},
        {"{\"port\":-5}", 0},
        {"{\"port\":\"5\"}", 0},
        {"{\"port\":2147483647}", 2147483647},
        {"{\"port\":2147483648}", 0},
        {"{\"port\":99999999999999999999}", 0},
        {"{\"Port\":5}", 0},
        {"{\"port\":12ab}", 12},
        {"{}", 0},
    };
    for (const auto& c : ints) EXPECT_EQ(ExtractJSONInt(c.text, "port"), c.value) << c.text;

    struct StrCase {
        const char* text;
        const char* value;
    };
    // The value runs to the next quote or to the end of the text. A backslash does not protect a
    // quote, so the third value ends right after it. The key is matched with its opening quote,
    // which keeps xsid from passing for sid.
    const StrCase strs[] = {
        {"{\"sid\":\"1000\"}", "1000"},          {"{\"sid\": \"1000\"}", ""},
        {"{\"sid\":\"10\\\"00\"}", "10\\"},      {"{\"sid\":\"unterminated", "unterminated"},
        {"{\"xsid\":\"1\",\"sid\":\"2\"}", "2"}, {"{\"sid\":1000}", ""},
    };
    for (const auto& c : strs) EXPECT_EQ(ExtractJSONString(c.text, "sid"), c.value) << c.text;
}

namespace {

// Records what a tick did; the outcomes of the operations are scripted.
struct FakeActions : ITickActions {
    bool master = false, registered = false;
    bool becomeMasterWins = false, registerWins = false, healthOk = true;
    std::string calls;

    void Note(const std::string& c) { calls += (calls.empty() ? "" : ",") + c; }
    bool IsMaster() const override { return master; }
    bool IsRegistered() const override { return registered; }
    void TryBecomeMaster() override {
        Note("try");
        if (becomeMasterWins) master = true;
    }
    void SendRegister() override {
        Note("register");
        registered = registerWins;
    }
    bool SendHealthCheck() override {
        Note("health");
        return healthOk;
    }
    void Disconnect() override {
        Note("disconnect");
        registered = false;
    }
    void RemoveExpiredInstances(uint64_t maxAge) override { Note("purge" + std::to_string(maxAge)); }
    void AcceptPendingMasterClient() override { Note("accept"); }
};

// Stamps by their age at now (ms before it); -1 keeps a stamp at 0.
TSatelliteTick TickWithAges(uint64_t now, int64_t masterAge, int64_t registerAge, int64_t healthAge, int64_t purgeAge) {
    // A negative age other than -1 puts the stamp in the future: -5000 at 500000 gives 505000. A
    // stamp of 0 is then 500000 ms old and thus due.
    auto stamp = [&](int64_t age) { return age == -1 ? 0 : static_cast<uint64_t>(now - age); };
    TSatelliteTick tick;
    tick.LastMasterAttempt = stamp(masterAge);
    tick.LastRegisterAttempt = stamp(registerAge);
    tick.LastHealthCheck = stamp(healthAge);
    tick.LastPurge = stamp(purgeAge);
    return tick;
}

}  // namespace

TEST(RegistryTick, WhatOneTickDoes) {
    constexpr uint64_t now = 500'000;
    struct Row {
        const char* name;
        bool master, registered, becomeMasterWins, registerWins, healthOk;
        // Ages of the stamps (ms before now); -1 keeps a stamp at 0.
        int64_t masterAge, registerAge, healthAge, purgeAge;
        const char* calls;
    };
    // A step is due once its age reaches its interval: 3000 ms for the master attempt, 2000 for
    // the registration and for the health check, 8000 for the purge. The rows sit on both sides of
    // each limit. A tick that wins the port or registers ends there: the purge or health check,
    // though due, waits for the next one.
    const Row rows[] = {
        {"first tick of a worker", false, false, false, true, true, -1, -1, -1, -1, "try,register"},
        {"first tick takes the port", false, false, true, false, true, -1, -1, -1, -1, "try"},
        {"master attempt not due", false, false, false, true, true, 2999, 2000, -1, -1, "register"},
        {"register not due", false, false, false, true, true, 3000, 1999, -1, -1, "try"},
        {"health check due", false, true, false, false, true, 100, 100, 2000, -1, "health"},
        {"health check fails", false, true, false, false, false, 100, 100, 2000, -1, "health,disconnect"},
        {"health check not due", false, true, false, false, true, 100, 100, 1999, -1, ""},
        {"master purges when due", true, false, false, false, true, 5, 5, 5, 8000, "purge24000,accept"},
        {"master between purges", true, false, false, false, true, 5, 5, 5, 7999, "accept"},
        {"a stamp ahead of now counts as long ago", false, false, false, false, true, -5000, -5000, 0, 0,
         "try,register"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeActions a;
        a.master = r.master;
        a.registered = r.registered;
        a.becomeMasterWins = r.becomeMasterWins;
        a.registerWins = r.registerWins;
        a.healthOk = r.healthOk;
        TSatelliteTick tick = TickWithAges(now, r.masterAge, r.registerAge, r.healthAge, r.purgeAge);
        tick.Run(now, a);
        EXPECT_EQ(a.calls, r.calls);
        // A step that ran stamps now; the others keep their stamps.
        if (a.calls.find("try") != std::string::npos) {
            EXPECT_EQ(tick.LastMasterAttempt, now);
        }
        // Holds for failed attempts too: the last row registers in vain and its stamp still moves,
        // so a retry waits the full interval.
        if (a.calls.find("register") != std::string::npos) {
            EXPECT_EQ(tick.LastRegisterAttempt, now);
        }
        if (a.calls.find("health") != std::string::npos) {
            EXPECT_EQ(tick.LastHealthCheck, now);
        }
        if (a.calls.find("purge") != std::string::npos) {
            EXPECT_EQ(tick.LastPurge, now);
        }
    }
}

TEST(RegistryTick, AWorkerOverTimeRegistersChecksAndRetries) {
    FakeActions a;
    a.registerWins = true;
    TSatelliteTick tick;
    std::string log;
    // Ticks every 10 ms for a little over six seconds. becomeMasterWins stays false, so the worker
    // keeps trying for the port while registered, at 0, 3000 and 6000.
    for (uint64_t t = 100'000; t <= 106'010; t += 10) {
        if (t == 104'010) a.healthOk = false;  // the master says "removed" once
        if (t == 104'020) a.healthOk = true;
        a.calls.clear();
        tick.Run(t, a);
        if (!a.calls.empty()) log += std::to_string(t - 100'000) + ":" + a.calls + " ";
    }
    // The first health check comes one tick after the registration, as its stamp is still 0, and
    // the later ones follow 2000 ms apart. When it fails at 4010, the last registration is 4010 ms
    // back, so the next tick registers again at once.
    EXPECT_EQ(log,
              "0:try,register 10:health 2010:health 3000:try "
              "4010:health,disconnect 4020:register 6000:try 6010:health ");
}

// The thread sleeps until the next step of its role falls due: a step due
// now gives no sleep, a worker's steps and the master's purge each count
// only on their side.
TEST(RegistryTick, SleepsUntilTheNextStepFallsDue) {
    constexpr uint64_t now = 500'000;
    struct Row {
        const char* name;
        bool master, registered;
        // Ages of the stamps (ms before now); -1 keeps a stamp at 0.
        int64_t masterAge, registerAge, healthAge, purgeAge;
        uint64_t waitMs;
    };
    // The wait is the shortest time left among the steps of the current role. In the second row
    // the master attempt has 3000 - 1000 = 2000 ms left and the registration 2000 - 500 = 1500, so
    // 1500 wins. Once registered, the registration no longer counts; a master looks at the purge
    // alone, 8000 - 5000 = 3000.
    const Row rows[] = {
        {"first tick of a worker", false, false, -1, -1, -1, -1, 0},
        {"registration sooner than the master attempt", false, false, 1000, 500, 0, 0, 1500},
        {"master attempt sooner than the registration", false, false, 2900, 500, 0, 0, 100},
        {"registered: the health check, not the registration", false, true, 100, 1999, 1500, 0, 500},
        {"registered, right after the registration", false, true, 10, 10, -1, 0, 0},
        {"a step due now", false, false, 3000, 100, 0, 0, 0},
        {"master: the purge alone", true, false, 2999, 1999, 1999, 5000, 3000},
        {"master, right after taking the port", true, false, 0, 0, 0, -1, 0},
        {"a stamp ahead of now", false, false, -5000, 10, 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeActions a;
        a.master = r.master;
        a.registered = r.registered;
        const TSatelliteTick tick = TickWithAges(now, r.masterAge, r.registerAge, r.healthAge, r.purgeAge);
        EXPECT_EQ(tick.MsUntilDue(now, a), r.waitMs);
        EXPECT_TRUE(a.calls.empty()) << "asking does nothing";
    }
}

// Waking only when a step falls due keeps the schedule of a tick every
// 10 ms (without its 10 ms of lag) in a handful of wakes.
TEST(RegistryTick, AWorkerThatSleepsUntilDueKeepsItsSchedule) {
    FakeActions a;
    a.registerWins = true;
    TSatelliteTick tick;
    std::string log;
    int wakes = 0;
    // The wait is taken after Run at the same t, and 0 means another tick at once. The cap of 100
    // wakes ends the loop should the wait stay at 0.
    for (uint64_t t = 100'000; t <= 106'010 && wakes < 100; t += tick.MsUntilDue(t, a)) {
        a.healthOk = t != 104'000;  // the master says "removed" once
        a.calls.clear();
        tick.Run(t, a);
        ++wakes;
        if (!a.calls.empty()) log += std::to_string(t - 100'000) + ":" + a.calls + " ";
    }
    // At 4000 the failed check makes a registration due at once, which takes a second tick at the
    // same time. At 6000 the master attempt and the health check fall due together and share one
    // tick.
    EXPECT_EQ(log,
              "0:try,register 0:health 2000:health 3000:try "
              "4000:health,disconnect 4000:register 6000:try,health ");
    EXPECT_EQ(wakes, 7) << "every wake did a step";
}
