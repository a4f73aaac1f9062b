// Shared test helpers: unique temporary directories, a small demo alias, SQLite checks.
#pragma once

#include "ffserver/engine/Engine.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace ffserver::test {

using TempDir = testing_support::TempDir;

// The live rows of a table file, counted with SQLite directly (-1 when it cannot be read).
std::int64_t countRows(const std::filesystem::path& file);
// The answer of PRAGMA integrity_check on the file ("ok" when sound).
std::string integrity(const std::filesystem::path& file);
// Runs SQL on a table file; fails the test on error.
void execSql(const std::filesystem::path& file, const std::string& sql);

// An engine over a demo alias "Demo" (small tables) and an empty alias "Empty", with one
// client whose database on "Demo" is open.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Makes the engine anew with this config tweak applied to the default one; on the steady
    // clock, or with `manualClock` on clock_, which the test then moves.
    void restartEngine(std::int32_t taskWaitMs = 300, std::int32_t taskKeepMs = 600000,
                       bool manualClock = false);
    std::filesystem::path tableFile(const std::string& table) const;
    // Polls a task until finished (or a deadline far beyond any fixture task fails the test),
    // keeping each percentage seen; the final status code.
    // `waitMs` 0 asks without waiting, once a millisecond, so that every step a short task
    // makes is seen (a waiting query answers a change only every 25 ms).
    ResultCode runToEnd(TaskId task, std::vector<std::int32_t>* percents = nullptr,
                        RebuildStatus* last = nullptr, std::int32_t waitMs = 50);

    static std::int64_t demoRows() { return 4000; }

    testing_support::ManualClock clock_; // outlives every engine the fixture makes
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path demoDir_;
    std::unique_ptr<Engine> engine_;
    ClientId client_ = 0;
    DatabaseHandle database_ = 0;
};

// An EngineFixture whose "Demo" holds the long-run alias's tables (tests/support), large
// enough that a task runs for a while and reports many steps.
class BigDemoFixture : public EngineFixture {
protected:
    void SetUp() override;
};

} // namespace ffserver::test
