// Which connections the server takes, and what a stranger may do before logging on: limits
// per address and for strangers, the absolute logon deadline, small frames before logon and
// the logon slow-down shared by all connections of an address. Other loopback addresses
// (127.0.0.2, ...) stand for other peers.
#include "ffserver/engine/Engine.h"
#include "ffserver/net/ConnectionAdmission.h"
#include "ffserver/net/Server.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RawClient.h"
#include "tests/support/TempDir.h"
#include "util/Util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ffserver::net {

using namespace wire;
namespace {

using testing_support::RawClient;

TEST(ConnectionAdmission, LimitsPerAddressAndForStrangersWithRoomForOtherAddresses) {
    ConnectionAdmission books({/*perAddress=*/3, /*strangers=*/4, /*total=*/7});
    std::uint64_t id = 0;
    auto admit = [&](const std::string& address) { return books.admit(++id, address); };

    // One address up to its limit; the next is refused with a reason.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(admit("10.0.0.1").admitted);
    const auto refused = admit("10.0.0.1");
    EXPECT_FALSE(refused.admitted);
    EXPECT_NE(refused.reason.find("3 connections from this address"), std::string::npos);

    // The strangers' pool fills (3 + 1); a newcomer then takes the place of the oldest stranger
    // of the address that holds the most.
    EXPECT_TRUE(admit("10.0.0.2").admitted);
    const auto newcomer = admit("10.0.0.3");
    EXPECT_TRUE(newcomer.admitted);
    EXPECT_EQ(newcomer.evict, 1u);
    EXPECT_EQ(books.strangers(), 4u);
    // An evicted connection cannot log on afterwards.
    EXPECT_FALSE(books.loggedOn(1));
    books.release(1); // its own release later changes nothing
    EXPECT_EQ(books.strangers(), 4u);

    // A stranger makes room only for an address that holds fewer of the pool.
    ASSERT_TRUE(books.loggedOn(2));
    ASSERT_TRUE(books.loggedOn(3));
    EXPECT_EQ(books.strangers(), 2u);        // ids 5 and 6
    EXPECT_TRUE(admit("10.0.0.4").admitted); // 7
    EXPECT_TRUE(admit("10.0.0.5").admitted); // 8: the pool is full again
    const auto same = admit("10.0.0.5");     // 9: holds as many as anyone
    EXPECT_FALSE(same.admitted);
    EXPECT_NE(same.reason.find("4 connections are waiting for their logon"), std::string::npos);
    const auto fresh = admit("10.0.0.6"); // 10: holds none
    EXPECT_TRUE(fresh.admitted);
    EXPECT_EQ(fresh.evict, 5u);

    // Logged-on connections are never evicted, and count against the total.
    for (const std::uint64_t served : {6u, 7u, 8u, 10u})
        ASSERT_TRUE(books.loggedOn(served)) << served;
    EXPECT_EQ(books.strangers(), 0u);
    ASSERT_TRUE(admit("10.0.0.7").admitted); // 11: the seventh
    ASSERT_TRUE(books.loggedOn(11));
    const auto full = admit("10.0.0.8");
    EXPECT_FALSE(full.admitted);
    EXPECT_NE(full.reason.find("7 connections in all"), std::string::npos);
    books.release(2);
    EXPECT_TRUE(admit("10.0.0.8").admitted);
}

// Regression: 64 or 300 addresses reconnecting whenever evicted kept every newcomer out. The
// flooders now evict each other: a newcomer that connected once keeps its place until it
// logs on, and an address still holds no more than its share.
TEST(ConnectionAdmission, ManyAddressesReconnectingWhenEvictedEvictEachOtherNotANewcomer) {
    ConnectionAdmission books;
    std::uint64_t id = 0;
    std::map<std::uint64_t, std::string> flooders;
    std::deque<std::string> waiting;
    for (int i = 0; i < 300; ++i)
        waiting.push_back("127.0." + std::to_string(1 + i / 200) + "." +
                          std::to_string(1 + i % 200));
    std::uint64_t newcomer = 0;
    int evictedNewcomers = 0;
    for (int step = 0; step < 20000; ++step) {
        std::string address = "127.0.0.1";
        if (step % 2000 != 1000 || newcomer != 0) {
            address = waiting.front();
            waiting.pop_front();
        }
        const auto decision = books.admit(++id, address);
        if (decision.evict != 0 && decision.evict == newcomer) {
            ++evictedNewcomers;
            newcomer = 0;
        } else if (decision.evict != 0) {
            waiting.push_back(flooders[decision.evict]);
            flooders.erase(decision.evict);
        }
        if (address == "127.0.0.1") {
            ASSERT_TRUE(decision.admitted);
            newcomer = id;
        } else if (decision.admitted) {
            flooders[id] = address;
        } else {
            waiting.push_back(address);
        }
        // The newcomer logs on a while after it connected.
        if (newcomer != 0 && step % 2000 == 1999) {
            EXPECT_TRUE(books.loggedOn(newcomer));
            books.release(newcomer);
            newcomer = 0;
        }
    }
    EXPECT_EQ(evictedNewcomers, 0);
    EXPECT_LE(books.strangers(), AdmissionLimits{}.strangers);
}

class Admission : public ::testing::Test {
protected:
    void SetUp() override {
        DemoOptions demo;
        demo.tables = 1;
        demo.rows = 200;
        writeDemoAlias(dir_.path() / "demo", demo);
        ServerConfig config;
        config.aliases = {{"Demo", dir_.path() / "demo"}};
        engine_ = std::make_unique<Engine>(config, builtInEngineOptions());
    }
    // Starts the server on the real clock, or on clock_ that the test moves.
    void start(UserStore users, AdmissionLimits limits, bool manualClock = false) {
        ServerOptions options;
        options.port = 0;
        options.discovery = false;
        options.limits = limits;
        options.log = log_.sink();
        if (manualClock)
            options.clock = &clock_;
        server_ = std::make_unique<Server>(*engine_, std::move(users), options);
        server_->start();
    }
    void TearDown() override {
        server_.reset();
        engine_.reset();
    }
    std::string log() const { return log_.text(); }
    bool waitForLog(const std::string& text) const { return log_.waitFor(text); }
    std::uint16_t port() const { return server_->port(); }

    testing_support::TempDir dir_{"ffnet-admission"};
    testing_support::LogRecorder log_;
    testing_support::ManualClock clock_; // outlives the server
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<Server> server_;
};

TEST_F(Admission, IdleStrangersOfOneAddressDoNotKeepAnotherOut) {
    start(UserStore{}, {/*perAddress=*/6, /*strangers=*/6, /*total=*/64});
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 6; ++i)
        idle.push_back(std::make_unique<RawClient>(port(), "127.0.0.1"));
    // Past its limit, the same address is told why and closed.
    RawClient refused(port(), "127.0.0.1");
    EXPECT_EQ(refused.call<HelloAnswer>(Hello{"seventh"}).result, kTooManyConnections);
    EXPECT_TRUE(refused.closedByServer());
    // Another address still gets in, at the cost of the oldest idle stranger.
    RawClient other(port(), "127.0.0.2");
    EXPECT_EQ(other.call<HelloAnswer>(Hello{"other"}).result, kOk);
    EXPECT_EQ(other.call<ListAliasesAnswer>(ListAliases{}).names,
              (std::vector<std::string>{"Demo"}));
    EXPECT_TRUE(idle.front()->closedByServer());
    EXPECT_TRUE(waitForLog("its place went to a peer of another address")) << log();
}

TEST_F(Admission, LogonDeadlineCountsFromTheConnectNotFromTheLastByte) {
    UserStore users;
    users.add("alice", "right", minimumOpsLimit(), minimumMemLimit());
    start(users, {}, /*manualClock=*/true);
    RawClient slow(port(), "127.0.0.3");
    EXPECT_TRUE(slow.call<HelloAnswer>(Hello{"slow"}).logonRequired);
    // A byte of the next frame halfway through the 120 s, and another past them: the
    // connection is closed once the deadline has passed since the connect, although the last
    // byte came only 61 s before.
    const auto frame = frameOf(LogonStart{"alice", {}});
    clock_.advance(std::chrono::seconds(60));
    RawClient later(port(), "127.0.0.3");
    EXPECT_TRUE(later.call<HelloAnswer>(Hello{"later"}).logonRequired);
    ASSERT_TRUE(slow.sendBytes({frame[0]}));
    clock_.advance(std::chrono::seconds(61));
    ASSERT_TRUE(slow.sendBytes({frame[1]}));
    EXPECT_TRUE(slow.closedByServer());
    EXPECT_TRUE(waitForLog("no logon within 120 s of connecting")) << log();
    // The one that connected 60 s later has its logon still.
    EXPECT_EQ(later.call<LogonChallenge>(LogonStart{"alice", {}}).opsLimit, minimumOpsLimit());
}

TEST_F(Admission, LargeFramesBeforeLogonAreRefusedBeforeTheirBody) {
    start(UserStore{}, {});
    const struct {
        std::uint8_t type;
        std::uint32_t length;
        const char* logged;
    } cases[] = {
        {0x01, 1u << 20, "frame too long for Hello here (1048576 bytes"},
        {0x02, 4096, "frame too long for LogonStart here (4096 bytes"},
        {0x0C, 100000, "frame too long for TaskStatus here (100000 bytes"},
    };
    for (const auto& c : cases) {
        RawClient big(port(), "127.0.0.4");
        // Only the header: the server must not wait for (or keep) the announced body.
        big.sendBytes({static_cast<std::uint8_t>(c.length),
                       static_cast<std::uint8_t>(c.length >> 8),
                       static_cast<std::uint8_t>(c.length >> 16),
                       static_cast<std::uint8_t>(c.length >> 24), kProtocolVersion, c.type});
        EXPECT_TRUE(big.closedByServer()) << c.logged;
        EXPECT_TRUE(waitForLog(c.logged)) << log();
    }
    // Once served, a client may send large frames again: read whole and answered (a pattern
    // longer than any name is refused by the answer, not by closing the connection).
    RawClient served(port(), "127.0.0.4");
    ASSERT_EQ(served.call<HelloAnswer>(Hello{"served"}).result, kOk);
    ListTables request{"Demo", std::string(40000, 'x'), false};
    EXPECT_EQ(served.call<ListTablesAnswer>(request).result, kInvalidRequest);
    EXPECT_EQ(served.call<ListTablesAnswer>(ListTables{"Demo", "*", false}).result, kOk);
}

TEST_F(Admission, ConnectionsOfOneAddressTakeTurnsAtFailedLogons) {
    UserStore users;
    users.add("alice", "right", minimumOpsLimit(), minimumMemLimit());
    start(users, {}, /*manualClock=*/true);
    auto wrongLogon = [&](RawClient& c) {
        c.call<HelloAnswer>(Hello{"guesser"});
        const auto challenge = c.call<LogonChallenge>(LogonStart{"alice", {}});
        const auto keys =
            deriveKeys("wrong", challenge.salt, challenge.opsLimit, challenge.memLimit);
        return c.call<LogonAnswer>(LogonProof{clientProof(keys, "")}).result;
    };
    {
        RawClient first(port(), "127.0.0.5");
        ASSERT_EQ(wrongLogon(first), kUnknownUserOrPassword);
    }
    // After one failure each further attempt of the address waits its turn, 250 ms apart:
    // six at once on six connections are answered one for each 250 ms the clock moves.
    constexpr int kParallel = 6;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kParallel; ++i)
        clients.push_back(std::make_unique<RawClient>(port(), "127.0.0.5"));
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    std::mutex answeredMutex;
    std::condition_variable answered;
    for (auto& c : clients)
        threads.emplace_back([&, client = c.get()] {
            const bool wasRefused = wrongLogon(*client) == kUnknownUserOrPassword;
            {
                std::lock_guard lock(answeredMutex);
                if (wasRefused)
                    ++refused;
            }
            answered.notify_all();
        });
    ASSERT_TRUE(clock_.waitForWaiters(kParallel)) << clock_.waiters();
    for (int turn = 1; turn <= kParallel; ++turn) {
        clock_.advance(std::chrono::milliseconds(250));
        std::unique_lock lock(answeredMutex);
        ASSERT_TRUE(
            answered.wait_for(lock, std::chrono::seconds(10), [&] { return refused >= turn; }))
            << "turn " << turn;
        // Exactly one went: the others still wait for theirs.
        EXPECT_EQ(refused, turn);
        EXPECT_EQ(clock_.waiters(), kParallel - turn) << "turn " << turn;
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(refused, kParallel);
}

TEST_F(Admission, NewUsersTakeEffectForTheNextHello) {
    start(UserStore{}, {});
    RawClient before(port());
    EXPECT_FALSE(before.call<HelloAnswer>(Hello{"before"}).logonRequired);
    UserStore users;
    users.add("alice", "right", minimumOpsLimit(), minimumMemLimit());
    server_->replaceUsers(users);
    RawClient after(port());
    EXPECT_TRUE(after.call<HelloAnswer>(Hello{"after"}).logonRequired);
    // The connection served before stays served.
    EXPECT_EQ(before.call<ListAliasesAnswer>(ListAliases{}).result, kOk);
}

// 300 loopback addresses reconnect as fast as they are evicted (or refused); meanwhile a real
// client's logon from another address gets through at least 9 times in 10, each within 5 s.
TEST_F(Admission, LogonsGetThroughAFloodOfManyAddresses) {
    // The key derivation of a real user: a logon takes as long as it does for a person.
    UserStore users;
    users.add("alice", "right", defaultOpsLimit(), defaultMemLimit());
    start(users, {});
    std::atomic<bool> stop{false};
    std::atomic<long> connects{0};
    std::thread flood([&] {
        const int kAddresses = 300;
        std::vector<pollfd> fds(kAddresses, pollfd{-1, POLLIN, 0});
        auto reconnect = [&](int i) {
            if (fds[i].fd >= 0)
                ::close(fds[i].fd);
            fds[i].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr =
                htonl((127u << 24) | ((1u + static_cast<unsigned>(i) / 200) << 8) |
                      (1u + static_cast<unsigned>(i) % 200));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port());
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fds[i].fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
            ::connect(fds[i].fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++connects;
        };
        for (int i = 0; i < kAddresses; ++i)
            reconnect(i);
        char buffer[512];
        while (!stop) {
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            for (int i = 0; i < kAddresses; ++i) {
                if (fds[i].revents == 0)
                    continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                    (fds[i].revents & (POLLHUP | POLLERR)))
                    reconnect(i);
            }
        }
        for (auto& p : fds)
            ::close(p.fd);
    });
    // The flood is under way before the first logon.
    const auto floodDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (connects < 2000 && std::chrono::steady_clock::now() < floodDeadline)
        std::this_thread::yield();
    if (connects < 2000) {
        stop = true;
        flood.join();
        FAIL() << "the flood made only " << connects << " connects in 60 s";
    }

    int within = 0;
    std::string failures;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto begun = std::chrono::steady_clock::now();
        try {
            RawClient c(port(), "127.0.0.1");
            if (!c.call<HelloAnswer>(Hello{"real"}).logonRequired)
                throw std::runtime_error("no logon asked");
            const Nonce nonce{};
            const auto challenge = c.call<LogonChallenge>(LogonStart{"alice", nonce});
            const auto keys =
                deriveKeys("right", challenge.salt, challenge.opsLimit, challenge.memLimit);
            const auto answer = c.call<LogonAnswer>(
                LogonProof{clientProof(keys, authMessage("alice", nonce, challenge.serverNonce))});
            if (answer.result != kOk)
                throw std::runtime_error("logon answered " + std::to_string(answer.result));
            if (c.call<ListAliasesAnswer>(ListAliases{}).result != kOk)
                throw std::runtime_error("not served after the logon");
            if (std::chrono::steady_clock::now() - begun <= std::chrono::seconds(5))
                ++within;
            else
                failures += "slower than 5 s; ";
        } catch (const std::exception& e) {
            failures += std::string(e.what()) + "; ";
        }
    }
    stop = true;
    flood.join();
    std::printf("flood of 300 addresses: %ld connects, %d of 10 logons within 5 s\n",
                connects.load(), within);
    EXPECT_GE(within, 9) << failures;
    // Regression: every connect and close was logged. Now each cause has its budget, and a
    // line that passes says how many like it were left out.
    const std::string lines = log();
    std::size_t connected = 0;
    for (auto at = lines.find(": connected"); at != std::string::npos;
         at = lines.find(": connected", at + 1))
        ++connected;
    EXPECT_LT(connected, static_cast<std::size_t>(connects.load() / 4));
    EXPECT_NE(lines.find("more like it, not logged)"), std::string::npos);
}

} // namespace
} // namespace ffserver::net

namespace ffserver::net {
namespace {

using testing_support::RawClient;

// What a stranger learns of a name at the logon start, in every case of its letters: a name
// of the users file and one that is not there answer alike, with one salt for all cases of a
// name in either, the same work limits and the same refusal of a proof. The time of both
// starts is measured and printed (the answers do the same work; no timed assertion).
TEST_F(Admission, LogonStartTellsNothingOfWhetherANameIsKnownWhateverTheCase) {
    UserStore users;
    users.add("alice", "right", minimumOpsLimit(), minimumMemLimit());
    users.add("bob", "other", minimumOpsLimit(), minimumMemLimit());
    const Salt aliceSalt = users.find("alice")->salt;
    start(users, {});

    struct Seen {
        std::set<std::vector<std::uint8_t>> salts;
        std::set<std::pair<std::uint64_t, std::uint64_t>> limits;
        std::set<std::size_t> frameSizes;
        std::set<ResultCode> proofAnswers;
    };
    int address = 0;
    const auto probe = [&](const std::vector<std::string>& cases) -> Seen {
        Seen seen;
        for (const auto& name : cases) {
            // Each from an address of its own: only the name's failures hold them back.
            RawClient c(port(), "127.0.7." + std::to_string(++address));
            EXPECT_TRUE(c.call<HelloAnswer>(Hello{"probe"}).logonRequired);
            EXPECT_TRUE(c.sendBytes(frameOf(LogonStart{name, {}})));
            const Frame frame = c.readFrame();
            if (frame.type != MessageType::LogonChallenge) {
                ADD_FAILURE() << name << ": no challenge";
                continue;
            }
            const auto challenge = LogonChallenge::decode(frame.body);
            seen.salts.insert({challenge.salt.begin(), challenge.salt.end()});
            seen.limits.insert({challenge.opsLimit, challenge.memLimit});
            seen.frameSizes.insert(frame.body.size());
            const auto keys =
                deriveKeys("guess", challenge.salt, challenge.opsLimit, challenge.memLimit);
            seen.proofAnswers.insert(c.call<LogonAnswer>(LogonProof{clientProof(keys, "")}).result);
        }
        return seen;
    };
    const Seen known = probe({"alice", "ALICE", "aLiCe"});
    const Seen unknown = probe({"mallory", "MALLORY", "mAlLoRy"});
    // One salt for every case of the name, known or not; the known one's is its real salt.
    ASSERT_EQ(known.salts.size(), 1u);
    EXPECT_EQ(*known.salts.begin(), std::vector<std::uint8_t>(aliceSalt.begin(), aliceSalt.end()));
    EXPECT_EQ(unknown.salts.size(), 1u);
    EXPECT_NE(*unknown.salts.begin(), *known.salts.begin());
    EXPECT_EQ(known.limits, unknown.limits);
    EXPECT_EQ(known.frameSizes, unknown.frameSizes);
    EXPECT_EQ(known.proofAnswers, (std::set<ResultCode>{kUnknownUserOrPassword}));
    EXPECT_EQ(unknown.proofAnswers, known.proofAnswers);

    // The time of a logon start for a known and an unknown name, taken in turns so that
    // both meet the same load, each on a connection of its own that is then ended by an
    // unexpected frame, so that it has gone from the server's books before the next one.
    const auto timeStart = [&](const std::string& name) {
        RawClient c(port(), "127.0.0.8");
        c.call<HelloAnswer>(Hello{"timer"});
        const auto before = std::chrono::steady_clock::now();
        c.call<LogonChallenge>(LogonStart{name, {}});
        const double micros =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before)
                .count();
        c.sendBytes(frameOf(Hello{"again"}));
        EXPECT_TRUE(c.closedByServer());
        return micros;
    };
    std::vector<double> knownMicros, unknownMicros;
    for (int i = 0; i < 200; ++i) {
        const bool knownFirst = i % 2 == 0;
        const std::string knownName = i % 4 < 2 ? "ALICE" : "alice";
        const std::string unknownName = i % 4 < 2 ? "MALLORY" : "mallory";
        if (knownFirst)
            knownMicros.push_back(timeStart(knownName));
        unknownMicros.push_back(timeStart(unknownName));
        if (!knownFirst)
            knownMicros.push_back(timeStart(knownName));
    }
    const auto quantile = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    };
    std::printf("logon start over loopback, 200 each: known name median %.1f us, 90%% %.1f us; "
                "unknown name median %.1f us, 90%% %.1f us\n",
                quantile(knownMicros, 0.5), quantile(knownMicros, 0.9),
                quantile(unknownMicros, 0.5), quantile(unknownMicros, 0.9));
}

} // namespace
} // namespace ffserver::net
