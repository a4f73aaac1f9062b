// What must hold before a table is packed online with pg_repack, checked before it starts.
#pragma once

#include "ffserver/engine/WireNames.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ffserver {

class PostgresConnection;

// The free bytes of the file system holding `directory`, or -1 when it cannot be known (the
// directory is not on this machine or not readable by us).
using FreeSpaceProbe = std::function<std::int64_t(const std::string& directory)>;

// statvfs of `directory`: the bytes an unprivileged writer may still use there; -1 on error.
std::int64_t freeSpaceOf(const std::string& directory);

// What the pack will copy, measured by the checks and used for its percentage.
struct PostgresRepackSizes {
    std::int64_t liveHeapBytes = 0;       // the heap's size less its dead share, plus TOAST
    std::vector<std::string> indexOids;   // the table's valid indexes
    std::vector<std::int64_t> indexBytes; // and each one's size
    std::int64_t needBytes = 0;           // what the copy needs: live heap plus all indexes
};

// Refuses, with what is missing and what to run, a table that pg_repack cannot pack on `db`:
// the extension not installed in the database (kTaskFailed), a role that is no superuser
// (kTableReadOnly: pg_repack's own functions demand one), a table without a primary key or a
// not-null unique index (kTaskFailed), and less free space where the data directory lies
// than the copy needs, when that directory is on this machine (kTaskFailed, both figures
// given). Fills `sizes` as it goes. A failed statement answers kTaskFailed with `dbFailed`
// set, for the caller to map with PostgreSQL's reason. Blocks for a few catalog reads.
Status checkOnlinePack(PostgresConnection& db, const std::string& tableOid,
                       const std::string& table, const FreeSpaceProbe& freeSpace,
                       PostgresRepackSizes& sizes, bool& dbFailed);

// `bytes` as people read it, with the exact figure: "12.3 MB (12345678 bytes)".
std::string bytesText(std::int64_t bytes);

} // namespace ffserver
