// Transactions tied to a scope: what they leave behind on every way out, and that a failed
// BEGIN or COMMIT never ends or keeps open a transaction that is not theirs.
#include "ffserver/sqlite/SqliteTransaction.h"

#include "ffserver/sqlite/SqliteConnection.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace ffserver::test {

namespace {

class SqliteTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        SqliteConnection db(file(), true, true);
        ASSERT_EQ(db.openCode(), SQLITE_OK);
        ASSERT_EQ(db.exec("CREATE TABLE t(x)"), SQLITE_OK);
    }
    std::string file() const { return (dir_.path() / "t.db").string(); }
    // A writable connection that answers a lock conflict at once instead of waiting.
    std::unique_ptr<SqliteConnection> connect() const {
        auto db = std::make_unique<SqliteConnection>(file(), true);
        EXPECT_EQ(db->openCode(), SQLITE_OK);
        sqlite3_busy_timeout(db->handle(), 0);
        return db;
    }
    static std::int64_t rows(SqliteConnection& db) {
        std::int64_t count = -1;
        EXPECT_EQ(db.queryInt64("SELECT count(*) FROM t", count), SQLITE_OK);
        return count;
    }
    static bool inTransaction(SqliteConnection& db) {
        return sqlite3_get_autocommit(db.handle()) == 0;
    }

    testing_support::TempDir dir_{"sqlite-transaction-test"};
};

} // namespace

TEST_F(SqliteTransactionTest, KeepsOnlyWhatWasCommitted) {
    const auto db = connect();
    for (const auto mode :
         {SqliteTransaction::Mode::Deferred, SqliteTransaction::Mode::Immediate}) {
        {
            SqliteTransaction transaction(*db, mode);
            ASSERT_EQ(transaction.beginCode(), SQLITE_OK);
            ASSERT_EQ(db->exec("INSERT INTO t VALUES (1)"), SQLITE_OK);
        } // left without a commit, as an early return leaves it
        EXPECT_FALSE(inTransaction(*db));
        EXPECT_EQ(rows(*db), 0);
        {
            SqliteTransaction transaction(*db, mode);
            ASSERT_EQ(db->exec("INSERT INTO t VALUES (2)"), SQLITE_OK);
            EXPECT_EQ(transaction.commit(), SQLITE_OK);
        }
        EXPECT_EQ(rows(*db), 1) << "the commit was undone on leaving the scope";
        {
            SqliteTransaction transaction(*db, mode);
            ASSERT_EQ(db->exec("INSERT INTO t VALUES (3)"), SQLITE_OK);
            EXPECT_EQ(transaction.rollback(), SQLITE_OK);
            EXPECT_FALSE(inTransaction(*db));
        }
        EXPECT_EQ(rows(*db), 1);
        ASSERT_EQ(db->exec("DELETE FROM t"), SQLITE_OK);
    }
}

// Immediate takes the write reservation at BEGIN; a BEGIN that failed owns nothing, so its
// end must not roll back a transaction the connection had already opened by other means.
TEST_F(SqliteTransactionTest, FailedBeginLeavesOtherTransactionsAlone) {
    const auto holder = connect();
    const auto other = connect();
    SqliteTransaction reservation(*holder, SqliteTransaction::Mode::Immediate);
    ASSERT_EQ(reservation.beginCode(), SQLITE_OK);
    {
        SqliteTransaction blocked(*other, SqliteTransaction::Mode::Immediate);
        EXPECT_EQ(blocked.beginCode() & 0xff, SQLITE_BUSY);
    }
    ASSERT_EQ(holder->exec("INSERT INTO t VALUES (1)"), SQLITE_OK);
    {
        SqliteTransaction nested(*holder);
        EXPECT_NE(nested.beginCode(), SQLITE_OK);
    }
    EXPECT_TRUE(inTransaction(*holder)) << "a failed BEGIN rolled back the open transaction";
    EXPECT_EQ(reservation.commit(), SQLITE_OK);
    EXPECT_EQ(rows(*other), 1);
}

// A reader holding the file makes the commit busy: the error stays readable, and the scope
// still ends the transaction, so the connection is not left holding its locks.
TEST_F(SqliteTransactionTest, BusyCommitIsReportedAndRolledBack) {
    const auto writer = connect();
    const auto reader = connect();
    SqliteTransaction reading(*reader);
    ASSERT_EQ(rows(*reader), 0); // takes the shared lock
    {
        SqliteTransaction transaction(*writer, SqliteTransaction::Mode::Immediate);
        ASSERT_EQ(writer->exec("INSERT INTO t VALUES (1)"), SQLITE_OK);
        EXPECT_EQ(transaction.commit() & 0xff, SQLITE_BUSY);
        EXPECT_EQ(sqlite3_errcode(writer->handle()) & 0xff, SQLITE_BUSY)
            << "the commit's message was overwritten";
        EXPECT_TRUE(inTransaction(*writer));
    }
    EXPECT_FALSE(inTransaction(*writer));
    EXPECT_EQ(reading.commit(), SQLITE_OK);
    EXPECT_EQ(rows(*reader), 0);
    SqliteTransaction again(*reader, SqliteTransaction::Mode::Immediate);
    EXPECT_EQ(again.beginCode(), SQLITE_OK) << "the failed writer still holds its reservation";
}

} // namespace ffserver::test
