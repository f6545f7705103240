// Two users' services on one machine: the first to take the well-known port is
// the master, the other registers as a worker, pages learn which instance
// serves their user, and the worker takes over when the master dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/AppTestEnv.h"
#include "core/JsonText.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

using namespace tavrel;
using namespace tavrel::test;
using namespace std::chrono_literals;

namespace {

const std::string kServiceExe = TAVREL_EXE;
const std::vector<std::string> kAsNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// A real WebSocket client asking one of the information paths.
const char* kInfoClient = R"PY(
import asyncio, ssl, sys
import websockets
port, path, tls = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1"
async def main():
    ctx = None
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    uri = "%s://127.0.0.1:%d%s" % ("wss" if tls else "ws", port, path)
    async with websockets.connect(uri, ssl=ctx, origin="https://page.example", open_timeout=5) as ws:
        print(await asyncio.wait_for(ws.recv(), 5))
try:
    asyncio.run(main())
except Exception as e:
    print("FAILED", type(e).__name__, e)
)PY";

struct Service {
    std::unique_ptr<TempDir> home = std::make_unique<TempDir>("tavrel-registry-home");
    bool nobody;
    std::unique_ptr<ChildProcess> process;

    Service(bool asNobody, uint16_t masterPort) : nobody(asNobody) {
        chmod(home->path().c_str(), 0755);
        if (nobody && chown(home->path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
        EXPECT_EQ(0, RunToEnd(Argv({"--Port=" + std::to_string(masterPort)}), Env()).exitCode);
        Restart();
    }
    void Restart() { process = std::make_unique<ChildProcess>(Argv({}), Env()); }
    std::map<std::string, std::optional<std::string>> Env() const {
        auto env = ServiceEnv(home->path());
        env["USER"] = nobody ? "nobody" : "root";
        return env;
    }
    std::vector<std::string> Argv(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = nobody ? kAsNobody : std::vector<std::string>{};
        argv.push_back(kServiceExe);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// The first message of an information path, parsed; null when none came.
Json Ask(const TempDir& scripts, uint16_t port, const std::string& path, bool tls, bool asNobody) {
    const std::string script = scripts / "info_client.py";
    if (!std::filesystem::exists(script)) {
        WriteFile(script, kInfoClient);
        chmod(scripts.path().c_str(), 0755);
        chmod(script.c_str(), 0644);
    }
    std::vector<std::string> argv = asNobody ? kAsNobody : std::vector<std::string>{};
    argv.insert(argv.end(), {"/usr/bin/python3", script, std::to_string(port), path, tls ? "1" : "0"});
    const RunResult r = RunToEnd(argv, {}, 20s);
    const Json answer = Json::parse(r.out, nullptr, false);
    return answer.is_discarded() ? Json() : answer;
}

// Asks until check holds or the limit passes; returns the last answer.
Json AskUntil(const TempDir& scripts, uint16_t port, const std::string& path,
              const std::function<bool(const Json&)>& check, std::chrono::milliseconds limit) {
    Json answer;
    // The caller's assertion on the answer shows what came instead.
    (void)WaitUntil([&] { return check(answer = Ask(scripts, port, path, false, false)); }, limit);
    return answer;
}

size_t InstanceCount(const Json& answer) {
    return answer.is_object() && answer.contains("instances") ? answer["instances"].size() : 0;
}

}  // namespace

TEST(RegistryProcess, TwoUsersMasterAndWorkerAndTakeover) {
    // A port of this test's own, so other tests' services never meet ours.
    const uint16_t masterPort = static_cast<uint16_t>(FreePort());
    TempDir scripts;
    Service root(false, masterPort);
    const Json alone = AskUntil(
        scripts, masterPort, "/getInstances", [](const Json& a) { return InstanceCount(a) == 1; }, EmulationSlack(10s));
    ASSERT_EQ(InstanceCount(alone), 1u) << alone.dump() << root.process->Stderr();

    Service worker(true, masterPort);
    Json both = AskUntil(
        scripts, masterPort, "/getInstances", [](const Json& a) { return InstanceCount(a) == 2; }, EmulationSlack(10s));
    ASSERT_EQ(InstanceCount(both), 2u) << both.dump() << worker.process->Stderr();

    // A worker that quits says so: the master forgets it at once, not after
    // its registration has aged.
    worker.process->Signal(SIGTERM);
    EXPECT_EQ(200, worker.process->Wait(10s).value_or(-1)) << worker.process->Stderr();
    const Json gone = AskUntil(
        scripts, masterPort, "/getInstances", [](const Json& a) { return InstanceCount(a) == 1; }, EmulationSlack(5s));
    EXPECT_EQ(InstanceCount(gone), 1u) << gone.dump();

    worker.Restart();
    both = AskUntil(
        scripts, masterPort, "/getInstances", [](const Json& a) { return InstanceCount(a) == 2; }, EmulationSlack(10s));
    ASSERT_EQ(InstanceCount(both), 2u) << both.dump() << worker.process->Stderr();
    EXPECT_EQ(both["instances"][0]["user"], "root");
    EXPECT_EQ(both["instances"][1]["user"], "nobody");
    EXPECT_EQ(both["instances"][1]["domain"], "");
    const uint16_t rootPort = both["instances"][0]["port"].get<uint16_t>();
    const uint16_t workerPort = both["instances"][1]["port"].get<uint16_t>();
    EXPECT_NE(rootPort, workerPort);

    // Each browser user is sent to the instance of that user.
    EXPECT_EQ(Ask(scripts, masterPort, "/getWorkerInstance", false, true),
              Json({{"user", "nobody"}, {"domain", ""}, {"port", workerPort}}));
    EXPECT_EQ(Ask(scripts, masterPort, "/getWorkerInstance", false, false),
              Json({{"user", "root"}, {"domain", ""}, {"port", rootPort}}));
    // A worker keeps no registry.
    EXPECT_EQ(Ask(scripts, workerPort, "/getInstances", true, true), Json({{"instances", Json::array()}}));

    // The master dies without a word: the worker takes the port within one
    // attempt (every 3 s) and lists itself alone.
    root.process->Signal(SIGKILL);
    root.process->Wait(5s);
    const auto killed = std::chrono::steady_clock::now();
    const Json after = AskUntil(
        scripts, masterPort, "/getInstances", [](const Json& a) { return InstanceCount(a) == 1; }, EmulationSlack(10s));
    const auto took = std::chrono::steady_clock::now() - killed;
    ASSERT_EQ(InstanceCount(after), 1u) << after.dump() << worker.process->Stderr();
    EXPECT_EQ(after["instances"][0], Json({{"user", "nobody"}, {"domain", ""}, {"port", workerPort}}));
    // One attempt period and the asking, with room for a loaded machine;
    // short of a second attempt.
    EXPECT_LT(took, 5500ms);

    worker.process->Signal(SIGTERM);
    EXPECT_EQ(200, worker.process->Wait(10s).value_or(-1)) << worker.process->Stderr();
}
