// Our PostgreSQL tasks against psql running the same statement, in the same run, on a table
// of 1,000,000 live rows (a quarter more written and deleted again) with three indexes:
//
//   rebuild one index   the engine's task (REINDEX INDEX, progress read on the side)
//                       vs  psql -c 'REINDEX INDEX ...'            goal: ratio <= 1.03
//   pack                the engine's task (VACUUM FULL) vs psql -c 'VACUUM FULL ...'
//                       each after the same quarter of the rows was updated  goal: <= 1.03
//   percentage updates  how often per second of the task the server refreshes the
//                       percentage from the progress views         goal: >= 10 per second
//                       (and, for information, how often a client polling as the window
//                       does sees it change: a whole-number percentage can change at most
//                       about 100 times in a whole task, however long it runs)
//
// Each figure is the median of five rounds, ours and psql's taken in turn (which goes first
// alternates), once on a quiet machine and once with one core kept busy by a spinning thread.
// Then where our time over psql's could go: a new connection, the dictionary read at a
// task's start, a task on an empty table end to end. Last the phases of each command are
// timed from PostgreSQL's progress views while psql runs it: these are the shares the
// percentage gives each phase (ffserver/postgres/PostgresProgress.cpp).
#include "ffserver/engine/AliasStorage.h"
#include "ffserver/engine/Engine.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresProgress.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "tests/storage/StorageWrapping.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace ffserver;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;
constexpr const char* kDatabase = "bench";

std::string socketDir;

std::string address(const char* database) {
    std::string out = "host=";
    out.append(socketDir).append(" port=5432 user=postgres dbname=").append(database);
    return out;
}

void exec(PostgresConnection& db, const std::string& sql) {
    if (!db.query(sql))
        throw std::runtime_error(sql + ": " + db.error().message);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// psql running one statement, as an administrator would type it.
double psql(const std::string& sql) {
    std::string command = "psql -X -q -v ON_ERROR_STOP=1 -h '";
    command.append(socketDir).append("' -p 5432 -U postgres -d ").append(kDatabase);
    command.append(" -c '").append(sql).append("'");
    const auto started = Clock::now();
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("psql failed: " + sql);
    return seconds(started);
}

// Counts the percentage refreshes a storage reports to its task.
class CountingProgress final : public TaskProgress {
public:
    CountingProgress(TaskProgress& inner, std::atomic<int>& reports)
        : inner_(inner), reports_(reports) {}
    void setRowsTotal(std::int64_t rows) override { inner_.setRowsTotal(rows); }
    void report(std::int64_t rowsDone, double fraction) override {
        ++reports_;
        inner_.report(rowsDone, fraction);
    }
    void setPhase(TaskPhase phase) override { inner_.setPhase(phase); }
    bool stopRequested() const override { return inner_.stopRequested(); }

private:
    TaskProgress& inner_;
    std::atomic<int>& reports_;
};

std::atomic<int> refreshes{0};

class CountingStorage final : public AliasStorage {
public:
    explicit CountingStorage(std::unique_ptr<AliasStorage> inner) : inner_(std::move(inner)) {}
    Status open(std::string& scope) override { return inner_->open(scope); }
    std::string tableExtension() const override { return inner_->tableExtension(); }
    Status listTables(std::vector<std::string>& names) override {
        return inner_->listTables(names);
    }
    Status probeTable(const std::string& table, bool& writable) override {
        return inner_->probeTable(table, writable);
    }
    Status checkMayChange(const std::string& table) override {
        return inner_->checkMayChange(table);
    }
    Status readDictionary(const std::string& table, Dictionary& dictionary) override {
        return inner_->readDictionary(table, dictionary);
    }
    Status rebuildIndex(const std::string& table, std::int32_t index, const std::string& name,
                        TaskProgress& progress) override {
        CountingProgress counting(progress, refreshes);
        return inner_->rebuildIndex(table, index, name, counting);
    }
    Status pack(const std::string& table, const PackOptions& options, TaskProgress& progress,
                PackOutcome& outcome) override {
        CountingProgress counting(progress, refreshes);
        return inner_->pack(table, options, counting, outcome);
    }
    Status measureSpace(const std::string& table, const SpaceScope& scope, TaskProgress& progress,
                        TableSpace& space) override {
        CountingProgress counting(progress, refreshes);
        return inner_->measureSpace(table, scope, counting, space);
    }
    std::int64_t tableSize(const std::string& table) override { return inner_->tableSize(table); }

private:
    std::unique_ptr<AliasStorage> inner_;
};

struct TaskRun {
    double seconds = 0;
    int percentChanges = 0;
    int refreshes = 0;
};

// One task of ours, polled back to back with the server's long poll, as the window does.
TaskRun ours(Engine& engine, ClientId client, DatabaseHandle database, std::int32_t index,
             const std::string& indexName = {}, const std::string& table = "bench") {
    TaskRun run;
    refreshes = 0;
    const auto started = Clock::now();
    TaskId task = -1;
    const Status rc =
        index < 0 ? engine.startPack(client, database, table, task)
                  : engine.startRebuildIndex(client, database, table, index, indexName, task);
    if (rc != kOk)
        throw std::runtime_error("start failed: " + std::to_string(rc.code()));
    RebuildStatus status;
    std::int32_t last = 0;
    for (;;) {
        const Status answer = engine.taskStatus(task, 5000, status);
        if (status.finished) {
            if (answer != kOk)
                throw std::runtime_error("task failed: " + std::to_string(answer.code()));
            break;
        }
        if (status.percentDone != last) {
            ++run.percentChanges;
            last = status.percentDone;
        }
    }
    run.seconds = seconds(started);
    run.refreshes = refreshes;
    return run;
}

void ratio(const char* what, double oursTime, double theirs, double goal) {
    const double r = oursTime / theirs;
    std::printf("%-34s ours %7.3f s  psql %7.3f s  ratio %.3fx  (goal <= %.2fx) %s\n", what,
                oursTime, theirs, r, goal, r <= goal ? "met" : "NOT met");
}

// Times each phase of `sql` from its progress view while psql runs it.
void phases(PostgresCommand command, const std::string& sql) {
    PostgresConnection watcher(address(kDatabase));
    std::atomic<bool> done{false};
    std::thread runner([&] {
        psql(sql);
        done = true;
    });
    std::map<std::string, double> spent;
    std::vector<std::string> order;
    auto last = Clock::now();
    std::string phase;
    std::string query = postgresProgressQuery(command);
    for (auto at = query.find("pid = $1"); at != std::string::npos; at = query.find("pid = $1"))
        query.replace(at, 8, "datname = current_database()");
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto rows = watcher.query(query);
        const auto now = Clock::now();
        if (!phase.empty())
            spent[phase] += std::chrono::duration<double>(now - last).count();
        last = now;
        phase = rows && rows->size() ? rows->text(0, 0) : "";
        if (!phase.empty() && !spent.count(phase))
            order.push_back(phase), spent[phase] = 0;
    }
    runner.join();
    double total = 0;
    for (const auto& [name, time] : spent)
        total += time;
    std::printf("  phases of %s:\n", sql.c_str());
    for (const auto& name : order)
        std::printf("    %-42s %7.3f s  %5.1f %%\n", name.c_str(), spent[name],
                    total > 0 ? 100 * spent[name] / total : 0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: postgres_bench SOCKET_DIRECTORY\n");
        return 2;
    }
    socketDir = argv[1];
    try {
        {
            PostgresConnection admin(address("postgres"));
            exec(admin, std::string("DROP DATABASE IF EXISTS ") + kDatabase);
            exec(admin, std::string("CREATE DATABASE ") + kDatabase);
        }
        PostgresConnection db(address(kDatabase));
        const auto writing = Clock::now();
        // No autovacuum: one waking after a churn would hold up whichever pack came next.
        exec(db, "CREATE TABLE bench (id bigint, customer bigint, placed text, "
                 "amount double precision, note text) WITH (autovacuum_enabled = false)");
        exec(db, "INSERT INTO bench SELECT g, (random() * 300000)::bigint, "
                 "to_char(date '2018-01-01' + (random() * 2900)::int, 'YYYY-MM-DD'), "
                 "random() * 10000, md5(g::text) FROM generate_series(1, 1333334) g");
        exec(db, "DELETE FROM bench WHERE id % 4 = 1");
        exec(db, "CREATE INDEX bench_customer ON bench (customer)");
        exec(db, "CREATE INDEX bench_placed ON bench (placed, amount)");
        exec(db, "CREATE INDEX bench_note ON bench (note)");
        exec(db, "VACUUM ANALYZE bench");
        std::printf("table bench: %s live rows, 3 indexes, written in %.1f s\n",
                    db.query("SELECT count(*) FROM bench")->text(0, 0).c_str(), seconds(writing));

        ServerConfig config;
        config.aliases.push_back({"Bench", address(kDatabase)});
        EngineOptions options;
        options.providers =
            test::wrapStorages(builtInStorageProviders(),
                               [](std::unique_ptr<AliasStorage> inner,
                                  const AliasEntry&) -> std::unique_ptr<AliasStorage> {
                                   return std::make_unique<CountingStorage>(std::move(inner));
                               });
        Engine engine(config, options);
        const ClientId client = engine.connectClient("bench");
        DatabaseHandle database = 0;
        if (engine.openDatabase(client, "Bench", database) != kOk)
            throw std::runtime_error("cannot open the alias");

        // The index as a client lists it, by name: bench_customer.
        const std::string churn = "UPDATE bench SET amount = amount + 1 WHERE id % 4 = 2";
        std::vector<double> rebuildRate, packRate;
        for (const bool busy : {false, true}) {
            // A spinning thread keeps one core busy, as another program would.
            std::atomic<bool> spin{busy};
            std::thread spinner([&] {
                volatile std::uint64_t sink = 0;
                while (spin)
                    sink = sink + 1;
            });
            // Rebuild one index.
            std::vector<double> rebuildOurs, rebuildPsql;
            for (int round = 0; round < kRounds; ++round) {
                const auto theirs = [&] {
                    rebuildPsql.push_back(psql("REINDEX INDEX public.bench_customer"));
                };
                const auto mine = [&] {
                    const TaskRun run = ours(engine, client, database, 1, "bench_customer");
                    rebuildOurs.push_back(run.seconds);
                    rebuildRate.push_back(run.percentChanges / run.seconds);
                };
                round % 2 ? (mine(), theirs()) : (theirs(), mine());
            }
            // Pack, each after the same quarter of the rows became dead.
            std::vector<double> packOurs, packPsql;
            for (int round = 0; round < kRounds; ++round) {
                const auto theirs = [&] {
                    exec(db, churn);
                    packPsql.push_back(psql("VACUUM FULL public.bench"));
                };
                const auto mine = [&] {
                    exec(db, churn);
                    const TaskRun run = ours(engine, client, database, -1);
                    packOurs.push_back(run.seconds);
                    packRate.push_back(run.percentChanges / run.seconds);
                };
                round % 2 ? (mine(), theirs()) : (theirs(), mine());
            }
            spin = false;
            spinner.join();
            const std::string load = busy ? ", one core busy" : "";
            ratio(("rebuild one index" + load).c_str(), median(rebuildOurs), median(rebuildPsql),
                  1.03);
            ratio(("pack (VACUUM FULL)" + load).c_str(), median(packOurs), median(packPsql), 1.03);
        }
        for (const auto& [what, rates] : {std::pair{"percentage updates, rebuild", rebuildRate},
                                          std::pair{"percentage updates, pack", packRate}}) {
            const double rate = median(rates);
            std::printf("%-34s %5.1f per second  (goal >= 10) %s\n", what, rate,
                        rate >= 10 ? "met" : "NOT met");
        }

        // Where time over psql could go, each the median of several tries.
        std::printf("fixed costs (medians):\n");
        {
            std::vector<double> connect, dictionary, emptyTask, emptyPsql;
            exec(db, "CREATE TABLE IF NOT EXISTS tiny (id int)");
            exec(db, "CREATE INDEX IF NOT EXISTS tiny_id ON tiny (id)");
            for (int round = 0; round < 9; ++round) {
                auto started = Clock::now();
                PostgresConnection fresh(address(kDatabase));
                connect.push_back(seconds(started));
                started = Clock::now();
                CursorHandle cursor = 0;
                Dictionary read;
                engine.openTable(client, database, "bench", OpenMode::ReadOnly, 0, cursor, read);
                engine.closeTable(client, cursor);
                dictionary.push_back(seconds(started));
                emptyTask.push_back(ours(engine, client, database, 1, "tiny_id", "tiny").seconds);
                emptyPsql.push_back(psql("REINDEX INDEX public.tiny_id"));
            }
            std::printf("  a new connection                     %7.2f ms\n",
                        1000 * median(connect));
            std::printf("  opening a table (dictionary read)    %7.2f ms\n",
                        1000 * median(dictionary));
            std::printf("  rebuild of an empty table's index    %7.2f ms  (psql: %.2f ms)\n",
                        1000 * median(emptyTask), 1000 * median(emptyPsql));
        }

        std::printf("phase durations (how the percentage's shares were set):\n");
        phases(PostgresCommand::Reindex, "REINDEX INDEX public.bench_customer");
        phases(PostgresCommand::ReindexConcurrently,
               "REINDEX INDEX CONCURRENTLY public.bench_customer");
        exec(db, churn);
        phases(PostgresCommand::Vacuum, "VACUUM (ANALYZE) public.bench");
        exec(db, churn);
        phases(PostgresCommand::VacuumFull, "VACUUM FULL public.bench");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "postgres_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
