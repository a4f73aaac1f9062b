// ffserver as a process against its own files and its own stop: a file-size limit fails the
// write (never the process), a FIFO in the state directory hangs nothing, and a stop cancels a
// client's wait for a table and the task that holds it at once.
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "tests/support/LongRunAlias.h"
#include "tests/support/RawClient.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "wire/Messages.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace ffserver::net::test {

using namespace wire;
namespace fs = std::filesystem;
using testing_support::RawClient;
using testing_support::ServerProcess;
using testing_support::TempDir;

namespace {

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The names in a directory that are not table files: what a task left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() != ".ffdb")
            names.push_back(entry.path().filename().string());
    return names;
}

// An alias "Demo" over `tables`, a state directory of its own, and ffserver commands run
// against it with the engine inside them.
class AliasSetup {
public:
    explicit AliasSetup(bool bigTables) {
        if (bigTables) {
            testing_support::copyLongRunAlias(tables());
        } else {
            DemoOptions demo;
            demo.rows = 200;
            writeDemoAlias(tables(), demo);
        }
        ServerConfig config;
        config.aliases = {{"Demo", tables()}};
        saveServerConfig(config, this->config(), builtInStorageProviders());
        std::ofstream(dir_.path() / "ff.conf") << "transport = embedded\n";
        fs::create_directories(state());
        // The server and every command take their state directory from here.
        ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
    }

    fs::path tables() const { return dir_.path() / "demo"; }
    fs::path config() const { return dir_.path() / "ffserver.conf"; }
    fs::path state() const { return dir_.path() / "state" / "corvane"; }
    fs::path history() const { return state() / "run-history.jsonl"; }
    fs::path log() const { return dir_.path() / "server.log"; }

    struct Run {
        int exitCode = -1; // -1: ended by a signal (or by the guard's timeout: 124)
        std::string err;   // what it printed, both streams
    };
    // `ffserver ARGS --config CONFIG` with the engine inside it, under `ulimit -f BLOCKS`
    // (512-byte blocks; 0: no limit) and a guard of 120 s against a hang; blocks until it ends.
    Run ffserver(const std::string& args, long blocks = 0) const {
        const auto err = dir_.path() / "err";
        const std::string limit = blocks > 0 ? "ulimit -f " + std::to_string(blocks) + "; " : "";
        const std::string inner = limit + "exec timeout -s KILL 120 env CORVANE_FF_CONFIG='" +
                                  (dir_.path() / "ff.conf").string() + "' " + FFSERVER_PROGRAM +
                                  " " + args + " --config '" + config().string() + "'";
        const std::string command =
            "sh -c \"" + inner + "\" </dev/null >'" + err.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        Run run;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.err = readText(err);
        return run;
    }

    // Writes `lines` valid history lines, all for one table: a history due for its rewrite.
    void fillHistory(int lines) const {
        std::ofstream out(history());
        for (int i = 0; i < lines; ++i)
            out << "{\"alias\":\"Elsewhere\",\"table\":\"Old\",\"kind\":\"rebuild\","
                   "\"finished\":"
                << 1'700'000'000'000 + i << "}\n";
    }

private:
    TempDir dir_{"ffrobust"};
};

// Polls a task over the wire until it has finished; its last answer.
TaskStatusAnswer waitForEnd(RawClient& client, TaskId task) {
    TaskStatusAnswer answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do {
        answer = client.call<TaskStatusAnswer>(TaskStatus{task, 500});
    } while (!RebuildStatus::decode(answer.status.data()).finished &&
             std::chrono::steady_clock::now() < deadline);
    return answer;
}

} // namespace

// Regression: under a file-size limit SIGXFSZ ended the process in the middle of a pack,
// leaving its temporaries and saying nothing. Now the write fails like any other: the pack
// fails with the disk error and its reason, its temporaries go, and the table stays whole.
TEST(FileSizeLimit, PackFailsWithTheDiskErrorAndLeavesNoTemporary) {
    AliasSetup setup(true);
    const auto orders = setup.tables() / "Orders.ffdb";
    const auto sizeBefore = fs::file_size(orders);
    ASSERT_GT(sizeBefore, 2u << 20) << "the copy must pass the limit";
    const auto run = setup.ffserver("pack Demo Orders", 2048); // 1 MiB
    EXPECT_EQ(run.exitCode, 1) << "ended by a signal?\n" << run.err;
    EXPECT_NE(run.err.find("Disk or file error."), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_EQ(leftovers(setup.tables()), std::vector<std::string>{});
    EXPECT_EQ(fs::file_size(orders), sizeBefore);
}

// Regression: SIGXFSZ ended the process at the history's append after the work was done. Now
// the work stands, and the history, which can grow no further, goes on in memory with one
// warning that says why; no torn line is left.
TEST(FileSizeLimit, HistoryThatCannotGrowGoesToMemoryWithOneWarning) {
    AliasSetup setup(false);
    setup.fillHistory(4000); // ~350 kB, past the limit below; the tables stay under it
    const auto historyBefore = readText(setup.history());
    for (const auto& entry : fs::directory_iterator(setup.tables()))
        ASSERT_LT(fs::file_size(entry.path()), 200u << 10) << entry.path();
    const auto run = setup.ffserver("rebuild Demo", 512); // 256 kB
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(countOf(run.err, "run history"), 1u) << run.err;
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_TRUE(readText(setup.history()) == historyBefore) << "the file changed";
}

// Regression: a FIFO at the run history (or at its rewrite, ".new") was opened and waited on
// for ever: `serve` never listened and ignored SIGTERM, an embedded rebuild hung, a task stuck
// at 99 %. Now such a file is refused without blocking, the history goes on in memory with one
// warning, and the FIFO is left where it was.
TEST(StateFiles, FifoAtTheHistoryOrItsRewriteHangsNothing) {
    for (const bool atRewrite : {false, true}) {
        SCOPED_TRACE(atRewrite ? "FIFO at run-history.jsonl.new" : "FIFO at run-history.jsonl");
        AliasSetup setup(false);
        const fs::path fifo =
            atRewrite ? fs::path(setup.history().string() + ".new") : setup.history();
        if (atRewrite)
            setup.fillHistory(400); // the first record rewrites the file
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

        const auto run = setup.ffserver("rebuild Demo Suppliers");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(countOf(run.err, "run history"), 1u) << run.err;
        EXPECT_NE(run.err.find("FIFO"), std::string::npos) << run.err;

        {
            ServerProcess server(setup.config(), setup.log());
            RawClient client(server.port());
            client.call<HelloAnswer>(Hello{"fifo"});
            const auto db = client.call<OpenDatabaseAnswer>(OpenDatabase{"Demo"});
            ASSERT_EQ(db.result, kOk);
            const auto started =
                client.call<StartRebuildAnswer>(StartRebuild{db.database, "Suppliers", 1, {}});
            ASSERT_EQ(started.result, kOk);
            EXPECT_EQ(waitForEnd(client, started.task).result, kOk);
            const int status = server.stop();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
        }
        struct stat info {};
        ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
    }
}

// Regression: a stop waited for the connection thread, which waited for a table a pack held
// (up to the client's open time limit) while the pack ran to its end. Now the stop cancels the
// wait and the pack first: the waiter is told the server is shutting down, the pack ends
// cancelled, not done, and the process exits.
TEST(Stop, CancelsAWaitForATableAndTheTaskHoldingIt) {
    AliasSetup setup(true);
    ServerProcess server(setup.config(), setup.log());
    RawClient packer(server.port());
    packer.call<HelloAnswer>(Hello{"packer"});
    const auto db = packer.call<OpenDatabaseAnswer>(OpenDatabase{"Demo"});
    ASSERT_EQ(db.result, kOk);
    const auto pack = packer.call<StartPackAnswer>(StartPack{db.database, "Orders"});
    ASSERT_EQ(pack.result, kOk);
    // Running: it holds the table now.
    for (;;) {
        const auto answer = packer.call<TaskStatusAnswer>(TaskStatus{pack.task, 500});
        const auto status = RebuildStatus::decode(answer.status.data());
        ASSERT_FALSE(status.finished) << "the pack ended before the stop";
        if (status.percentDone > 0)
            break;
    }
    RawClient waiter(server.port());
    waiter.call<HelloAnswer>(Hello{"waiter"});
    const auto waiterDb = waiter.call<OpenDatabaseAnswer>(OpenDatabase{"Demo"});
    ASSERT_EQ(waiterDb.result, kOk);
    ASSERT_TRUE(waiter.sendBytes(
        frameOf(OpenTable{waiterDb.database, "Orders", OpenMode::Exclusive, kMaxOpenTimeoutMs})));

    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    // Its open is answered at once, if the server had read it before the signal (nothing here
    // can tell when it has); never with the table after the pack.
    try {
        const auto frame = waiter.readFrame();
        ASSERT_EQ(frame.type, OpenTableAnswer::kType);
        EXPECT_EQ(OpenTableAnswer::decode(frame.body).result, kServerShuttingDown);
    } catch (const std::runtime_error&) {
        // Closed with the open unread: the stop came first.
    }
    const int status = server.stop();
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - stopAt)
                            .count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
    const std::string log = server.log();
    const auto ended = log.find("task ended");
    ASSERT_NE(ended, std::string::npos) << log;
    const std::string line = log.substr(ended, log.find('\n', ended) - ended);
    EXPECT_NE(line.find("\"kind\":\"pack\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"result\":" + std::to_string(kServerShuttingDown)), std::string::npos)
        << line;
    std::printf("stop with a client waiting for a table: %lld ms\n",
                static_cast<long long>(stopMs));
}

} // namespace ffserver::net::test
