// Databases in the test run's PostgreSQL cluster (started by the CTest fixture "postgres").
#pragma once

#include <string>

namespace pg_test {

// The directory holding the cluster's Unix socket. Throws std::runtime_error when no
// cluster runs (the test was started without its fixture).
std::string socketDirectory();

// A libpq address of database `database` in the cluster, as role `role`.
std::string address(const std::string& database, const std::string& role = "postgres");

// A fresh, empty database of its own, dropped (its sessions ended) when destroyed.
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    std::string address(const std::string& role = "postgres") const;
    // Runs SQL as the superuser; throws std::runtime_error with PostgreSQL's message.
    void exec(const std::string& sql) const;
    // The first column of the first row ("" when there is none).
    std::string scalar(const std::string& sql) const;
    // Waits until no transaction that had a transaction id when it was called runs any more,
    // in any database of the cluster: rows deleted before the call are then dead to VACUUM.
    // Every snapshot, VACUUM FULL's own among them, takes the oldest running transaction id of
    // the whole cluster as its horizon, so another test's write transaction in its own
    // database keeps this database's deleted rows too. Throws after two minutes, naming them.
    void awaitOlderTransactions() const;

private:
    std::string name_;
};

// Runs SQL in the maintenance database "postgres" as the superuser; throws on failure.
void execAdmin(const std::string& sql);

} // namespace pg_test
