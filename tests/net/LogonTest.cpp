// The challenge-response logon, the users file and the failure throttle.
#include "wire/Logon.h"

#include "ffserver/net/FailureThrottle.h"
#include "ffserver/net/UserStore.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDir.h"
#include "wire/DiscoveryCodec.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ffserver::net {

using namespace wire;
namespace {

// A users file's place in a fresh directory; the file itself is not made.
struct TempFile {
    testing_support::TempDir dir{"ffnet-users"};
    std::filesystem::path path = dir.path() / "users";
};

TEST(Logon, ProofVerifiesOnlyWithTheRightPasswordAndNonces) {
    UserStore store;
    store.add("alice", "s3cret", minimumOpsLimit(), minimumMemLimit());
    const UserRecord* user = store.find("ALICE");
    ASSERT_NE(user, nullptr);

    Nonce clientNonce{}, serverNonce{};
    randomBytes(clientNonce.data(), clientNonce.size());
    randomBytes(serverNonce.data(), serverNonce.size());
    const std::string message = authMessage("alice", clientNonce, serverNonce);

    const DerivedKeys right = deriveKeys("s3cret", user->salt, user->opsLimit, user->memLimit);
    const Key proof = clientProof(right, message);
    EXPECT_TRUE(verifyClientProof(user->storedKey, message, proof));
    EXPECT_TRUE(keysEqual(serverSignature(user->serverKey, message),
                          serverSignature(right.serverKey, message)));

    const DerivedKeys wrong = deriveKeys("s3creT", user->salt, user->opsLimit, user->memLimit);
    EXPECT_FALSE(verifyClientProof(user->storedKey, message, clientProof(wrong, message)));
    // A proof captured once does not work for another challenge.
    serverNonce[0] ^= 1;
    EXPECT_FALSE(
        verifyClientProof(user->storedKey, authMessage("alice", clientNonce, serverNonce), proof));
    // The stored key itself is no proof.
    DerivedKeys stolen{};
    stolen.clientKey = user->storedKey;
    stolen.storedKey = user->storedKey;
    EXPECT_FALSE(verifyClientProof(user->storedKey, message, clientProof(stolen, message)));
}

TEST(Logon, ClientRefusesExtremeWorkLimits) {
    EXPECT_TRUE(limitsAcceptable(defaultOpsLimit(), defaultMemLimit()));
    EXPECT_FALSE(limitsAcceptable(defaultOpsLimit(), 1ull << 40));
    EXPECT_FALSE(limitsAcceptable(0, defaultMemLimit()));
}

TEST(UserStore, SavesPrivatelyLoadsAndRemoves) {
    TempFile file;
    // A world-readable file where the save puts its temporary copy must not lend its mode.
    const std::string leftover = file.path.string() + ".tmp" + std::to_string(::getpid());
    std::ofstream(leftover) << "old\n";
    ::chmod(leftover.c_str(), 0644);
    UserStore store;
    store.add("alice", "one", minimumOpsLimit(), minimumMemLimit());
    store.add("bob", "two", minimumOpsLimit(), minimumMemLimit());
    store.add("Alice", "three", minimumOpsLimit(), minimumMemLimit()); // replaces alice
    store.save(file.path);

    struct stat info {};
    ASSERT_EQ(::stat(file.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::stringstream text;
    text << std::ifstream(file.path).rdbuf();
    EXPECT_EQ(text.str().find("three"), std::string::npos);

    UserStore loaded = UserStore::load(file.path);
    EXPECT_EQ(loaded.names(), (std::vector<std::string>{"bob", "Alice"}));
    EXPECT_TRUE(loaded.remove("alice"));
    EXPECT_FALSE(loaded.remove("alice"));
    EXPECT_EQ(loaded.names(), (std::vector<std::string>{"bob"}));

    EXPECT_TRUE(UserStore::load(file.path.string() + ".missing").empty());
    EXPECT_THROW(store.add("has space", "x", minimumOpsLimit(), minimumMemLimit()),
                 std::invalid_argument);
    EXPECT_THROW(store.add("a:b", "x", minimumOpsLimit(), minimumMemLimit()),
                 std::invalid_argument);
    EXPECT_THROW(store.add("carol", "", minimumOpsLimit(), minimumMemLimit()),
                 std::invalid_argument);

    std::ofstream(file.path) << "# users\nalice:2:67108864:00:11:22\n";
    try {
        UserStore::load(file.path);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(":2: malformed"), std::string::npos) << e.what();
    }
}

TEST(FailureThrottle, RepeatedFailuresFromOnePeerWaitLongerUntilASuccess) {
    using std::chrono::milliseconds;
    testing_support::ManualClock clock;
    FailureThrottle throttle(milliseconds(100), milliseconds(1000), clock);
    const struct {
        int failures;
        milliseconds delay;
    } delays[] = {{0, milliseconds(0)},    {1, milliseconds(100)}, {2, milliseconds(200)},
                  {3, milliseconds(400)},  {4, milliseconds(800)}, {5, milliseconds(1000)},
                  {50, milliseconds(1000)}};
    for (const auto& d : delays)
        EXPECT_EQ(throttle.delayAfter(d.failures), d.delay) << d.failures;

    // Failures count for the address and for the name; a success clears both.
    const LogonAttempt one{"10.0.0.1", "alice"};
    const auto before = clock.now();
    EXPECT_EQ(throttle.reserve(one), before);
    throttle.recordFailure(one);
    throttle.recordFailure(one);
    EXPECT_EQ(throttle.failuresOfAddress("10.0.0.1"), 2);
    EXPECT_EQ(throttle.failuresOfName("ALICE"), 2) << "names count without regard to case";
    EXPECT_EQ(throttle.reserve({"10.0.0.1", "bob"}), before + milliseconds(200));
    EXPECT_EQ(throttle.reserve({"10.0.0.2", "bob"}), before) << "other peers are not slowed";
    throttle.recordSuccess(one);
    EXPECT_EQ(throttle.failuresOfAddress("10.0.0.1"), 0);
    EXPECT_EQ(throttle.failuresOfName("alice"), 0);

    // A peer quiet for 15 minutes is forgotten when another fails.
    throttle.recordFailure({"10.0.0.3", "carol"});
    clock.advance(std::chrono::minutes(15) + milliseconds(1));
    throttle.recordFailure({"10.0.0.4", "dave"});
    EXPECT_EQ(throttle.failuresOfAddress("10.0.0.3"), 0);
    EXPECT_EQ(throttle.failuresOfName("carol"), 0);
    EXPECT_EQ(throttle.failuresOfAddress("10.0.0.4"), 1);
}

TEST(DiscoveryCodec, AnswersRoundTripAndJunkIsRefused) {
    const auto query = encodeDiscoveryQuery();
    EXPECT_TRUE(decodeDiscoveryQuery(query.data(), query.size()));
    EXPECT_FALSE(decodeDiscoveryQuery(query.data(), query.size() - 1));

    const auto bytes = encodeDiscoveryAnswer({24120, std::string(300, 'n')});
    DiscoveryAnswer answer;
    ASSERT_TRUE(decodeDiscoveryAnswer(bytes.data(), bytes.size(), answer));
    EXPECT_EQ(answer.port, 24120);
    EXPECT_EQ(answer.serverName.size(), 255u);
    EXPECT_FALSE(decodeDiscoveryAnswer(bytes.data(), bytes.size() - 1, answer));
    const auto noPort = encodeDiscoveryAnswer({0, "x"});
    EXPECT_FALSE(decodeDiscoveryAnswer(noPort.data(), noPort.size(), answer));
}

} // namespace
} // namespace ffserver::net

namespace ffserver::net {
namespace {

// Parallel attempts of one address are booked one delay apart, so that more connections
// give no more guesses; a peer without failures is never held back.
TEST(FailureThrottle, AttemptsOfOneAddressTakeTurns) {
    using std::chrono::milliseconds;
    testing_support::ManualClock clock;
    FailureThrottle throttle(milliseconds(100), milliseconds(1000), clock);
    const auto now = clock.now();
    // Each guess names another user, so only the address holds them back.
    int guess = 0;
    const auto next = [&guess] { return LogonAttempt{"10.0.0.1", "u" + std::to_string(++guess)}; };
    EXPECT_EQ(throttle.reserve(next()), now);
    throttle.recordFailure(next());
    // Each turn is the delay after the one before, however many are booked at once.
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(throttle.reserve(next()), now + milliseconds(100) * i) << i;
    // A turn past the caller's deadline is not booked: the next caller gets the same turn.
    const auto late = throttle.reserve(next(), now);
    EXPECT_EQ(late, now + milliseconds(600));
    EXPECT_EQ(throttle.reserve(next(), now), late);
    EXPECT_EQ(throttle.reserve({"10.0.0.2", "x"}), now);
    // Once its turns have passed, the address is checked at once again.
    clock.advance(milliseconds(700));
    EXPECT_EQ(throttle.reserve(next()), clock.now());
}

// What an attacker with many addresses gets: guesses at one name from any number of
// addresses take turns as one address's do; the addresses of one IPv6 /64 are one peer; and
// fresh addresses guessing fresh names together stay under the server-wide ceiling.
TEST(FailureThrottle, ManyAddressesAndOneSubnetGetNoMoreGuesses) {
    using std::chrono::milliseconds;
    testing_support::ManualClock clock;
    FailureThrottle throttle(milliseconds(100), milliseconds(1000), clock, {1000, 1000});
    const auto start = clock.now();

    // 200 addresses, one guess each at alice: the name's failures slow them all.
    for (int i = 0; i < 200; ++i) {
        const LogonAttempt attempt{"10.1." + std::to_string(i / 250) + "." + std::to_string(i),
                                   i % 2 ? "alice" : "ALICE"};
        const auto turn = throttle.reserve(attempt);
        clock.advance(turn - clock.now());
        throttle.recordFailure(attempt);
    }
    EXPECT_EQ(throttle.failuresOfName("Alice"), 200);
    // Without the name's throttle these would have taken no time; with it, from the fifth
    // on each waited the cap (1 s) for its turn.
    EXPECT_GE(clock.now() - start, std::chrono::seconds(190));

    // One /64: every address in it counts as the same peer, whatever name it tries.
    const struct {
        const char* address;
        const char* group;
    } groups[] = {{"2001:db8:1:2::1", "2001:db8:1:2::/64"},
                  {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
                  {"::ffff:10.9.8.7", "10.9.8.7"},
                  {"10.9.8.7", "10.9.8.7"},
                  {"not an address", "not an address"}};
    for (const auto& g : groups)
        EXPECT_EQ(FailureThrottle::addressGroup(g.address), g.group) << g.address;
    for (int i = 0; i < 4; ++i)
        throttle.recordFailure(
            {"2001:db8:1:2::" + std::to_string(i + 10), "n" + std::to_string(i)});
    EXPECT_EQ(throttle.failuresOfAddress("2001:db8:1:2:abcd::99"), 4);
    EXPECT_EQ(throttle.reserve({"2001:db8:1:2:abcd::99", "fresh"}),
              clock.now() + throttle.delayAfter(4));
    EXPECT_EQ(throttle.reserve({"2001:db8:1:3::1", "fresh2"}), clock.now()) << "another /64";
}

TEST(FailureThrottle, TheServerWideCeilingHoldsForFreshAddressesAndNames) {
    using std::chrono::milliseconds;
    testing_support::ManualClock clock;
    // At most 5 at once, then 10 a second.
    FailureThrottle throttle(milliseconds(100), milliseconds(1000), clock, {10, 5});
    const auto start = clock.now();
    std::vector<FailureThrottle::TimePoint> turns;
    for (int i = 0; i < 25; ++i) {
        const LogonAttempt attempt{"10.2.0." + std::to_string(i), "name" + std::to_string(i)};
        turns.push_back(throttle.reserve(attempt));
        throttle.recordFailure(attempt);
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(turns[i], start) << i;
    for (int i = 5; i < 25; ++i)
        EXPECT_EQ(turns[i], start + milliseconds(100) * (i - 4)) << i;
    // A success gives its place back: a logon that works does not hold the next one back.
    clock.advance(turns.back() - start + milliseconds(100) * 5);
    const auto now = clock.now();
    for (int i = 0; i < 20; ++i) {
        const LogonAttempt fine{"10.3.0.1", "alice"};
        EXPECT_EQ(throttle.reserve(fine), now) << i;
        throttle.recordSuccess(fine);
    }
    // A turn past the deadline takes no place.
    for (int i = 0; i < 5; ++i)
        throttle.reserve({"10.4.0." + std::to_string(i), "x" + std::to_string(i)});
    const auto late = throttle.reserve({"10.4.1.1", "y"}, now);
    EXPECT_EQ(late, now + milliseconds(100));
    EXPECT_EQ(throttle.reserve({"10.4.1.2", "z"}, now), late);
}

} // namespace
} // namespace ffserver::net
