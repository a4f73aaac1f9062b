// Times the engine's rebuild and pack tasks against the sqlite3 shell's REINDEX and VACUUM on
// copies of the same 1,000,000-row file in the same run, and prints the ratios; also the cost
// of one status query and the fixed cost of one task.
#include "bench/common/Goal.h"
#include "ffserver/DemoAlias.h"
#include "ffserver/Engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace ffserver;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 3; // each figure is the median of this many runs

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void shell(const fs::path& file, const std::string& sql) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("sqlite3", "sqlite3", file.c_str(), sql.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("sqlite3 shell failed on: " + sql);
}

class Client {
public:
    explicit Client(const fs::path& directory) : engine_(configFor(directory)) {
        client_ = engine_.connectClient("bench");
        if (engine_.openDatabase(client_, "Bench", database_) != kOk)
            throw std::runtime_error("cannot open the bench alias");
    }
    // Starts a task and polls it to its end the way the tool does: back to back, long poll.
    void run(const std::string& table, int index, std::int32_t waitMs = 50) {
        TaskId task = -1;
        const auto rc = index < 0
                            ? engine_.startPack(client_, database_, table, task)
                            : engine_.startRebuildIndex(client_, database_, table, index, task);
        if (rc != kOk)
            throw std::runtime_error("start failed: " + resultText(rc));
        RebuildStatus status;
        ResultCode code;
        do
            code = engine_.taskStatus(task, waitMs, status);
        while (code == kOk && !status.finished);
        if (code != kOk)
            throw std::runtime_error("task failed: " + resultText(code));
        last_ = task;
    }
    Engine& engine() { return engine_; }
    TaskId lastTask() const { return last_; }

private:
    static ServerConfig configFor(const fs::path& directory) {
        ServerConfig config;
        config.aliases = {{"Bench", directory}};
        return config;
    }
    Engine engine_;
    ClientId client_ = 0;
    DatabaseHandle database_ = 0;
    TaskId last_ = -1;
};

void report(const char* what, double ours, double shellTime, double goal) {
    std::printf("%-44s ours %7.3f s  sqlite3 %7.3f s  ratio %.2fx  %s\n", what, ours, shellTime,
                ours / shellTime, bench::GoalAtMost(ours / shellTime, goal).c_str());
}

} // namespace

int main() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/engine-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path ours = dir / "ours", theirs = dir / "theirs", source = dir / "source";
    fs::create_directories(ours);
    fs::create_directories(theirs);
    int status = 0;
    try {
        std::printf("writing a 1,000,000-row table with 4 indexes...\n");
        std::fflush(stdout);
        DemoOptions options;
        options.tables = 1;
        options.rows = 1000000;
        options.deletedFraction = 0;
        writeDemoAlias(source, options);
        const fs::path original = source / "Orders.ffdb";
        const auto copyTo = [&](const fs::path& folder) {
            fs::copy_file(original, folder / "Orders.ffdb", fs::copy_options::overwrite_existing);
            return folder / "Orders.ffdb";
        };
        const fs::path oursFile = copyTo(ours), theirsFile = copyTo(theirs);
        Client client(ours);

        std::vector<double> oneOurs, oneShell, allOurs, allShell;
        for (int round = 0; round < kRounds; ++round) {
            oneShell.push_back(
                seconds([&] { shell(theirsFile, "REINDEX \"Orders_CustomerNo\""); }));
            oneOurs.push_back(seconds([&] { client.run("Orders", 1); }));
            allShell.push_back(seconds([&] { shell(theirsFile, "REINDEX"); }));
            allOurs.push_back(seconds([&] {
                for (int index = 1; index <= 4; ++index)
                    client.run("Orders", index);
            }));
        }
        report("rebuild one index (1,000,000 rows)", median(oneOurs), median(oneShell), 1.0);
        report("rebuild all 4 indexes", median(allOurs), median(allShell), 1.0);

        // What the long poll saves: the same rebuild polled with no wait at the server.
        std::vector<double> busyPoll, longPoll;
        for (int round = 0; round < kRounds; ++round) {
            busyPoll.push_back(seconds([&] { client.run("Orders", 1, 0); }));
            longPoll.push_back(seconds([&] { client.run("Orders", 1, 50); }));
        }
        std::printf("%-44s %7.3f s vs %7.3f s: %.2fx\n",
                    "rebuild, pause-free poll vs 50 ms long poll", median(busyPoll),
                    median(longPoll), median(busyPoll) / median(longPoll));

        // Pack: 30 % of the rows deleted, spread over the table.
        shell(original, "DELETE FROM \"data\" WHERE rowid % 10 < 3");
        std::vector<double> packOurs, packShell;
        for (int round = 0; round < kRounds; ++round) {
            copyTo(ours);
            copyTo(theirs);
            packShell.push_back(seconds([&] { shell(theirsFile, "VACUUM"); }));
            packOurs.push_back(seconds([&] { client.run("Orders", -1); }));
        }
        report("pack after 30 % deleted", median(packOurs), median(packShell), 0.6);
        std::printf("  (file %.1f MB before, %.1f MB after)\n",
                    static_cast<double>(fs::file_size(original)) / 1e6,
                    static_cast<double>(fs::file_size(oursFile)) / 1e6);

        // One status query in process, on a finished task: the floor of every poll.
        constexpr int kQueries = 200000;
        RebuildStatus answer;
        const double queryTime = seconds([&] {
            for (int i = 0; i < kQueries; ++i)
                client.engine().taskStatus(client.lastTask(), 0, answer);
        });
        std::printf("%-44s %7.2f us\n", "one status query (in process)",
                    queryTime / kQueries * 1e6);

        // A task's fixed cost: a full start-to-finished cycle on a 10-row table.
        const fs::path tiny = dir / "tiny";
        DemoOptions small;
        small.tables = 1;
        small.rows = 10;
        small.deletedFraction = 0;
        writeDemoAlias(tiny, small);
        Client tinyClient(tiny);
        constexpr int kTasks = 200;
        const double taskTime = seconds([&] {
            for (int i = 0; i < kTasks; ++i)
                tinyClient.run("Orders", 1);
        });
        std::printf("%-44s %7.2f ms\n", "fixed cost of one task (10-row table)",
                    taskTime / kTasks * 1e3);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
