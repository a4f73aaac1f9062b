// An engine over a PostgreSQL alias in a database of its own, holding the demo tables.
#pragma once

#include "ffserver/engine/Engine.h"
#include "ffserver/engine/ServerConfig.h"
#include "tests/postgres/PgCluster.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace pg_test {

class PostgresEngine : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the demo tables (Orders has `rows` rows before a quarter is deleted).
    void writeDemo(std::int64_t rows, int tables = 6);
    // Makes the engine anew over alias "Sales" = the test database (as `role`), with the
    // lines it logs kept in log_.
    void startEngine(std::int32_t taskWaitMs = 500, bool concurrently = false,
                     const std::string& role = "postgres", const std::string& schema = "public");
    // Polls a task to its end with long polls; every percentage seen, the final code.
    wire::ResultCode runToEnd(wire::TaskId task, std::vector<std::int32_t>* percents = nullptr);
    // The database's own view of a table: live rows, and whether every index is valid.
    std::int64_t liveRows(const std::string& quotedTable) const;
    std::int64_t invalidIndexes() const;

    std::unique_ptr<TestDatabase> db_;
    ffserver::ServerConfig config_;
    std::unique_ptr<ffserver::Engine> engine_;
    ffserver::ClientId client_ = 0;
    wire::DatabaseHandle database_ = 0;
    std::shared_ptr<std::vector<std::string>> log_;
};

} // namespace pg_test
