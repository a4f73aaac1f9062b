// What failed concurrent rebuilds of ours left in a PostgreSQL database, until it is dropped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ffserver {

// A concurrent rebuild of ours that failed: the invalid copies it may have left.
struct PostgresLeftover {
    std::string index;                   // the index rebuilt
    std::set<std::string> invalidBefore; // oids of the table's invalid indexes before it ran

    // Whether the invalid index `oid` named `name` is a copy this rebuild made: REINDEX
    // CONCURRENTLY names them <index>_ccnew[N] and <index>_ccold[N], and it was not there
    // before. (No one else can rebuild the same index concurrently meanwhile: the two would
    // wait for each other's lock.)
    bool isOurs(const std::string& oid, const std::string& name) const;
};

// The leftovers of one alias, by table oid, kept in memory and, when a file is given, in
// that file too, so that a server started anew still knows them. Thread-safe. Never throws
// for the file: one that cannot be read or written leaves the memory copy alone to go by.
class PostgresLeftovers {
public:
    // Reads `file` when it exists; an empty path keeps everything in memory only.
    explicit PostgresLeftovers(std::filesystem::path file);

    // Notes a leftover of the table before its rebuild runs.
    void add(const std::string& tableOid, const PostgresLeftover& leftover);
    // Takes the table's leftovers out, for dropping; put back the ones still there.
    std::vector<PostgresLeftover> take(const std::string& tableOid);
    void putBack(const std::string& tableOid, const std::vector<PostgresLeftover>& leftovers);
    // Forgets the leftovers noted for a rebuild of `index` of the table that ended well.
    void forget(const std::string& tableOid, const std::string& index);
    // Whether the invalid index `oid` named `name` of the table is a noted leftover.
    bool isNoted(const std::string& tableOid, const std::string& oid,
                 const std::string& name) const;
    // The tables that have leftovers noted.
    std::vector<std::string> tables() const;

private:
    void saveLocked() const;

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<PostgresLeftover>> byTable_;
};

} // namespace ffserver
