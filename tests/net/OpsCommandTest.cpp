// ffserver rebuild, pack, tasks and cancel, run as the real program: against the engine
// inside it, and against a real `ffserver serve` on loopback.
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/net/CommandHarness.h"
#include "tests/support/RawClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "util/Util.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <spawn.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace ffserver::net::test {

using namespace wire;

namespace fs = std::filesystem;
using testing_support::RawClient;
using testing_support::ServerProcess;
using testing_support::TempDir;

namespace {

std::string sqlAnswer(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string answer = "?";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return answer;
}

std::string rowsOf(const fs::path& file) {
    return sqlAnswer(file, "SELECT count(*) FROM data");
}

std::string integrityOf(const fs::path& file) {
    return sqlAnswer(file, "PRAGMA integrity_check");
}

// Overwrites a stretch in the middle of the record pages with garbage.
void damage(const fs::path& file) {
    const auto size = fs::file_size(file);
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(static_cast<std::streamoff>(size / 8));
    const std::string garbage(static_cast<std::size_t>(size / 8), '\xA5');
    stream.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

class OpsCommand : public ::testing::TestWithParam<Mode> {
protected:
    static void SetUpTestSuite() {
        demo_ = new TempDir("ffops-demo");
        DemoOptions options;
        options.tables = 3; // Orders, Invoices, Customers
        options.rows = 20000;
        writeDemoAlias(demo_->path(), options);
    }
    static void TearDownTestSuite() {
        delete demo_;
        demo_ = nullptr;
    }
    void SetUp() override { setup_ = std::make_unique<AliasUnderTest>(GetParam(), demo_->path()); }

    static TempDir* demo_;
    std::unique_ptr<AliasUnderTest> setup_;
};
TempDir* OpsCommand::demo_ = nullptr;

std::vector<std::map<std::string, std::string>> jsonLines(const CommandRun& run) {
    std::vector<std::map<std::string, std::string>> objects;
    for (const auto& line : linesOf(run.out))
        objects.push_back(parseObject(line));
    return objects;
}

} // namespace

TEST_P(OpsCommand, TableRunWithPackKeepsRowsShrinksTheFileAndGoesInTheWindowsOrder) {
    const auto file = setup_->table("Orders");
    const auto rows = rowsOf(file);
    const auto bytes = fs::file_size(file);
    const CommandRun run = setup_->ffserver("rebuild Demo Orders --pack --json");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto tasks = jsonLines(run);
    ASSERT_GE(tasks.size(), 3u) << run.out;
    EXPECT_EQ(tasks[0].at("kind"), "pack");
    EXPECT_EQ(tasks[0].at("index"), "null");
    EXPECT_EQ(number(tasks[0], "sizeBefore"), static_cast<std::int64_t>(bytes));
    EXPECT_EQ(number(tasks[0], "sizeAfter"), static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_LT(fs::file_size(file), bytes);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(tasks[i].at("alias"), "Demo");
        EXPECT_EQ(tasks[i].at("table"), "Orders");
        EXPECT_EQ(number(tasks[i], "result"), 0);
        EXPECT_EQ(tasks[i].at("resultText"), "Success.");
        EXPECT_EQ(tasks[i].at("finished"), "true");
        EXPECT_GT(number(tasks[i], "task"), 0);
        EXPECT_GE(number(tasks[i], "elapsedMs"), 0);
        EXPECT_EQ(number(tasks[i], "rows"), std::stoll(rows));
        if (i > 0) {
            EXPECT_EQ(tasks[i].at("kind"), "rebuild");
            EXPECT_EQ(number(tasks[i], "index"), static_cast<std::int64_t>(i - 1));
        }
    }
    EXPECT_FALSE(tasks[2].at("indexName").empty());
    EXPECT_EQ(rowsOf(file), rows);
    EXPECT_EQ(integrityOf(file), "ok");

    // Without --json and not on a terminal: one plain line a task.
    const CommandRun plain = setup_->ffserver("pack Demo Orders");
    ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    ASSERT_EQ(linesOf(plain.out).size(), 1u) << plain.out;
    EXPECT_NE(plain.out.find("Demo Orders pack: " + rows + " rows"), std::string::npos)
        << plain.out;

    if (GetParam() == Mode::Tcp) {
        // The server's run log has one line per task, with the same fields. The line is
        // written on the task's worker after the task reads finished, so a client can see the
        // end a moment before the line is there: wait for it, briefly.
        const auto endedLines = [](const std::string& log) {
            std::vector<std::string> ended;
            for (const auto& line : linesOf(log))
                if (const auto at = line.find("task ended {"); at != std::string::npos)
                    ended.push_back(line.substr(at + 11));
            return ended;
        };
        setup_->waitForServerLog(
            [&](const std::string& log) { return endedLines(log).size() >= tasks.size() + 1; });
        const auto log = setup_->serverLog();
        const auto ended = endedLines(log);
        for (const auto& object : ended)
            EXPECT_EQ(parseObject(object).at("table"), "Orders");
        EXPECT_EQ(ended.size(), tasks.size() + 1) << log;
    }
}

TEST_P(OpsCommand, TwoJobsNeverRunTwoTasksOnOneTable) {
    const CommandRun run = setup_->ffserver("rebuild Demo --pack --jobs 2 --json");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::map<std::string, std::vector<std::map<std::string, std::string>>> byTable;
    for (auto& task : jsonLines(run))
        byTable[task.at("table")].push_back(task);
    ASSERT_EQ(byTable.size(), 3u) << run.out;
    for (const auto& [table, tasks] : byTable) {
        ASSERT_GE(tasks.size(), 2u) << table;
        EXPECT_EQ(tasks[0].at("kind"), "pack") << table;
        for (std::size_t i = 1; i < tasks.size(); ++i)
            EXPECT_EQ(number(tasks[i], "index"), static_cast<std::int64_t>(i - 1)) << table;
    }
    // A task starts only after its table's previous one has ended: its wall-clock start is
    // not before the other's start plus its run time (a millisecond of rounding each).
    auto startMs = [](const std::string& stamp) {
        std::tm tm{};
        int ms = 0;
        ::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
        std::sscanf(stamp.c_str() + 20, "%d", &ms);
        return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + ms;
    };
    for (const auto& [table, tasks] : byTable)
        for (std::size_t i = 1; i < tasks.size(); ++i)
            EXPECT_GE(startMs(tasks[i].at("started")) + 2,
                      startMs(tasks[i - 1].at("started")) + number(tasks[i - 1], "elapsedMs"))
                << table << " task " << i;
}

TEST_P(OpsCommand, UnknownAliasTableOrIndexAndBadUsageSayWhich) {
    const struct {
        const char* arguments;
        const char* says;
    } cases[] = {
        {"rebuild Nowhere", "no alias 'Nowhere'"},
        {"rebuild Demo Nothing", "alias 'Demo' has no table 'Nothing'"},
        {"pack Demo Nothing", "alias 'Demo' has no table 'Nothing'"},
        {"rebuild Demo Orders 99", "table 'Orders' of alias 'Demo' has no index '99'"},
        {"rebuild Demo Orders 1 --pack", "--pack goes with a table or an alias run"},
        {"rebuild Demo --jobs 0", "--jobs needs a number"},
        {"pack Demo", "needs ALIAS and TABLE"},
        {"cancel", "needs one TASK id"},
        {"cancel x1", "TASK must be a task id"},
    };
    for (const auto& c : cases) {
        const CommandRun run = setup_->ffserver(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.arguments << ": " << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments << ": " << run.err;
    }
}

TEST_P(OpsCommand, FailedTaskEndsTheRunWithExit1AndStartsNoMore) {
    // Tables go by name: Customers, Invoices, Orders. Invoices fails, Orders never starts.
    damage(setup_->table("Invoices"));
    const CommandRun run = setup_->ffserver("rebuild Demo --json");
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto tasks = jsonLines(run);
    ASSERT_FALSE(tasks.empty()) << run.out;
    EXPECT_EQ(tasks.back().at("table"), "Invoices");
    EXPECT_NE(number(tasks.back(), "result"), 0);
    // It says on what, and SQLite's own words for why.
    const std::string reason = tasks.back().at("reason");
    EXPECT_EQ(reason.rfind("alias Demo, table Invoices", 0), 0u) << reason;
    EXPECT_NE(reason.find(": SQLite: "), std::string::npos) << reason;
    for (const auto& task : tasks) {
        EXPECT_NE(task.at("table"), "Orders");
        if (task.at("table") == "Customers") {
            EXPECT_EQ(number(task, "result"), 0);
        }
    }
    EXPECT_NE(run.err.find("1 table(s) of the run were not started"), std::string::npos) << run.err;
}

// A table whose file is not a table at all fails before any task: its line names the pack that
// was asked for, or the table alone, never "index -1".
TEST_P(OpsCommand, TableThatCannotBeReadIsNamedWithoutAnIndex) {
    std::ofstream(setup_->table("Garbage"), std::ios::binary) << std::string(8192, '\xA5');
    const struct {
        const char* arguments;
        const char* line;
    } cases[] = {
        {"pack Demo Garbage", "Demo Garbage pack: "},
        {"rebuild Demo Garbage", "Demo Garbage: "},
        {"rebuild Demo Garbage --pack", "Demo Garbage pack: "},
    };
    for (const auto& c : cases) {
        const CommandRun run = setup_->ffserver(c.arguments);
        EXPECT_NE(run.exitCode, 0) << c.arguments << ": " << run.out << run.err;
        const std::string all = run.out + run.err;
        EXPECT_NE(all.find(c.line), std::string::npos) << c.arguments << ": " << all;
        EXPECT_EQ(all.find("index -1"), std::string::npos) << c.arguments << ": " << all;
    }
}

// The task list's columns line up in a terminal whatever the names: multi-byte and double-width
// ones included. Each row's start time begins at the column of the header's STARTED.
TEST_P(OpsCommand, TaskListColumnsLineUpWhateverTheNames) {
    if (GetParam() != Mode::Tcp)
        GTEST_SKIP() << "the task list is the server's";
    fs::copy_file(setup_->table("Customers"), setup_->table("\xE8\xA8\x82\xE5\x96\xAE"));
    fs::copy_file(setup_->table("Customers"), setup_->table("Caf\xC3\xA9"));
    for (const char* table : {"\xE8\xA8\x82\xE5\x96\xAE", "Caf\xC3\xA9", "Orders"})
        ASSERT_EQ(setup_->ffserver(std::string("rebuild Demo '") + table + "' --pack").exitCode, 0)
            << table;
    const CommandRun listed = setup_->ffserver("tasks");
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto rows = linesOf(listed.out);
    ASSERT_GE(rows.size(), 4u) << listed.out;
    const std::size_t started = rows[0].find("STARTED");
    ASSERT_NE(started, std::string::npos) << rows[0];
    const std::size_t column = util::displayWidth(rows[0].substr(0, started));
    const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}T");
    bool wide = false;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::smatch at;
        ASSERT_TRUE(std::regex_search(rows[i], at, stamp)) << rows[i];
        EXPECT_EQ(util::displayWidth(rows[i].substr(0, static_cast<std::size_t>(at.position()))),
                  column)
            << listed.out;
        wide = wide || rows[i].find("\xE8\xA8\x82") != std::string::npos;
        // A pack's row says so, and names no index.
        if (rows[i].find(" pack ") != std::string::npos) {
            EXPECT_EQ(rows[i].find(" -1 "), std::string::npos) << rows[i];
        }
    }
    EXPECT_TRUE(wide) << listed.out;
}

INSTANTIATE_TEST_SUITE_P(, OpsCommand, ::testing::Values(Mode::Embedded, Mode::Tcp),
                         [](const auto& info) {
                             return info.param == Mode::Tcp ? "OverTcp" : "Embedded";
                         });

// A server with one big table, so that a rebuild runs long enough to be seen and cancelled.
// Bigger than the long-run alias of tests/support: each listing here starts a process of its
// own, so the run must outlast several of them.
TEST(OpsCancel, CancelOfALongRebuildRollsBackAndTheListShowsIt) {
    TempDir demo("ffops-big");
    DemoOptions options;
    options.tables = 1;
    options.rows = 400000;
    writeDemoAlias(demo.path(), options);
    const AliasUnderTest setup(Mode::Tcp, demo.path());
    const auto file = setup.table("Orders");
    const auto rows = rowsOf(file);

    // The run packs the table and rebuilds its five indexes one after the other; whichever runs
    // is listed and cancelled. A task may end between the listing and the cancel: then the
    // next one is tried.
    CommandRun rebuild;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        rebuild = setup.ffserver("rebuild Demo Orders --pack --json");
        done = true;
    });
    std::int64_t cancelled = -1;
    bool listedRunning = false;
    CommandRun cancel;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!done && cancelled < 0 && std::chrono::steady_clock::now() < deadline) {
        const CommandRun list = setup.ffserver("tasks --json");
        ASSERT_EQ(list.exitCode, 0) << list.out << list.err;
        for (const auto& line : linesOf(list.out)) {
            const auto task = parseObject(line);
            if (task.at("finished") != "false")
                continue;
            EXPECT_EQ(task.at("table"), "Orders");
            // The table form shows it too, while it runs.
            const CommandRun listed = setup.ffserver("tasks");
            EXPECT_EQ(listed.exitCode, 0) << listed.err;
            bool unfinished = false;
            for (const auto& row : linesOf(listed.out))
                if (row.rfind(task.at("task") + " ", 0) == 0 &&
                    row.find("Orders") != std::string::npos &&
                    (row.find("running") != std::string::npos ||
                     row.find("queued") != std::string::npos))
                    unfinished = true;
            if (!unfinished)
                continue; // it ended meanwhile: try the next one
            listedRunning = true;
            cancel = setup.ffserver("cancel " + task.at("task"));
            if (cancel.exitCode == 0)
                cancelled = number(task, "task");
        }
    }
    runner.join();
    EXPECT_TRUE(listedRunning) << "the task list never showed a running task";
    ASSERT_GT(cancelled, 0) << "no task could be cancelled before the run ended";
    EXPECT_NE(cancel.out.find("Task cancelled."), std::string::npos) << cancel.out;
    EXPECT_EQ(rebuild.exitCode, 1) << rebuild.out << rebuild.err;
    const auto tasks = jsonLines(rebuild);
    ASSERT_FALSE(tasks.empty());
    EXPECT_EQ(number(tasks.back(), "task"), cancelled);
    EXPECT_EQ(number(tasks.back(), "result"), 8736);
    EXPECT_EQ(tasks.back().at("resultText"), "Task cancelled.");
    EXPECT_EQ(rowsOf(file), rows);
    EXPECT_EQ(integrityOf(file), "ok");

    // The list keeps the cancelled task, and the server's log has its line.
    const CommandRun after = setup.ffserver("tasks --json");
    bool seen = false;
    for (const auto& line : linesOf(after.out)) {
        const auto task = parseObject(line);
        if (number(task, "task") == cancelled) {
            seen = true;
            EXPECT_EQ(number(task, "result"), 8736);
        }
    }
    EXPECT_TRUE(seen) << after.out;
    EXPECT_NE(setup.serverLog().find("\"result\":8736"), std::string::npos);
    EXPECT_EQ(setup.ffserver("cancel " + std::to_string(cancelled)).exitCode, 1)
        << "a task that has ended is not cancelled again";

    // Interrupting a run cancels its running task instead of leaving it to the server. The
    // signal goes while a task other than the last runs, so the run cannot end well first.
    const auto out = demo.path() / "interrupted.out";
    const pid_t child = setup.spawn("rebuild Demo Orders --pack --json", out);
    ASSERT_GT(child, 0);
    bool signalled = false;
    const auto runDeadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!signalled) {
        if (std::chrono::steady_clock::now() > runDeadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            FAIL() << "no task of the run was seen running within 3 minutes";
        }
        const CommandRun list = setup.ffserver("tasks --json");
        ASSERT_EQ(list.exitCode, 0) << list.err;
        for (const auto& line : linesOf(list.out)) {
            const auto task = parseObject(line);
            if (task.at("finished") == "false" && number(task, "index") < 4 && !signalled) {
                ::kill(child, SIGTERM);
                signalled = true;
            }
        }
        int status = 0;
        if (!signalled && ::waitpid(child, &status, WNOHANG) == child)
            FAIL() << "the run ended before a task was seen running: " << readFile(out);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << readFile(out);
    const auto interrupted = linesOf(readFile(out));
    ASSERT_FALSE(interrupted.empty());
    EXPECT_EQ(number(parseObject(interrupted.back()), "result"), 8736) << readFile(out);
    EXPECT_NE(readFile(out.string() + ".err").find("interrupted"), std::string::npos);
    EXPECT_EQ(rowsOf(file), rows);
    EXPECT_EQ(integrityOf(file), "ok");
}

} // namespace ffserver::net::test

namespace ffserver::net::test {

// With users, the task list and cancel are for logged-on users only; a command without a
// terminal to ask the logon on is refused, never let through.
TEST(OpsLogon, TaskListAndCancelNeedALogon) {
    TempDir dir("ffops-users");
    const auto config = dir.path() / "ffserver.conf";
    std::ofstream(config) << "users-file = users\n";
    {
        std::FILE* add = ::popen((std::string(FFSERVER_PROGRAM) + " user add bob --config '" +
                                  config.string() + "' 2>/dev/null")
                                     .c_str(),
                                 "w");
        ASSERT_NE(add, nullptr);
        std::fputs("tea for two\n", add);
        ASSERT_EQ(::pclose(add), 0);
    }
    ServerProcess server(config, dir.path() / "server.log");

    for (const bool cancel : {false, true}) {
        RawClient client(server.port());
        EXPECT_TRUE(client.call<HelloAnswer>(Hello{"ops test"}).logonRequired);
        ASSERT_TRUE(client.sendBytes(cancel ? frameOf(CancelTask{1}) : frameOf(ListTasks{})));
        EXPECT_TRUE(client.closedByServer()) << (cancel ? "cancel" : "list");
    }

    // No controlling terminal (a new session): nobody to ask, so the logon is refused.
    const auto err = dir.path() / "err";
    const std::string command = "setsid -w env CORVANE_FF_CONFIG=/dev/null " +
                                std::string(FFSERVER_PROGRAM) +
                                " tasks --server 127.0.0.1:" + std::to_string(server.port()) +
                                " </dev/null >/dev/null 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
    EXPECT_NE(readFile(err).find("asks for a logon, and there is no terminal"), std::string::npos)
        << readFile(err);

    // A logon key (what the nightly unit gets as its systemd credential) logs on without a
    // terminal; it is written only for the right password, and only a private file is read.
    const auto credentials = dir.path() / "credentials";
    fs::create_directory(credentials);
    const auto key = credentials / "logon-key";
    const auto writeKey = [&](const char* password) {
        std::FILE* run = ::popen((std::string(FFSERVER_PROGRAM) + " user key bob --output '" +
                                  key.string() + "' --config '" + config.string() + "' 2>/dev/null")
                                     .c_str(),
                                 "w");
        std::fputs(password, run);
        const int status = ::pclose(run);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(writeKey("not the password\n"), 1);
    EXPECT_FALSE(fs::exists(key));
    ASSERT_EQ(writeKey("tea for two\n"), 0);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(key).find("tea for two"), std::string::npos);
    const std::string tasks = std::string(FFSERVER_PROGRAM) +
                              " tasks --server 127.0.0.1:" + std::to_string(server.port());
    for (const std::string& how :
         {"env CORVANE_FF_CONFIG=/dev/null " + tasks + " --logon-key '" + key.string() + "'",
          "env CORVANE_FF_CONFIG=/dev/null CREDENTIALS_DIRECTORY='" + credentials.string() + "' " +
              tasks}) {
        const int ran = std::system(
            ("setsid -w " + how + " </dev/null >/dev/null 2>'" + err.string() + "'").c_str());
        EXPECT_EQ(WIFEXITED(ran) ? WEXITSTATUS(ran) : -1, 0) << how << "\n" << readFile(err);
    }
    fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
    const int open =
        std::system(("setsid -w env CORVANE_FF_CONFIG=/dev/null " + tasks + " --logon-key '" +
                     key.string() + "' </dev/null >/dev/null 2>'" + err.string() + "'")
                        .c_str());
    EXPECT_NE(WIFEXITED(open) ? WEXITSTATUS(open) : -1, 0);
    EXPECT_NE(readFile(err).find("readable by its owner alone"), std::string::npos)
        << readFile(err);
}

} // namespace ffserver::net::test
