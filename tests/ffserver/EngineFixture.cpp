// Shared test helpers.
#include "EngineFixture.h"

#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/support/LongRunAlias.h"

#include <cstdlib>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace ffserver::test {

namespace fs = std::filesystem;

namespace {

struct Db {
    sqlite3* handle = nullptr;
    explicit Db(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(handle);
            handle = nullptr;
        }
    }
    ~Db() { sqlite3_close(handle); }
};

} // namespace

std::int64_t countRows(const fs::path& file) {
    Db db(file);
    sqlite3_stmt* statement = nullptr;
    if (!db.handle || sqlite3_prepare_v2(db.handle, "SELECT count(*) FROM \"data\"", -1, &statement,
                                         nullptr) != SQLITE_OK)
        return -1;
    std::int64_t rows = -1;
    if (sqlite3_step(statement) == SQLITE_ROW)
        rows = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return rows;
}

std::string integrity(const fs::path& file) {
    Db db(file);
    sqlite3_stmt* statement = nullptr;
    if (!db.handle || sqlite3_prepare_v2(db.handle, "PRAGMA integrity_check", -1, &statement,
                                         nullptr) != SQLITE_OK)
        return "cannot open";
    std::string answer;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (!answer.empty())
            answer += '\n';
        answer.append(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? answer : "error " + std::to_string(rc);
}

void execSql(const fs::path& file, const std::string& sql) {
    Db db(file);
    ASSERT_NE(db.handle, nullptr) << file;
    char* message = nullptr;
    const int rc = sqlite3_exec(db.handle, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
}

void EngineFixture::SetUp() {
    dir_ = std::make_unique<TempDir>();
    demoDir_ = dir_->path() / "demo";
    DemoOptions options;
    options.rows = demoRows();
    writeDemoAlias(demoDir_, options);
    fs::create_directories(dir_->path() / "empty");
    restartEngine();
}

void EngineFixture::TearDown() {
    engine_.reset();
    dir_.reset();
}

void EngineFixture::restartEngine(std::int32_t taskWaitMs, std::int32_t taskKeepMs,
                                  bool manualClock) {
    engine_.reset();
    ServerConfig config;
    config.aliases = {{"Demo", demoDir_}, {"Empty", dir_->path() / "empty"}};
    config.taskWaitMs = taskWaitMs;
    config.taskKeepMs = taskKeepMs;
    EngineOptions options = builtInEngineOptions();
    if (manualClock)
        options.clock = &clock_;
    engine_ = std::make_unique<Engine>(config, options);
    client_ = engine_->connectClient("test");
    ASSERT_EQ(engine_->openDatabase(client_, "Demo", database_), kOk);
}

fs::path EngineFixture::tableFile(const std::string& table) const {
    return demoDir_ / (table + ".ffdb");
}

ResultCode EngineFixture::runToEnd(TaskId task, std::vector<std::int32_t>* percents,
                                   RebuildStatus* last, std::int32_t waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    RebuildStatus status;
    ResultCode rc;
    do {
        // Paces the asking, so that each millisecond's step is sampled; nothing waits on it.
        if (waitMs == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rc = engine_->taskStatus(task, waitMs, status);
        if (percents)
            percents->push_back(status.percentDone);
    } while (rc == kOk && !status.finished && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(rc != kOk || status.finished) << "task " << task << " did not finish in time";
    if (last)
        *last = status;
    return rc;
}

void BigDemoFixture::SetUp() {
    EngineFixture::SetUp();
    testing_support::copyLongRunAlias(demoDir_);
}

} // namespace ffserver::test
