// The PostgreSQL engine fixture.
#include "tests/postgres/PostgresFixture.h"

#include "ffserver/postgres/PostgresDemo.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"

#include <mutex>

namespace pg_test {

using namespace ffserver;

// Gives each test a database of its own and, when asked, an engine that serves it as alias "Sales"
// to one client. A test usually fills the database with writeDemo() and then calls startEngine(),
// which sets the client_ and database_ that later engine calls need. Tasks are followed with
// runToEnd(), while liveRows() and invalidIndexes() ask the database directly, past the engine.
// The log lines gather in one shared vector that carries on when a test starts a second engine.
void PostgresEngine::SetUp() {
    db_ = std::make_unique<TestDatabase>();
    log_ = std::make_shared<std::vector<std::string>>();
}

// The engine goes first, so that its sessions are closed when the database is dropped.
void PostgresEngine::TearDown() {
    engine_.reset();
    db_.reset();
}

void PostgresEngine::writeDemo(std::int64_t rows, int tables) {
    DemoOptions options;
    options.rows = rows;
    options.tables = tables;
    writeDemoDatabase(db_->address(), "public", options);
}

void PostgresEngine::startEngine(std::int32_t taskWaitMs, bool concurrently,
                                 const std::string& role, const std::string& schema) {
    // Ends the old engine before its configuration is replaced, so two engines never serve the
    // database at once.
    engine_.reset();
    config_ = ServerConfig{};
    AliasEntry sales{"Sales", db_->address(role)};
    sales.settings["schema"] = schema;
    if (concurrently)
        sales.settings["concurrently"] = "yes";
    config_.aliases.push_back(sales);
    config_.taskWaitMs = taskWaitMs;
    EngineOptions options;
    options.providers = builtInStorageProviders();
    // Shared with the callback, which outlives this function and may be called from several
    // threads.
    auto mutex = std::make_shared<std::mutex>();
    options.log = [log = log_, mutex](const std::string& line) {
        std::lock_guard lock(*mutex);
        log->push_back(line);
    };
    engine_ = std::make_unique<Engine>(config_, std::move(options));
    client_ = engine_->connectClient("test");
    ASSERT_EQ(engine_->openDatabase(client_, "Sales", database_), kOk);
}

// Has no deadline: it asks until the task finishes or the status call fails. percents, if given,
// gets one entry for each ask, the last included.
ResultCode PostgresEngine::runToEnd(TaskId task, std::vector<std::int32_t>* percents) {
    for (;;) {
        RebuildStatus status;
        const Status rc = engine_->taskStatus(task, 1000, status);
        if (percents)
            percents->push_back(status.percentDone);
        if (status.finished || !rc.ok())
            return rc.code();
    }
}

std::int64_t PostgresEngine::liveRows(const std::string& quotedTable) const {
    return std::stoll(db_->scalar("SELECT count(*) FROM " + quotedTable));
}

std::int64_t PostgresEngine::invalidIndexes() const {
    return std::stoll(db_->scalar("SELECT count(*) FROM pg_index WHERE NOT indisvalid"));
}

} // namespace pg_test
