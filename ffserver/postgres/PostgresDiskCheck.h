// Whether the file systems of a PostgreSQL database have room for a full copy of a table,
// checked before a pack (VACUUM FULL, or pg_repack online) writes one.
//
// A pack writes a new heap, a new TOAST and every index anew beside the old ones, which go
// only at its end, and the write-ahead log records all of it (unless wal_level is minimal).
// So the need is measured from the relations themselves, never from the statistics
// collector, which says nothing after pg_stat_reset(), a crash or a failover: the table's
// heap with its TOAST (pg_table_size), each index (pg_relation_size), and as much again for
// the WAL. Each part needs room where it is written: the table's tablespace, each index's,
// and the file system of pg_wal (the data directory's, or where its link points). Where two
// of these share one file system, their needs add up. Each file system must have the need
// plus a margin free.
//
// Only a server on this machine (a Unix socket or a loopback address, with its data
// directory there) can be looked at; elsewhere the check cannot be made, and the pack is
// refused unless the alias says to go without it.
#pragma once

#include "ffserver/engine/WireNames.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ffserver {

class PostgresConnection;

// The free bytes of the file system holding `directory`, or -1 when it cannot be known (the
// directory is not on this machine or not reachable by us).
using FreeSpaceProbe = std::function<std::int64_t(const std::string& directory)>;

// statvfs of `directory`: the bytes an unprivileged writer (PostgreSQL) may still use there;
// -1 on error.
std::int64_t freeSpaceOf(const std::string& directory);

// How the check is made: the alias's settings, and the probe (a test gives a smaller figure).
struct PostgresDiskSettings {
    bool check = true;                              // alias-disk-check; off: none made
    double marginPercent = 10;                      // of the need on each file system
    std::int64_t marginBytes = 256LL * 1024 * 1024; // and this much more
    FreeSpaceProbe freeSpace;                       // empty: freeSpaceOf
};

// Reads an alias-disk-margin value: "P%", "SIZE" or both joined by "+" (e.g. "10% + 256MB";
// sizes in B, kB, MB, GB or TB, 1024-based as PostgreSQL counts them; "0" for none). Gives
// "" and fills `settings`'s margin, or says what is wrong.
std::string readDiskMargin(const std::string& text, PostgresDiskSettings& settings);

// One file system a pack writes to: what goes there and how much room it has.
struct PostgresDiskPlace {
    std::string where;          // what it holds, e.g. "tablespace pg_default (/var/lib/...)"
    std::string directory;      // the directory looked at
    std::int64_t needBytes = 0; // what the pack writes there
    std::int64_t marginBytes = 0;
    std::int64_t freeBytes = -1;
};

// What a pack of one table needs, as measured.
struct PostgresDiskNeed {
    std::int64_t tableBytes = 0; // heap and TOAST (pg_table_size)
    std::int64_t indexBytes = 0; // every index (the sum of pg_relation_size)
    std::int64_t walBytes = 0;   // what the WAL records: the above, 0 with wal_level minimal
    std::vector<PostgresDiskPlace> places;
    std::string notMade; // why no check was made (alias-disk-check off), for the log
};

// Refuses with kTaskFailed, naming the need, the margin and the free space of each file
// system that lacks room, the pack of table `table` (oid `tableOid`) that `doing` names
// (e.g. "pack table \"t\" online"). Where the check cannot be made (the server is not on this
// machine, or the role may not read where its data directory is) refuses with kTaskFailed
// saying so, unless settings.check is off. Fills `need`. A failed statement answers
// kTaskFailed with `dbFailed` set, for the caller to map with PostgreSQL's reason (a lock
// held on the table ends its wait after lock_timeout). Blocks for two catalog reads.
Status checkDiskRoom(PostgresConnection& db, const std::string& tableOid, const std::string& doing,
                     const PostgresDiskSettings& settings, PostgresDiskNeed& need, bool& dbFailed);

// `bytes` as people read it, with the exact figure: "12.3 MB (12345678 bytes)".
std::string bytesText(std::int64_t bytes);

} // namespace ffserver
