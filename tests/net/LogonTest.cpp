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

    const auto zero = FailureThrottle::TimePoint{};
    EXPECT_EQ(throttle.notBefore("10.0.0.1"), zero);
    const auto before = clock.now();
    throttle.recordFailure("10.0.0.1");
    throttle.recordFailure("10.0.0.1");
    EXPECT_EQ(throttle.failures("10.0.0.1"), 2);
    EXPECT_EQ(throttle.notBefore("10.0.0.1"), before + milliseconds(200));
    EXPECT_EQ(throttle.notBefore("10.0.0.2"), zero) << "other peers are not slowed";
    throttle.recordSuccess("10.0.0.1");
    EXPECT_EQ(throttle.failures("10.0.0.1"), 0);
    EXPECT_EQ(throttle.notBefore("10.0.0.1"), zero);

    // A peer quiet for 15 minutes is forgotten when another fails.
    throttle.recordFailure("10.0.0.3");
    clock.advance(std::chrono::minutes(15) + milliseconds(1));
    throttle.recordFailure("10.0.0.4");
    EXPECT_EQ(throttle.failures("10.0.0.3"), 0);
    EXPECT_EQ(throttle.failures("10.0.0.4"), 1);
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
    EXPECT_EQ(throttle.reserve("10.0.0.1"), now);
    throttle.recordFailure("10.0.0.1");
    // Each turn is the delay after the one before, however many are booked at once.
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(throttle.reserve("10.0.0.1"), now + milliseconds(100) * i) << i;
    // A turn past the caller's deadline is not booked: the next caller gets the same turn.
    const auto late = throttle.reserve("10.0.0.1", now);
    EXPECT_EQ(late, now + milliseconds(600));
    EXPECT_EQ(throttle.reserve("10.0.0.1", now), late);
    EXPECT_EQ(throttle.reserve("10.0.0.2"), now);
    // Once its turns have passed, the address is checked at once again.
    clock.advance(milliseconds(700));
    EXPECT_EQ(throttle.reserve("10.0.0.1"), clock.now());
}

} // namespace
} // namespace ffserver::net
