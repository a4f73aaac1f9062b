// Databases in the test cluster.
#include "tests/postgres/PgCluster.h"

#include "ffserver/postgres/PostgresConnection.h"

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace pg_test {

namespace {

// Joins the parts (a chain of operator+ trips a false -Wrestrict in GCC 12 at -O3).
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto part : parts)
        out.append(part);
    return out;
}

void run(const std::string& database, const std::string& sql) {
    ffserver::PostgresConnection db(address(database));
    if (!db.ok())
        throw std::runtime_error("cannot connect to " + database + ": " + db.error().message);
    if (!db.query(sql))
        throw std::runtime_error(sql + ": " + db.error().message);
}

} // namespace

std::string socketDirectory() {
    std::ifstream in(CORVANE_PG_STATE);
    std::string directory;
    if (!std::getline(in, directory) || directory.empty())
        throw std::runtime_error("no PostgreSQL test cluster runs (" CORVANE_PG_STATE
                                 " is missing): run the test through ctest");
    return directory;
}

std::string address(const std::string& database, const std::string& role) {
    return join({"host=", socketDirectory(), " port=5432 dbname=", database, " user=", role});
}

void execAdmin(const std::string& sql) {
    run("postgres", sql);
}

TestDatabase::TestDatabase() {
    static std::atomic<int> made{0};
    name_ = join({"t", std::to_string(::getpid()), "_", std::to_string(++made)});
    execAdmin("CREATE DATABASE " + name_);
}

TestDatabase::~TestDatabase() {
    try {
        execAdmin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
        // The cluster went (a test stopped it); its directory goes with the fixture.
    }
}

std::string TestDatabase::address(const std::string& role) const {
    return pg_test::address(name_, role);
}

void TestDatabase::exec(const std::string& sql) const {
    run(name_, sql);
}

std::string TestDatabase::scalar(const std::string& sql) const {
    ffserver::PostgresConnection db(address());
    if (!db.ok())
        throw std::runtime_error("cannot connect to " + name_ + ": " + db.error().message);
    const auto rows = db.query(sql);
    if (!rows)
        throw std::runtime_error(sql + ": " + db.error().message);
    return rows->size() ? rows->text(0, 0) : std::string();
}

} // namespace pg_test
