// What must hold before a table is packed online with pg_repack, checked before it starts.
#pragma once

#include "ffserver/engine/WireNames.h"
#include "ffserver/postgres/PostgresDiskCheck.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ffserver {

class PostgresConnection;

// What the pack will copy, measured by the checks and used for its percentage.
struct PostgresRepackSizes {
    std::int64_t heapBytes = 0;           // the heap's main fork, which the copy fills anew
    std::vector<std::string> indexOids;   // the table's valid indexes
    std::vector<std::int64_t> indexBytes; // and each one's size
    PostgresDiskNeed disk;                // what the copy needs where, as checked
};

// Refuses, with why and what to run instead, a table that pg_repack cannot pack on `db`,
// before anything is written: a materialized view, an UNLOGGED table, a partitioned table
// (its partitions are packed instead) or a table without a primary key or a not-null unique
// index (kCannotPackOnline each), the extension not installed in the database (kTaskFailed),
// a role that is no superuser (kNotPermitted: pg_repack's own functions demand one), and too
// little free disk space for the copy (checkDiskRoom, with `disk`). Fills `sizes` as it goes.
// A failed statement answers kTaskFailed with `dbFailed` set, for the caller to map with
// PostgreSQL's reason. Blocks for a few catalog reads.
Status checkOnlinePack(PostgresConnection& db, const std::string& tableOid,
                       const std::string& table, const PostgresDiskSettings& disk,
                       PostgresRepackSizes& sizes, bool& dbFailed);

} // namespace ffserver
