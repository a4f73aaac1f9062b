// The challenge-response logon, the users file and the failure throttle.
#include "wire/Logon.h"

#include "ffserver/net/FailureThrottle.h"
#include "ffserver/net/UserStore.h"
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

struct TempFile {
    std::filesystem::path path;
    TempFile() {
        std::string pattern = "/tmp/ffnet-users-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        ::close(fd);
        path = pattern;
        std::filesystem::remove(path);
    }
    ~TempFile() { std::filesystem::remove(path); }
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
    FailureThrottle throttle(milliseconds(100), milliseconds(1000));
    const struct {
        int failures;
        milliseconds delay;
    } delays[] = {{0, milliseconds(0)},    {1, milliseconds(100)}, {2, milliseconds(200)},
                  {3, milliseconds(400)},  {4, milliseconds(800)}, {5, milliseconds(1000)},
                  {50, milliseconds(1000)}};
    for (const auto& d : delays)
        EXPECT_EQ(throttle.delayAfter(d.failures), d.delay) << d.failures;

    const auto zero = FailureThrottle::Clock::time_point{};
    EXPECT_EQ(throttle.notBefore("10.0.0.1"), zero);
    const auto before = FailureThrottle::Clock::now();
    throttle.recordFailure("10.0.0.1");
    throttle.recordFailure("10.0.0.1");
    EXPECT_EQ(throttle.failures("10.0.0.1"), 2);
    EXPECT_GE(throttle.notBefore("10.0.0.1"), before + milliseconds(200));
    EXPECT_EQ(throttle.notBefore("10.0.0.2"), zero) << "other peers are not slowed";
    throttle.recordSuccess("10.0.0.1");
    EXPECT_EQ(throttle.failures("10.0.0.1"), 0);
    EXPECT_EQ(throttle.notBefore("10.0.0.1"), zero);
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
    FailureThrottle throttle(milliseconds(100), milliseconds(1000));
    const auto now = FailureThrottle::Clock::now();
    const auto fresh = throttle.reserve("10.0.0.1");
    EXPECT_LE(fresh, FailureThrottle::Clock::now());
    throttle.recordFailure("10.0.0.1");
    FailureThrottle::Clock::time_point previous = now;
    for (int i = 0; i < 5; ++i) {
        const auto turn = throttle.reserve("10.0.0.1");
        EXPECT_GE(turn, previous + milliseconds(100)) << i;
        previous = turn;
    }
    EXPECT_GE(previous, now + milliseconds(500));
    // A turn past the caller's deadline is not booked: the next caller gets the same turn.
    const auto late = throttle.reserve("10.0.0.1", now);
    EXPECT_GT(late, now);
    EXPECT_EQ(throttle.reserve("10.0.0.1", now), late);
    const auto other = throttle.reserve("10.0.0.2");
    EXPECT_LE(other, FailureThrottle::Clock::now());
}

} // namespace
} // namespace ffserver::net
