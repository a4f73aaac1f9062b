// Databases in the test cluster.
#include "tests/postgres/PgCluster.h"

#include "ffserver/postgres/PostgresConnection.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace pg_test {

namespace {

// Joins the parts (a chain of operator+ trips a false -Wrestrict in GCC 12 at -O3).
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    // The parts are only viewed, not owned. Temporaries such as the result of std::to_string live
    // until the calling expression ends, which is long enough.
    for (const auto part : parts)
        out.append(part);
    return out;
}

// Opens a new connection for each call, so no session state carries over between statements.
// Failure to connect and failure of the statement both throw, the latter with the SQL in the
// message.
void run(const std::string& database, const std::string& sql) {
    ffserver::PostgresConnection db(address(database));
    if (!db.ok())
        throw std::runtime_error("cannot connect to " + database + ": " + db.error().message);
    if (!db.query(sql))
        throw std::runtime_error(sql + ": " + db.error().message);
}

} // namespace

// Takes the first line of the state file as the directory. A missing file and an empty first line
// end in the same error.
std::string socketDirectory() {
    std::ifstream in(CORVANE_PG_STATE);
    std::string directory;
    if (!std::getline(in, directory) || directory.empty())
        throw std::runtime_error("no PostgreSQL test cluster runs (" CORVANE_PG_STATE
                                 " is missing): run the test through ctest");
    return directory;
}

// A host that begins with a slash is taken by libpq as a directory of Unix sockets, and the port
// then selects the socket file in it. The values are inserted unquoted, so they must not contain
// spaces.
std::string address(const std::string& database, const std::string& role) {
    return join({"host=", socketDirectory(), " port=5432 dbname=", database, " user=", role});
}

// Connects to "postgres" because a database cannot be dropped over a connection to itself.
void execAdmin(const std::string& sql) {
    run("postgres", sql);
}

TestDatabase::TestDatabase() {
    static std::atomic<int> made{0};
    // The process id separates test processes sharing the cluster, and the atomic counter
    // separates objects within one process: the second database of process 4711 is "t4711_2". The
    // leading letter lets the name stand unquoted in SQL.
    name_ = join({"t", std::to_string(::getpid()), "_", std::to_string(++made)});
    execAdmin("CREATE DATABASE " + name_);
}

TestDatabase::~TestDatabase() {
    try {
        // FORCE ends sessions still connected to the database, which would otherwise make the drop
        // fail.
        execAdmin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
        // The cluster went (a test stopped it); its directory goes with the fixture.
    }
}

std::string TestDatabase::address(const std::string& role) const {
    // The qualification is needed: inside the class, the member of the same name hides the free
    // function.
    return pg_test::address(name_, role);
}

void TestDatabase::exec(const std::string& sql) const {
    run(name_, sql);
}

// Returns the first column of the first row as text, and an empty string if there are no rows.
std::string TestDatabase::scalar(const std::string& sql) const {
    ffserver::PostgresConnection db(address());
    if (!db.ok())
        throw std::runtime_error("cannot connect to " + name_ + ": " + db.error().message);
    const auto rows = db.query(sql);
    if (!rows)
        throw std::runtime_error(sql + ": " + db.error().message);
    return rows->size() ? rows->text(0, 0) : std::string();
}

// Waits for transactions with ids below a bound read once at the start. If the next id is 900
// while 870 still runs, the oldest running id stays at 870 until that one ends. Transactions that
// begin later get 900 or more and do not prolong the wait.
void TestDatabase::awaitOlderTransactions() const {
    ffserver::PostgresConnection db(address());
    const auto failed = [&](const std::string& what) {
        return std::runtime_error(what + ": " + db.error().message);
    };
    // The first transaction id not yet given out: every one below it has ended or still runs.
    const auto next = db.query("SELECT pg_snapshot_xmax(pg_current_snapshot())");
    if (!next || next->size() != 1)
        throw failed("reading the next transaction id");
    const std::string bound = next->text(0, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round is a new statement with a new snapshot, so the oldest running id can advance
        // between rounds.
        const auto ended =
            db.query("SELECT pg_snapshot_xmin(pg_current_snapshot()) >= $1::xid8", {bound});
        if (!ended || ended->size() != 1)
            throw failed("reading the oldest running transaction id");
        if (ended->text(0, 0) == "t")
            return;
    }
    // Names the sessions that hold up the wait. backend_xid has 32 bits while the bound has 64, so
    // the bound is reduced modulo 2^32: 4294967396 becomes 100. A prepared transaction has no
    // session, so an empty result is reported as one.
    const auto who =
        db.query("SELECT coalesce(string_agg(format('pid %s in %s (%s): %s', pid, datname, "
                 "application_name, left(query, 80)), '; '), 'a prepared transaction') "
                 "FROM pg_stat_activity WHERE backend_xid IS NOT NULL "
                 "AND backend_xid::text::bigint < ($1::xid8::text::bigint % 4294967296)",
                 {bound});
    throw std::runtime_error("transactions older than " + bound + " still run after two minutes: " +
                             (who && who->size() == 1 ? who->text(0, 0) : db.error().message));
}

} // namespace pg_test
