// A task whose lock wait ran out names the sessions that hold its table, whatever the task.
#include "ffserver/postgres/PostgresLockHolders.h"

#include "ffserver/postgres/PostgresConnection.h"
#include "tests/postgres/PostgresFixture.h"

#include <gtest/gtest.h>

namespace pg_test {
namespace {

using namespace ffserver;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Adds nothing to the fixture; the empty subclass gives these tests a suite name of their own.
class PostgresLockHolders : public PostgresEngine {};

TEST_F(PostgresLockHolders, RebuildPackAndCheckNameTheSessionThatHoldsTheTable) {
    writeDemo(300, 1);
    // A wait of 300 ms keeps the three rounds short: the lock is held until the end of each round,
    // so every task has to run out its wait.
    startEngine(300);
    // Each mode conflicts with what its task needs. SHARE ROW EXCLUSIVE blocks the SHARE lock of a
    // plain REINDEX but lets reads through; ACCESS SHARE conflicts only with ACCESS EXCLUSIVE, so
    // the pack case depends on pack asking for that mode; ACCESS EXCLUSIVE is the one mode that
    // blocks even a plain read.
    const struct {
        const char* task;
        const char* mode;
    } cases[] = {
        {"rebuild", "SHARE ROW EXCLUSIVE"},
        {"pack", "ACCESS SHARE"},
        {"check", "ACCESS EXCLUSIVE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        PostgresConnection holder(db_->address());
        ASSERT_TRUE(holder.query("SET application_name = 'nightly-report'"));
        // LOCK TABLE needs a transaction block and its lock lives until the ROLLBACK, which also
        // leaves the session "idle in transaction" while the task waits.
        ASSERT_TRUE(holder.query("BEGIN"));
        ASSERT_TRUE(holder.query(std::string("LOCK TABLE \"Orders\" IN ") + c.mode + " MODE"));
        TaskId task = -1;
        const std::string kind = c.task;
        if (kind == "rebuild")
            ASSERT_EQ(engine_->startRebuildIndex(client_, database_, "Orders", 1, task), kOk);
        else if (kind == "pack")
            ASSERT_EQ(engine_->startPack(client_, database_, "Orders", task), kOk);
        else
            ASSERT_EQ(engine_->startCheck(client_, database_, "Orders", task), kOk);
        EXPECT_EQ(runToEnd(task), kTableLocked);
        RebuildStatus status;
        // runToEnd gives back only the code, so the finished task is asked once more, without
        // waiting, for the reason text.
        const Status ended = engine_->taskStatus(task, 0, status);
        EXPECT_EQ(ended.code(), kTableLocked);
        // The expected text stops before the start time, which differs on each run; the state that
        // follows it is checked separately below.
        const std::string expected = "; held by backend pid " +
                                     std::to_string(holder.backendPid()) +
                                     " (user \"postgres\", application \"nightly-report\", "
                                     "query started ";
        EXPECT_TRUE(has(ended.reason(), expected)) << ended;
        EXPECT_TRUE(has(ended.reason(), ", idle in transaction)")) << ended;
        ASSERT_TRUE(holder.query("ROLLBACK"));
    }
}

TEST_F(PostgresLockHolders, NoOneHoldingTheTableNamesNoOne) {
    writeDemo(50, 1);
    PostgresConnection db(db_->address());
    // With no lock taken the list is empty, and a table that does not exist gives the same empty
    // answer instead of an error.
    EXPECT_TRUE(describeLockHolders(db, "public", "Orders").empty());
    EXPECT_TRUE(describeLockHolders(db, "public", "NoSuchTable").empty());
    EXPECT_EQ(withLockHolders("PostgreSQL: x", {"backend pid 1 (y)"}),
              "PostgreSQL: x; held by backend pid 1 (y)");
}

} // namespace
} // namespace pg_test
