// One kind of storage as the conformance suite sees it: a fresh place holding the demo tables,
// and the database's own word on them.
#pragma once

#include "ffserver/engine/ServerConfig.h"
#include "ffserver/sqlite/DemoAlias.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace ffserver::test {

// Every call blocks; a failure of the database throws std::runtime_error.
class StorageBackend {
public:
    virtual ~StorageBackend() = default;

    // Writes the demo tables into a place of its own, made for this backend, and gives the
    // alias `name` over it, as the configuration would (its kind left to the providers). The
    // place has what the storage needs to measure its space figures. The rows the demo
    // deletes while it writes are, on return, space a pack gives back.
    virtual AliasEntry writeDemo(const std::string& name, const DemoOptions& options) = 0;
    // Another alias `name` of the place writeDemo made, its location spelt differently (as
    // an administrator might: another form of the same address or path).
    virtual AliasEntry sameplaceAlias(const std::string& name) = 0;
    // The live rows of `table`, counted by the database itself.
    virtual std::int64_t liveRows(const std::string& table) = 0;
    // "ok" when `table` and every index of it are sound; what is wrong otherwise.
    virtual std::string soundness(const std::string& table) = 0;
    // The space `table` takes with its indexes, in bytes.
    virtual std::int64_t bytes(const std::string& table) = 0;
    // Drops the index `index` of `table`, behind the server's back.
    virtual void dropIndex(const std::string& table, const std::string& index) = 0;
    // Creates the index `index` of `table` on `column`, behind the server's back.
    virtual void createIndex(const std::string& table, const std::string& index,
                             const std::string& column) = 0;
    // Deletes the rows of `table` whose integer `column` is a multiple of `every`, behind the
    // server's back; on return their space is what a pack gives back.
    virtual void deleteEvery(const std::string& table, const std::string& column, int every) = 0;
};

// A backend by name, for the suite's parameters.
struct StorageBackendMaker {
    const char* name;
    std::function<std::unique_ptr<StorageBackend>()> make;
};

// Its name, for the test names that gtest makes from parameters.
inline void PrintTo(const StorageBackendMaker& maker, std::ostream* out) {
    *out << maker.name;
}

// A directory of SQLite files in a temporary directory.
std::unique_ptr<StorageBackend> makeSqliteBackend();
// A database of its own in the test run's PostgreSQL cluster.
std::unique_ptr<StorageBackend> makePostgresBackend();

} // namespace ffserver::test
