// The online pack against VACUUM FULL on a pgbench table of 2,000,000 rows with a third
// deleted: the writers' longest stall and their throughput while each runs (pgbench -c 4 -j 2
// -N on the same table, from its per-transaction log), the pack's time and the size it leaves
// on the quiet table, and after every pack the table's soundness (amcheck on every index, no
// invalid index, nothing of pg_repack's left, the row count kept).
#include "bench/common/Goal.h"
#include "ffserver/engine/TaskProgress.h"
#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresStorage.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace ffserver;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The pack reports its progress here and every report is dropped. stopRequested answers false
// throughout, so no run is cut short by a cancel and each time is that of a whole pack.
class QuietProgress final : public TaskProgress {
public:
    void setRowsTotal(std::int64_t) override {}
    void report(std::int64_t, double) override {}
    void setPhase(TaskPhase) override {}
    bool stopRequested() const override { return false; }
};

// Set once in main before any other call; address() and the pgbench commands read it.
std::string g_socket;
const char* const kDatabase = "bench";

std::string address() {
    return "host=" + g_socket + " port=5432 dbname=" + kDatabase + " user=postgres";
}

// The fallback is the bare name, which the shell then looks up on PATH.
std::string tool(const char* name) {
    const std::string preferred = std::string("/usr/lib/postgresql/15/bin/") + name;
    return fs::exists(preferred) ? preferred : name;
}

// A non-zero exit throws, and main's catch then ends the whole bench: later figures would rest on
// a table that was not made.
void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// First column of the first row, or an empty string when no row comes back, on which the callers'
// std::stoll throws. The connection lives for this one call, so none is left open when freshTable
// next runs dropdb, which refuses a database somebody is connected to.
std::string scalar(const std::string& sql) {
    PostgresConnection db(address());
    const auto rows = db.query(sql);
    if (!rows)
        throw std::runtime_error(sql + ": " + db.error().message);
    return rows->size() ? rows->text(0, 0) : std::string();
}

// Seconds since the Unix epoch. pgbench's log stamps transactions in the same epoch, so the pack's
// window can be compared with them directly; this is why Clock is the system clock here and not a
// steady one.
double seconds(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A fresh pgbench database at scale 20 with a third of the accounts deleted.
void freshTable() {
    // The assignments hold for one command only, so each tool in the chain below gets its own
    // copy.
    const std::string env = "PGHOST='" + g_socket + "' PGPORT=5432 PGUSER=postgres ";
    shell(env + tool("dropdb") + " --if-exists " + kDatabase + " && " + env + tool("createdb") +
          " " + kDatabase);
    // pgbench makes 100,000 accounts per unit of scale, so 20 gives 2,000,000.
    shell(env + tool("pgbench") + " -i -s 20 -q " + kDatabase + " >/dev/null 2>&1");
    PostgresConnection db(address());
    // The extensions went with the dropped database and are created anew each time. The delete
    // takes the 666,666 multiples of three and leaves 1,333,334 rows. The checkpoint writes the
    // dirty pages out now, so that this work does not fall into the timed pack.
    for (const char* sql : {"CREATE EXTENSION pg_repack", "CREATE EXTENSION amcheck",
                            "DELETE FROM pgbench_accounts WHERE aid % 3 = 0", "CHECKPOINT"})
        if (!db.query(sql))
            throw std::runtime_error(std::string(sql) + ": " + db.error().message);
}

// One pack's outcome. An empty why means nothing has failed so far, and sound can be true only
// then; lockHeldMs keeps its -1 for VACUUM FULL, which has no such figure.
struct Packed {
    double seconds = 0;
    Clock::time_point start, end;
    std::int64_t size = 0;
    std::int64_t lockHeldMs = -1;
    bool sound = false;
    std::string why;
};

// Packs pgbench_accounts, online through our storage or with VACUUM FULL, then checks it.
Packed pack(bool online, std::int64_t rows) {
    Packed result;
    // Taken before either branch connects, so setting up is part of both times.
    result.start = Clock::now();
    if (online) {
        PostgresStorage::Settings settings;
        settings.aliasName = "bench";
        settings.conninfo = address();
        settings.lockTimeoutMs = 60000;
        PostgresStorage storage(settings, nullptr);
        QuietProgress progress;
        PackOptions options;
        options.online = true;
        PackOutcome outcome;
        const Status rc = storage.pack("pgbench_accounts", options, progress, outcome);
        // A failed pack is recorded, not thrown: the run goes on and main prints the reason with
        // the unsound ones.
        if (!rc.ok())
            result.why = "pack failed: " + std::to_string(rc.code()) + " " + rc.reason();
        result.lockHeldMs = outcome.lockHeldMs;
    } else {
        PostgresConnection db(address());
        if (!db.query("VACUUM FULL pgbench_accounts"))
            result.why = db.error().message;
    }
    // The end is fixed before the size and soundness queries, which would otherwise lengthen both
    // the pack's time and the window in which stalls are looked for.
    result.end = Clock::now();
    result.seconds = seconds(result.end) - seconds(result.start);
    result.size = std::stoll(scalar("SELECT pg_total_relation_size('pgbench_accounts')"));
    // One row of five numbers parted by spaces, in the order they are read back below.
    // bt_index_check raises an error on a damaged index, so damage surfaces as an exception from
    // scalar, not as a count; its true also asks that each heap row has its index entry.
    const std::string checked = scalar(
        "SELECT (SELECT count(*) FROM (SELECT bt_index_check(i.indexrelid, true) FROM pg_index i "
        "JOIN pg_class c ON c.oid = i.indrelid WHERE c.relname LIKE 'pgbench\\_%') x) || ' ' || "
        "(SELECT count(*) FROM pg_index WHERE NOT indisvalid) || ' ' || "
        "(SELECT count(*) FROM pg_trigger WHERE tgname = 'repack_trigger') || ' ' || "
        "(SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = 'repack' AND c.relkind = 'r') || ' ' || "
        "(SELECT count(*) FROM pgbench_accounts)");
    std::istringstream in(checked);
    std::int64_t indexes = 0, invalid = 0, triggers = 0, tables = 0, count = 0;
    in >> indexes >> invalid >> triggers >> tables >> count;
    // At least three indexes, as pgbench gives accounts, branches and tellers a primary key each.
    // The row count can be held to an exact number even under writers, because -N transactions
    // update accounts and insert into history but never add or remove an account.
    result.sound = result.why.empty() && indexes >= 3 && invalid == 0 && triggers == 0 &&
                   tables == 0 && count == rows;
    if (result.why.empty() && !result.sound)
        result.why = "after the pack: " + checked +
                     " (indexes checked, invalid, triggers, log tables, rows; rows expected " +
                     std::to_string(rows) + ")";
    return result;
}

struct Writers {
    double worstStall = 0; // seconds, the longest transaction begun during the pack
    double rateDuring = 0; // transactions per second during the pack
    double rateBefore = 0; // and in the seconds before it
};

// Runs pgbench -c 4 -j 2 -N for `total` seconds, the pack `warm` seconds in; reads its
// per-transaction log.
Writers underWriters(bool online, std::int64_t rows, int warm, int total, Packed& packed) {
    const fs::path dir =
        fs::temp_directory_path() / ("corvane-repack-bench-" + std::to_string(::getpid()));
    // Every file in this directory is read as a log, so leftovers of an earlier process with the
    // same id must go first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string command = "PGHOST='" + g_socket + "' PGPORT=5432 PGUSER=postgres " +
                                tool("pgbench") + " -c 4 -j 2 -N -T " + std::to_string(total) +
                                " --log --log-prefix='" + (dir / "tx").string() + "' " + kDatabase +
                                " >/dev/null 2>&1";
    const auto started = Clock::now();
    int writersExit = 0;
    // std::system blocks until pgbench ends, hence the thread. It writes writersExit, which is
    // read only after the join, so the plain int needs no lock.
    std::thread writers([&] { writersExit = std::system(command.c_str()); });
    std::this_thread::sleep_for(std::chrono::seconds(warm));
    packed = pack(online, rows);
    writers.join();
    if (writersExit != 0)
        throw std::runtime_error("pgbench failed: " + command);
    Writers result;
    const double from = seconds(packed.start), to = seconds(packed.end);
    // The first second is left out, while pgbench is still starting and connecting. With a warm-up
    // of 5 s the rate before the pack thus rests on about 4 s.
    const double warmFrom = seconds(started) + 1;
    std::int64_t during = 0, before = 0;
    // Each of the two pgbench threads writes a log of its own, so the figures are gathered over
    // all files.
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        long client, number, script, epoch, micros;
        double latency;
        while (in >> client >> number >> latency >> script >> epoch >> micros) {
            // The log gives the moment a transaction ended and its latency in microseconds. One
            // that ended at 1000.5 s with a latency of 2500000 therefore began at 998.0 s.
            const double end = static_cast<double>(epoch) + static_cast<double>(micros) / 1e6;
            const double begin = end - latency / 1e6;
            // Stalls go by the beginning: a transaction held up by the pack's lock may end only
            // after the pack has, and would be missed if its end had to lie in the window.
            if (begin >= from && begin <= to)
                result.worstStall = std::max(result.worstStall, latency / 1e6);
            // Rates go by the end, so each transaction counts once, either during or before. Those
            // that end after the pack count in neither.
            if (end >= from && end <= to)
                ++during;
            else if (end >= warmFrom && end < from)
                ++before;
        }
    }
    fs::remove_all(dir);
    // The floor of a millisecond keeps an empty window from dividing by zero.
    result.rateDuring = static_cast<double>(during) / std::max(to - from, 1e-3);
    result.rateBefore = static_cast<double>(before) / std::max(from - warmFrom, 1e-3);
    return result;
}

void line(const char* what, const std::string& figure, const std::string& goal) {
    std::printf("%-58s %-26s %s\n", what, figure.c_str(), goal.c_str());
}

std::string fixed(double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f%s", value, unit);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: repack_bench SOCKET-DIRECTORY\n");
        return 2;
    }
    g_socket = argv[1];
    try {
        freshTable();
        // The count expected after all four packs: each freshTable deletes the same rows, so it is
        // taken once.
        const std::int64_t rows = std::stoll(scalar("SELECT count(*) FROM pgbench_accounts"));
        // The quiet table: time and size.
        const Packed quietFull = pack(false, rows);
        // A packed table has nothing left to give back, so each pack starts from a fresh one.
        freshTable();
        const Packed quietOnline = pack(true, rows);
        // Under writers.
        freshTable();
        Packed busyFull;
        const int warm = 5;
        // The writers must outlast the pack, which runs slower beside them, so they get four times
        // its quiet time and 8 s more. A quiet time of 3.2 s gives 5 + 12 + 8 = 25 s, the cast
        // dropping the fraction.
        const int total = warm + static_cast<int>(quietFull.seconds * 4) + 8;
        const Writers full = underWriters(false, rows, warm, total, busyFull);
        freshTable();
        Packed busyOnline;
        const Writers online = underWriters(
            true, rows, warm, warm + static_cast<int>(quietOnline.seconds * 4) + 8, busyOnline);

        std::printf("pgbench scale 20 (%lld rows after deleting a third), 4 writers (-N)\n",
                    static_cast<long long>(rows));
        line("VACUUM FULL on the quiet table", fixed(quietFull.seconds, " s"), "(baseline)");
        line("online pack on the quiet table", fixed(quietOnline.seconds, " s"), "");
        line("  time against VACUUM FULL", fixed(quietOnline.seconds / quietFull.seconds, "x"),
             bench::GoalAtMost(quietOnline.seconds / quietFull.seconds, 2.0));
        const double sizeRatio =
            static_cast<double>(quietOnline.size) / static_cast<double>(quietFull.size);
        line("  size after against VACUUM FULL's", fixed(sizeRatio, "x"),
             bench::GoalAtMost(sizeRatio, 1.05));
        line("writers' longest stall during VACUUM FULL", fixed(full.worstStall, " s"),
             "(baseline)");
        line("writers' longest stall during the online pack", fixed(online.worstStall, " s"),
             bench::GoalAtMost(online.worstStall, 1.0, " s"));
        line("  the pack's longest exclusive hold (its own figure)",
             std::to_string(busyOnline.lockHeldMs) + " ms", "");
        // With no transaction before the pack there is nothing to compare with; 0 then reads as a
        // missed goal. For example, 900 tx/s during against 1200 before is 0.75x, which meets
        // 0.60x.
        const double kept = online.rateBefore > 0 ? online.rateDuring / online.rateBefore : 0;
        line("writers' throughput during the online pack", fixed(online.rateDuring, " tx/s"), "");
        line("  against without it (same run, before)", fixed(kept, "x"),
             kept >= 0.6 ? "(goal >= 0.60x) met" : "(goal >= 0.60x) NOT met");
        bool allSound = true;
        for (const Packed* p :
             std::vector<const Packed*>{&quietFull, &quietOnline, &busyFull, &busyOnline}) {
            // The loop does not stop at the first unsound pack, so each one's reason is printed.
            allSound = allSound && p->sound;
            if (!p->sound)
                std::printf("  unsound: %s\n", p->why.c_str());
        }
        line("after every pack: amcheck, no invalid index, no leftovers, rows kept",
             allSound ? "all four sound" : "NOT all sound", allSound ? "met" : "NOT met");
        // Missed goals and unsound packs still end in 0; only an exception gives 1.
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "repack bench: %s\n", e.what());
        return 1;
    }
}
