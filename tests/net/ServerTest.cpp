// The TCP server in process, with raw sockets as clients: bad frames end only their own
// connection, many clients are served at once, tasks outlive their client, and start() and
// stop() hold from any thread, stop() closing every connection before it returns.
#include "ffserver/net/Server.h"

#include "ffserver/engine/Engine.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RawClient.h"
#include "tests/support/TempDir.h"
#include "wire/Logon.h"
#include "wire/Messages.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace ffserver::net {

using namespace wire;
namespace {

namespace fs = std::filesystem;

using testing_support::RawClient;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        DemoOptions demo;
        demo.tables = 1;
        demo.rows = 20000;
        writeDemoAlias(dir_.path() / "demo", demo);
        ServerConfig config;
        config.aliases = {{"Demo", dir_.path() / "demo"}};
        engine_ = std::make_unique<Engine>(config, builtInEngineOptions());
        server_ = std::make_unique<Server>(*engine_, UserStore{}, options());
        server_->start();
    }
    void TearDown() override {
        server_.reset();
        engine_.reset();
    }
    ServerOptions options() {
        ServerOptions options;
        options.port = 0;
        options.discovery = false;
        options.log = log_.sink();
        return options;
    }

    testing_support::TempDir dir_{"ffnet-server"};
    testing_support::LogRecorder log_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, MalformedOrUnexpectedFramesEndOnlyThatConnection) {
    RawClient good(server_->port());
    EXPECT_EQ(good.call<HelloAnswer>(Hello{"test"}).result, 0);

    const struct {
        std::vector<std::uint8_t> bytes;
        const char* logged;
    } cases[] = {
        {{0xFF, 0xFF, 0xFF, 0x7F, 1, 4}, "malformed frame: frame too long"},
        {{6, 0, 0, 0, 9, 1, 0, 0, 0, 0}, "malformed frame: unsupported protocol version 9"},
        {frameOf(ListAliases{}), "unexpected ListAliases"},
        {frameOf(StartCheck{1, "Orders"}), "unexpected StartCheck"},
        {frameOf(TaskFigures{1}), "unexpected TaskFigures"},
        {encodeFrame(MessageType::Hello, {1, 2}), "malformed Hello"},
        {frameOf(HelloAnswer{}), "unexpected HelloAnswer"},
    };
    for (const auto& c : cases) {
        RawClient bad(server_->port());
        bad.sendBytes(c.bytes);
        EXPECT_TRUE(bad.closedByServer()) << c.logged;
        EXPECT_TRUE(log_.waitFor(c.logged)) << log_.text();
    }
    // The well-behaved connection is still served.
    const auto aliases = good.call<ListAliasesAnswer>(ListAliases{});
    EXPECT_EQ(aliases.names, (std::vector<std::string>{"Demo"}));
}

TEST_F(ServerTest, ServesManyClientsAtOnce) {
    constexpr int kClients = 24;
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&] {
            RawClient c(server_->port());
            c.call<HelloAnswer>(Hello{"many"});
            for (int k = 0; k < 20; ++k)
                if (c.call<ListAliasesAnswer>(ListAliases{}).names.size() == 1)
                    served++;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(served, kClients * 20);
}

TEST_F(ServerTest, TaskKeepsRunningWhenItsClientGoes) {
    TaskId task = -1;
    {
        RawClient c(server_->port());
        c.call<HelloAnswer>(Hello{"leaver"});
        const auto db = c.call<OpenDatabaseAnswer>(OpenDatabase{"Demo"});
        ASSERT_EQ(db.result, 0);
        const auto started = c.call<StartPackAnswer>(StartPack{db.database, "Orders"});
        ASSERT_EQ(started.result, 0);
        task = started.task;
    }
    RawClient other(server_->port());
    other.call<HelloAnswer>(Hello{"watcher"});
    RebuildStatus status;
    ResultCode result = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do {
        const auto a = other.call<TaskStatusAnswer>(TaskStatus{task, 500});
        result = a.result;
        status = RebuildStatus::decode(a.status.data());
    } while (!status.finished && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(status.finished);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status.percentDone, 100);
}

// start() and stop() from several threads at once: one start binds, one stop ends it all.
TEST_F(ServerTest, StartAndStopAreSafeFromAnyThread) {
    Server server(*engine_, UserStore{}, options());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { server.start(); });
    for (auto& t : threads)
        t.join();
    threads.clear();
    RawClient client(server.port());
    EXPECT_EQ(client.call<HelloAnswer>(Hello{"between"}).result, kOk);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { server.stop(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(log_.count("connection closed (server stopping)"), 1u) << log_.text();
    server.start(); // a stopped server stays stopped
    EXPECT_THROW(RawClient(server.port()), std::runtime_error);
}

// Regression: stop() posted the close and stopped the I/O at once, so the close might never
// run. Now, when it returns, every connection has ended: served ones, one in the middle of
// its logon held back by the throttle (on a clock that never moves), and idle strangers.
TEST_F(ServerTest, StopClosesEveryConnectionBeforeItReturns) {
    testing_support::ManualClock clock;
    UserStore users;
    users.add("alice", "right", minimumOpsLimit(), minimumMemLimit());
    ServerOptions withUsers = options();
    withUsers.clock = &clock;
    Server server(*engine_, users, withUsers);
    server.start();

    auto wrongProof = [](RawClient& c) {
        c.call<HelloAnswer>(Hello{"guesser"});
        const auto challenge = c.call<LogonChallenge>(LogonStart{"alice", {}});
        const auto keys =
            deriveKeys("wrong", challenge.salt, challenge.opsLimit, challenge.memLimit);
        return LogonProof{clientProof(keys, "")};
    };
    RawClient first(server.port());
    ASSERT_EQ(first.call<LogonAnswer>(wrongProof(first)).result, kUnknownUserOrPassword);
    // The next attempt of the address waits for its turn, 250 ms on the clock from now.
    RawClient held(server.port());
    ASSERT_TRUE(held.sendBytes(frameOf(wrongProof(held))));
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 5; ++i)
        idle.push_back(std::make_unique<RawClient>(server.port()));
    // Each has said hello once its answer is back, so each is being served.
    for (auto& c : idle)
        ASSERT_TRUE(c->call<HelloAnswer>(Hello{"idle"}).logonRequired);
    ASSERT_TRUE(clock.waitForWaiters(1)) << "the second logon should wait for its turn";

    server.stop();
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_EQ(clock.waiters(), 0);
    // Each connection logged its end before stop() returned.
    EXPECT_EQ(log_.count("connection closed (server stopping)"), 7u) << log_.text();
    EXPECT_TRUE(held.closedByServer());
    for (auto& c : idle)
        EXPECT_TRUE(c->closedByServer());
}

} // namespace
} // namespace ffserver::net
