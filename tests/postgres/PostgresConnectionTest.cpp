// One libpq connection: the server's notices, and a kept connection the server ended.
#include "ffserver/postgres/PostgresConnection.h"

#include "tests/postgres/PgCluster.h"

#include <gtest/gtest.h>

namespace pg_test {
namespace {

using namespace ffserver;

// Each test makes its own database and opens a PostgresConnection straight to it. The two notice
// tests raise messages from DO blocks and look at what the registered sink received, or at stderr
// when there is no sink. The last test has the server end the connection's backend and then asks
// the connection about itself before it runs another statement.
TEST(PostgresConnectionNotices, WarningsReachTheSinkEscapedAndLesserNoticesAreDropped) {
    TestDatabase db;
    PostgresConnection connection(db.address());
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    std::vector<std::string> heard;
    connection.setNoticeSink([&](const std::string& line) { heard.push_back(line); });
    ASSERT_TRUE(connection.query("DO $$BEGIN RAISE NOTICE 'chatter'; "
                                 "RAISE WARNING E'disk nearly full\\nffserver: forged\\x1b[0m'; "
                                 "END$$"));
    // The line feed inside the warning arrives as a space, so its second half cannot pass for a
    // log line of its own, and the escape byte arrives as the four visible characters \x1b.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0],
              "PostgreSQL WARNING (SQLSTATE 01000): disk nearly full ffserver: forged\\x1b[0m");
}

TEST(PostgresConnectionNotices, WithoutASinkNothingIsPrinted) {
    TestDatabase db;
    PostgresConnection connection(db.address());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(connection.query("DO $$BEGIN RAISE WARNING 'unseen'; END$$"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PostgresConnectionStillUp, AConnectionTheServerEndedIsKnownBeforeTheNextStatement) {
    TestDatabase db;
    PostgresConnection connection(db.address());
    ASSERT_TRUE(connection.stillUp());
    const std::string pid = std::to_string(connection.backendPid());
    // pg_terminate_backend waits until the backend has gone (and closed its socket).
    ASSERT_EQ(db.scalar("SELECT pg_terminate_backend(" + pid + ", 20000)"), "t");
    // No statement has run since the backend went, so stillUp() has to notice the closed socket by
    // itself, and ok() turns false with it.
    EXPECT_FALSE(connection.stillUp());
    EXPECT_FALSE(connection.ok());
}

} // namespace
} // namespace pg_test
