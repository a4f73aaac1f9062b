// ffserver serve as a real process under hostile clients: a flood of task starts, hundreds
// of idle connections and of large frames before logon. Throughout, the server stays up,
// keeps its threads bounded and serves a client of another loopback address. The figures
// measured (threads, resident memory) are printed for the record.
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/support/RawClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace ffserver::net {

using namespace wire;
namespace {

namespace fs = std::filesystem;
using testing_support::RawClient;
using testing_support::ServerProcess;

// The most threads the server may have: its pool of task workers, the network thread, the
// strangers' pool and a few served clients, with room to spare.
constexpr int kThreadBound = 64;

// Samples the server's threads and resident memory until stopped; keeps the highest.
class Sampler {
public:
    explicit Sampler(const ServerProcess& server)
        : thread_([this, &server] {
              while (!stop_) {
                  maxThreads_ = std::max(maxThreads_.load(), server.threads());
                  maxKiB_ = std::max(maxKiB_.load(), server.residentKiB());
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~Sampler() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int maxThreads() const { return maxThreads_; }
    long maxKiB() const { return maxKiB_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> maxThreads_{0};
    std::atomic<long> maxKiB_{0};
    std::thread thread_;
};

class Flood : public ::testing::Test {
protected:
    void SetUp() override {
        DemoOptions demo;
        demo.tables = 2;
        demo.rows = 2000;
        writeDemoAlias(dir_.path() / "demo", demo);
        config_ = dir_.path() / "ffserver.conf";
        // No users file: loopback clients are served without logon.
        std::ofstream(config_) << "task-wait-ms = 3000\n"
                               << "alias Demo = demo\n";
    }
    void start() { server_ = std::make_unique<ServerProcess>(config_, dir_.path() / "log"); }

    // A client of another address is served in full: hello, a listing, a database.
    void expectServedFrom(const std::string& address) {
        RawClient other(server_->port(), address);
        ASSERT_EQ(other.call<HelloAnswer>(Hello{"bystander"}).result, kOk);
        EXPECT_EQ(other.call<ListAliasesAnswer>(ListAliases{}).names,
                  (std::vector<std::string>{"Demo"}));
        EXPECT_EQ(other.call<OpenDatabaseAnswer>(OpenDatabase{"Demo"}).result, kOk);
    }

    testing_support::TempDir dir_{"ffnet-flood"};
    fs::path config_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(Flood, TwoThousandTaskStartsFromOneConnection) {
    start();
    Sampler sampler(*server_);
    // The table is held, so every task waits: nothing finishes during the flood.
    RawClient holder(server_->port());
    holder.call<HelloAnswer>(Hello{"holder"});
    const auto heldDb = holder.call<OpenDatabaseAnswer>(OpenDatabase{"Demo"});
    ASSERT_EQ(
        holder.call<OpenTableAnswer>(OpenTable{heldDb.database, "Orders", OpenMode::Exclusive, 0})
            .result,
        kOk);

    RawClient flooder(server_->port());
    flooder.call<HelloAnswer>(Hello{"flooder"});
    const auto db = flooder.call<OpenDatabaseAnswer>(OpenDatabase{"Demo"});
    int accepted = 0, refused = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto a = flooder.call<StartRebuildAnswer>(StartRebuild{db.database, "Orders", 1, ""});
        if (a.result == kOk)
            ++accepted;
        else if (a.result == kTooManyTasks)
            ++refused;
    }
    EXPECT_EQ(accepted + refused, 2000);
    EXPECT_GT(refused, 1900);

    // Another client (another address) still gets its task started and served.
    RawClient other(server_->port(), "127.0.0.2");
    other.call<HelloAnswer>(Hello{"other"});
    const auto otherDb = other.call<OpenDatabaseAnswer>(OpenDatabase{"Demo"});
    const auto started =
        other.call<StartRebuildAnswer>(StartRebuild{otherDb.database, "Invoices", 1, ""});
    ASSERT_EQ(started.result, kOk);
    TaskStatusAnswer status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do
        status = other.call<TaskStatusAnswer>(TaskStatus{started.task, 500});
    while (!RebuildStatus::decode(status.status.data()).finished &&
           std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(RebuildStatus::decode(status.status.data()).finished);
    EXPECT_EQ(status.result, kOk);

    sampler.finish();
    EXPECT_TRUE(server_->alive());
    EXPECT_LE(sampler.maxThreads(), kThreadBound);
    std::printf("task start flood: %d accepted, %d refused; server peak %d threads, %ld KiB "
                "resident\n",
                accepted, refused, sampler.maxThreads(), sampler.maxKiB());
}

TEST_F(Flood, IdleConnectionsAndLargeFramesBeforeLogon) {
    start();
    Sampler sampler(*server_);
    const long startKiB = server_->residentKiB();
    // 600 connections that never say anything: half from one address, half from ten others.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 600; ++i) {
        const std::string from =
            i < 300 ? "127.0.0.1" : "127.0.1." + std::to_string(1 + (i - 300) % 10);
        idle.push_back(std::make_unique<RawClient>(server_->port(), from));
    }
    expectServedFrom("127.0.0.2");

    // 300 connections that announce a 1 MiB hello and start sending it.
    std::vector<std::uint8_t> big(64 * 1024 + 6, 'x');
    const std::uint32_t length = 1u << 20;
    for (int i = 0; i < 4; ++i)
        big[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    big[4] = kProtocolVersion;
    big[5] = 0x01;
    std::vector<std::unique_ptr<RawClient>> large;
    for (int i = 0; i < 300; ++i) {
        large.push_back(
            std::make_unique<RawClient>(server_->port(), "127.0.2." + std::to_string(1 + i % 10)));
        large.back()->sendSome(big);
    }
    expectServedFrom("127.0.0.3");

    sampler.finish();
    EXPECT_TRUE(server_->alive());
    EXPECT_LE(sampler.maxThreads(), kThreadBound);
    // Before the limits, each such frame was held whole: 300 of them took hundreds of MiB.
    EXPECT_LT(sampler.maxKiB() - startKiB, 64 * 1024);
    std::printf("600 idle + 300 large-frame connections: server peak %d threads, %ld KiB "
                "resident (%ld KiB at start)\n",
                sampler.maxThreads(), sampler.maxKiB(), startKiB);
    EXPECT_NE(server_->log().find("refused a connection from"), std::string::npos);
}

TEST_F(Flood, UsersFileIsReadAgainWhenItChangesAndOnSighup) {
    // What a killed pack left is removed at start.
    const auto orders = (dir_.path() / "demo" / "Orders.ffdb").string();
    std::ofstream(orders + ".pack-tmp") << std::string(1 << 20, 'x');
    std::ofstream(orders + ".pack-tmp-journal") << "journal";
    const auto addUser = [&](const std::string& name) {
        const std::string add = std::string(FFSERVER_PROGRAM) + " user add " + name + " --config " +
                                config_.string() + " >/dev/null 2>&1";
        FILE* pipe = ::popen(add.c_str(), "w");
        ASSERT_NE(pipe, nullptr);
        std::fputs("a good password\n", pipe);
        ASSERT_EQ(::pclose(pipe), 0);
    };
    addUser("alice");
    start();
    EXPECT_FALSE(fs::exists(orders + ".pack-tmp"));
    EXPECT_FALSE(fs::exists(orders + ".pack-tmp-journal"));

    RawClient before(server_->port());
    EXPECT_TRUE(before.call<HelloAnswer>(Hello{"before"}).logonRequired);
    addUser("bob");
    // The server notices the change within a second and says so.
    EXPECT_TRUE(server_->waitForLog("users file changed, read again: 2 user(s)")) << server_->log();
    RawClient after(server_->port());
    EXPECT_TRUE(after.call<HelloAnswer>(Hello{"after"}).logonRequired);

    ::kill(server_->pid(), SIGHUP);
    EXPECT_TRUE(server_->waitForLog("asked for by SIGHUP, read again: 2 user(s)"))
        << server_->log();

    // Regression: an emptied or removed users file switched logon off for the next client.
    // The users stay; each change is logged as a warning.
    const auto users = dir_.path() / "users";
    std::stringstream saved;
    saved << std::ifstream(users).rdbuf();
    for (const char* change : {"emptied", "removed"}) {
        const auto warnings = [&] {
            const std::string log = server_->log();
            std::size_t n = 0;
            for (auto at = log.find("holds no users; the users stay"); at != std::string::npos;
                 at = log.find("holds no users; the users stay", at + 1))
                ++n;
            return n;
        };
        const std::size_t before = warnings();
        if (std::string(change) == "emptied")
            std::ofstream(users, std::ios::trunc).flush();
        else
            fs::remove(users);
        const bool warned =
            server_->waitForLog([&](const std::string&) { return warnings() > before; });
        EXPECT_TRUE(warned) << change << "\n" << server_->log();
        RawClient next(server_->port());
        EXPECT_TRUE(next.call<HelloAnswer>(Hello{change}).logonRequired) << change;
        ASSERT_TRUE(next.sendBytes(frameOf(ListTasks{})));
        EXPECT_TRUE(next.closedByServer()) << change;
        std::ofstream(users) << saved.str();
    }
    EXPECT_EQ(server_->stop(), 0);
}

} // namespace
} // namespace ffserver::net
