// The registry protocol on loopback: a master and a worker side in one
// process, raw frames from this process, and frames from another user.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/JsonText.h"
#include "server/RegistryTestSupport.h"
#include "server/detail/MasterWorker.h"
#include "server/detail/RegistryChannel.h"
#include "support/TestSupport.h"

using namespace tavrel;
using namespace tavrel::server;
using namespace tavrel::test;
using namespace std::chrono_literals;

namespace {

::testing::AssertionResult WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return WaitUntil(cond, limit);
}

// One process's master/worker side with a stand-in for the connection
// server: a master-port client whose first byte is 0x02 gets a registry
// channel on a thread of its own.
struct Side {
    std::shared_ptr<ListenerLink> link = std::make_shared<ListenerLink>();
    std::shared_ptr<TMasterWorker> mw;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::thread> channels;
    std::vector<bool> types;

    Side(uint16_t masterPort, int ownPort, TUserInfo user, std::vector<std::string> tables = DefaultTcpTables()) {
        link->MasterPort = masterPort;
        link->OwnPort = ownPort;
        link->InstanceType = [this](bool master) {
            std::lock_guard lk(lock);
            types.push_back(master);
        };
        link->AcceptMasterClient = [this](int fd) {
            std::lock_guard lk(lock);
            channels.emplace_back([this, fd] {
                pollfd p{fd, POLLIN, 0};
                uint8_t first = 0;
                if (poll(&p, 1, 2000) == 1 && recv(fd, &first, 1, 0) == 1 && first == 0x02) {
                    try {
                        ServeRegistryChannel(fd, stop, mw, link);
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << e.what();
                    }
                }
                CloseSocketOrderly(fd);
            });
        };
        mw = std::make_shared<TMasterWorker>(link, std::move(user), MonotonicTickMs, std::move(tables));
    }
    ~Side() { Shut(); }
    void Shut() {
        if (!mw) return;
        mw->Stop();
        stop = true;
        mw.reset();  // closes the master port and the channel
        std::lock_guard lk(lock);
        for (auto& t : channels) t.join();
        channels.clear();
    }
    std::vector<bool> Types() {
        std::lock_guard lk(lock);
        return types;
    }
};

TUserInfo Me() {
    TUserInfo u;
    GetCurrentUserInfo(u);
    return u;
}

// A master under a made-up user, so this process's own user can register.
const TUserInfo kMasterUser{"4242", "mast", ""};

std::string Exchange(int fd, const std::string& message, int limitMs = 700) {
    EXPECT_TRUE(TSocketJSONHelper::SendMessage(fd, message));
    std::string reply;
    if (!TSocketJSONHelper::ReceiveMessage(fd, reply, kHeaderWithStart, limitMs)) return "NOREPLY";
    return reply;
}

std::string Instances(const IMasterWorker& mw) { return JsonText(mw.GetInstancesJSON()); }

}  // namespace

// Between its steps the master/worker thread sleeps, seconds at a time; a
// stop wakes it at once, on either side.
TEST(RegistryElection, AStopWakesTheSleepingThreadAtOnce) {
    const uint16_t masterPort = UnusedLoopbackPort();
    Side master(masterPort, 41001, kMasterUser);
    master.mw->Start();
    ASSERT_TRUE(WaitFor([&] { return master.mw->IsMaster(); }, 1s));
    Side worker(masterPort, 41002, Me());
    worker.mw->Start();
    ASSERT_TRUE(WaitFor([&] { return worker.mw->IsRegistered(); }, 2s));
    for (Side* side : {&worker, &master}) {
        SCOPED_TRACE(side == &master ? "master" : "worker");
        const auto start = std::chrono::steady_clock::now();
        side->mw->Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}

TEST(RegistryElection, WorkerRegistersAndTakesOverWhenTheMasterStops) {
    const uint16_t masterPort = UnusedLoopbackPort();
    auto master = std::make_unique<Side>(masterPort, 41001, kMasterUser);
    master->mw->Start();
    ASSERT_TRUE(WaitFor([&] { return master->mw->IsMaster(); }, 10s));
    // The side reports its type just after it takes the role.
    EXPECT_TRUE(WaitFor([&] { return master->Types() == std::vector<bool>{true}; }, 10s)) << master->Types().size();

    Side worker(masterPort, 41002, Me());
    worker.mw->Start();
    ASSERT_TRUE(WaitFor([&] { return worker.mw->IsRegistered(); }, 10s));
    EXPECT_FALSE(worker.mw->IsMaster());
    EXPECT_EQ(Instances(*master->mw),
              "{ \"instances\" : [{ \"user\" : \"mast\", \"domain\" : \"\", \"port\" : 41001 }, { \"user\" : \"" +
                  Me().UserName + "\", \"domain\" : \"\", \"port\" : 41002 }] }");
    EXPECT_EQ(Instances(*worker.mw), "{ \"instances\" : [] }");

    // Health checks keep the registration fresh.
    const uint64_t firstSeen = master->mw->Instances().at(1).LastSeen;
    ASSERT_TRUE(WaitFor([&] { return master->mw->Instances().at(1).LastSeen > firstSeen; }, 10s));
    EXPECT_TRUE(worker.mw->IsRegistered());

    // A page that the master closed first leaves the master's end of it in
    // TIME_WAIT on the port for a minute.
    const int page = ConnectLoopback(masterPort, 1000);
    ASSERT_EQ(send(page, "GET", 3, MSG_NOSIGNAL), 3);
    EXPECT_EQ(ReadAvailable(page, 2000), "");
    close(page);

    // The master goes; its closed connections linger on the port, yet the
    // worker takes it on its next attempt.
    const auto stopped = std::chrono::steady_clock::now();
    master.reset();
    ASSERT_TRUE(WaitFor([&] { return worker.mw->IsMaster(); }, 10s));
    // One attempt period (3 s) after the stop began, with room for a loaded
    // machine; a port held by TIME_WAIT would stay refused for a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5500ms);
    EXPECT_TRUE(WaitFor([&] { return worker.Types() == std::vector<bool>{true}; }, 10s)) << worker.Types().size();
    EXPECT_EQ(Instances(*worker.mw),
              "{ \"instances\" : [{ \"user\" : \"" + Me().UserName + "\", \"domain\" : \"\", \"port\" : 41002 }] }");
    EXPECT_EQ(worker.mw->Instances().at(0).LastSeen, 0u) << "its own entry is permanent";

    // A second worker cannot take the port from a live master...
    Side late(masterPort, 41003, kMasterUser);
    late.mw->TryBecomeMaster();
    EXPECT_FALSE(late.mw->IsMaster());
    // ...but can once the master's thread has stopped, even while the
    // stopped side lives on (its connections may still be finishing).
    worker.mw->Stop();
    late.mw->TryBecomeMaster();
    EXPECT_TRUE(late.mw->IsMaster());
}

TEST(RegistryElection, UnregisterRemovesTheWorkerAtOnce) {
    const uint16_t masterPort = UnusedLoopbackPort();
    Side master(masterPort, 41011, kMasterUser);
    master.mw->Start();
    ASSERT_TRUE(WaitFor([&] { return master.mw->IsMaster(); }, 10s));
    Side worker(masterPort, 41012, Me());
    worker.mw->Start();
    ASSERT_TRUE(WaitFor([&] { return worker.mw->IsRegistered(); }, 10s));
    ASSERT_EQ(master.mw->Instances().size(), 2u);

    // The listening thread's last words: the channel goes, then a fresh
    // connection carries the unregistration.
    worker.mw->Stop();
    worker.mw->Disconnect();
    EXPECT_FALSE(worker.mw->IsRegistered());
    worker.mw->SendUnregister();
    ASSERT_TRUE(WaitFor([&] { return master.mw->Instances().size() == 1; }, 5s));
    EXPECT_EQ(master.mw->Instances().at(0).ListenPort, 41011);
}

TEST(RegistryElection, AStartThatComesAfterTheStopStartsNothing) {
    // The listening thread starts the master/worker thread once its port
    // listens; a stop may already be past the master/worker side by then.
    // A thread started that late would register again after the
    // unregistration and keep ticking after the stop.
    LoopbackListener master;  // holds the master port: the side stays a worker
    Side worker(master.port, 41015, Me());
    worker.mw->Stop();
    worker.mw->Start();
    const int knock = master.Accept(300);
    EXPECT_LT(knock, 0) << "the worker tried to register after its stop";
    if (knock >= 0) close(knock);
    EXPECT_FALSE(worker.mw->IsRegistered());
}

TEST(RegistryElection, EveryStopWaitsForTheThreadToEnd) {
    // The stop sequence and the listening thread's last words both stop the
    // master/worker thread.  Whichever comes second must not go on to the
    // unregistration while the thread still waits for its registration.
    LoopbackListener master;  // takes the registration and never answers it
    Side worker(master.port, 41016, Me());
    worker.mw->Start();
    const int channel = master.Accept(3000);
    ASSERT_GE(channel, 0);
    std::string message;
    ASSERT_TRUE(TSocketJSONHelper::ReceiveMessage(channel, message, kHeaderWithStart, 2000));
    std::thread first([&] { worker.mw->Stop(); });
    std::this_thread::sleep_for(100ms);  // a head start for the first stop; either order must hold
    worker.mw->Stop();
    // The thread has ended: it gave the registration up and closed its channel.
    pollfd p{channel, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "the second stop returned while the thread still ran";
    char c;
    EXPECT_EQ(recv(channel, &c, 1, MSG_DONTWAIT), 0);
    first.join();
    close(channel);
}

TEST(RegistryProtocol, MessagesFromThisProcessOnOneChannel) {
    const uint16_t masterPort = UnusedLoopbackPort();
    Side master(masterPort, 41021, kMasterUser);
    master.mw->TryBecomeMaster();
    ASSERT_TRUE(master.mw->IsMaster());
    master.mw->Start();
    const std::string me = Me().UserId;
    const int fd = ConnectLoopback(masterPort, 1000);
    ASSERT_GE(fd, 0);

    const std::string missing = "{\"action\":\"reg_instance\",\"status\":\"error\",\"reason\":\"missing_fields\"}";
    struct Step {
        const char* name;
        std::string message, reply;
    };
    const Step steps[] = {
        {"health before registering", BuildHealthCheckMessage(me),
         "{\"action\":\"check_health_instance\",\"status\":\"removed\"}"},
        {"port 0", "{\"action\":\"reg_instance\",\"port\":0,\"user\":\"\",\"domain\":\"\",\"sid\":\"" + me + "\"}",
         missing},
        {"blank before the port",
         "{\"action\":\"reg_instance\",\"port\": 5,\"user\":\"\",\"domain\":\"\",\"sid\":\"" + me + "\"}", missing},
        {"port above 65535",
         "{\"action\":\"reg_instance\",\"port\":65536,\"user\":\"\",\"domain\":\"\",\"sid\":\"" + me + "\"}", missing},
        {"no sid", "{\"action\":\"reg_instance\",\"port\":5000,\"user\":\"\",\"domain\":\"\"}", missing},
        {"unknown action", "{\"action\":\"REG_INSTANCE\",\"port\":5000,\"sid\":\"" + me + "\"}", "NOREPLY"},
        {"not JSON at all", "hello", "NOREPLY"},
        {"someone else's sid", BuildHealthCheckMessage("4242"), "NOREPLY"},
        {"register", BuildRegisterMessage(41022, TUserInfo{me, "some one", ""}),
         "{\"action\":\"reg_instance\",\"status\":\"ok\"}"},
        {"health", BuildHealthCheckMessage(me), "{\"action\":\"check_health_instance\",\"status\":\"ok\"}"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(Exchange(fd, s.message), s.reply);
    }
    ASSERT_EQ(master.mw->Instances().size(), 2u);
    EXPECT_EQ(master.mw->Instances().at(1).Info.UserName, "some one");
    EXPECT_EQ(master.mw->Instances().at(1).ListenPort, 41022);

    // Unregistering the master's own port is someone else's business.
    TSocketJSONHelper::SendMessage(fd, BuildUnregisterMessage(41021));
    TSocketJSONHelper::SendMessage(fd, BuildUnregisterMessage(41022));
    ASSERT_TRUE(WaitFor([&] { return master.mw->Instances().size() == 1; }, 5s));
    EXPECT_EQ(master.mw->Instances().at(0).ListenPort, 41021);

    // The master port answers on ::1 too, and proves the sender there alike.
    const int fd6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(masterPort);
    a6.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
    EXPECT_EQ(Exchange(fd6, BuildRegisterMessage(41023, TUserInfo{me, "six", ""})),
              "{\"action\":\"reg_instance\",\"status\":\"ok\"}");
    EXPECT_EQ(Exchange(fd6, BuildHealthCheckMessage("4242")), "NOREPLY");
    close(fd6);
    ASSERT_EQ(master.mw->Instances().size(), 2u);
    EXPECT_EQ(master.mw->Instances().at(1).ListenPort, 41023);

    // Anything but 0x02 between messages ends the channel.
    ASSERT_EQ(send(fd, "\x03", 1, MSG_NOSIGNAL), 1);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    close(fd);
}

TEST(RegistryProtocol, AnotherUserCannotSpeakForThisOne) {
    const uint16_t masterPort = UnusedLoopbackPort();
    Side master(masterPort, 41031, kMasterUser);
    master.mw->TryBecomeMaster();
    ASSERT_TRUE(master.mw->IsMaster());
    master.mw->RegisterInstance(TUserInfo{"0", "root", ""}, 41032, false);
    master.mw->Start();
    const std::string before = Instances(*master.mw);

    TempDir dir;
    const auto replies = RunRegistryClientAsNobody(dir, masterPort,
                                                   {BuildRegisterMessage(45555, TUserInfo{"0", "root", ""}),
                                                    BuildHealthCheckMessage("0"), BuildHealthCheckMessage("4242"),
                                                    BuildUnregisterMessage(41032) + "\n",
                                                    BuildRegisterMessage(45556, TUserInfo{kNobodyUid, "nobody", ""}),
                                                    BuildHealthCheckMessage(kNobodyUid)});
    // The unregistration gets no reply either way; the line after it belongs to
    // the next message.
    const std::vector<std::string> expected{"NOREPLY",
                                            "NOREPLY",
                                            "NOREPLY",
                                            "NOREPLY",
                                            "{\"action\":\"reg_instance\",\"status\":\"ok\"}",
                                            "{\"action\":\"check_health_instance\",\"status\":\"ok\"}"};
    EXPECT_EQ(replies, expected);

    const auto items = master.mw->Instances();
    ASSERT_EQ(items.size(), 3u) << Instances(*master.mw) << " before: " << before;
    EXPECT_EQ(items[1].Info.UserId, "0");
    EXPECT_EQ(items[1].ListenPort, 41032) << "the forged registration changed nothing";
    EXPECT_EQ(items[2].Info.UserId, kNobodyUid);
    EXPECT_EQ(items[2].Info.UserName, "nobody");
    EXPECT_EQ(items[2].ListenPort, 45556);
}

TEST(RegistryProtocol, AWorkerAnswersButKeepsNoRegistry) {
    Side worker(UnusedLoopbackPort(), 41041, Me());
    auto [client, server] = LoopbackPair();
    const std::string me = Me().UserId;
    auto ask = [&](const std::string& message) {
        const std::string frame = Frame(message);
        EXPECT_EQ(send(client, frame.data() + 1, frame.size() - 1, MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size() - 1));
        HandleRegistryMessage(*worker.mw, server, kHeaderLengthOnly);
        std::string reply;
        return TSocketJSONHelper::ReceiveMessage(client, reply, kHeaderWithStart, 300) ? reply : "NOREPLY";
    };
    EXPECT_EQ(ask(BuildRegisterMessage(5000, TUserInfo{me, "x", ""})),
              "{\"action\":\"reg_instance\",\"status\":\"ok\"}");
    EXPECT_EQ(ask(BuildHealthCheckMessage(me)), "{\"action\":\"check_health_instance\",\"status\":\"removed\"}");
    EXPECT_EQ(Instances(*worker.mw), "{ \"instances\" : [] }");
    close(client);
    close(server);
}

TEST(RegistryProtocol, WorkerInstanceForAPageConnection) {
    const uint16_t masterPort = UnusedLoopbackPort();
    LoopbackListener ownPort;  // stands in for the master's own listening port
    Side master(masterPort, ownPort.port, kMasterUser);
    master.mw->TryBecomeMaster();
    ASSERT_TRUE(master.mw->IsMaster());
    master.mw->RegisterInstance(TUserInfo{kNobodyUid, "nobody", ""}, 41999, false);

    // A browser run by the other user.
    ProcessOptions background;
    background.captureOutput = false;
    background.wait = false;
    ASSERT_TRUE(RunProcess(AsNobody({"/usr/bin/python3", "-c",
                                     "import socket,sys,time\n"
                                     "s=socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                                     "time.sleep(4)\n",
                                     std::to_string(ownPort.port)}),
                           background)
                    .started);
    const int page = ownPort.Accept();
    ASSERT_GE(page, 0);
    TTcpConnection conn;
    ASSERT_TRUE(GetSocketConnection(page, conn));
    const std::string nobodyAnswer = "{ \"user\" : \"nobody\", \"domain\" : \"\", \"port\" : 41999 }";
    EXPECT_EQ(JsonText(master.mw->GetWorkerInstanceJSON(conn)), nobodyAnswer);
    EXPECT_EQ(JsonText(master.mw->GetWorkerInstanceJSON(conn.Peer.Port)), nobodyAnswer);

    // A browser of this process's user, who has no instance: {}.
    auto [mine, minePage] = std::pair<int, int>{ConnectLoopback(ownPort.port, 1000), ownPort.Accept()};
    TTcpConnection mineConn;
    ASSERT_TRUE(GetSocketConnection(minePage, mineConn));
    EXPECT_EQ(JsonText(master.mw->GetWorkerInstanceJSON(mineConn)), "{}");

    // A connection the tables do not know: this process's own port.
    const TTcpConnection unknown{MakeTcpEndpoint("127.0.0.1", 1), MakeTcpEndpoint("127.0.0.1", 2)};
    EXPECT_EQ(JsonText(master.mw->GetWorkerInstanceJSON(unknown)),
              "{ \"user\" : \"\", \"domain\" : \"\", \"port\" : " + std::to_string(ownPort.port) + " }");

    // Tables that cannot be read: the error answer names the page's port.
    TempDir dir;
    Side broken(masterPort, ownPort.port, kMasterUser, {dir.path()});
    EXPECT_EQ(JsonText(broken.mw->GetWorkerInstanceJSON(conn)),
              "{ \"user\" : \"ERROR\", \"domain\" : \"\", \"port\" : " + std::to_string(conn.Peer.Port) + " }");
    close(page);
    close(mine);
    close(minePage);
}
