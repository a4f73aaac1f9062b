// The SQLite storage: one SQLite file per table.
//
// A table `Name` of an alias is the file `<alias directory>/Name.ffdb`. The file holds one
// SQLite table named "data" (the records) and that table's indexes. Index numbers: 0 is the
// record order (the rowid b-tree of "data"); 1..n are the indexes of "data" in the order they
// were created (the rowid order of their sqlite_schema rows, which REINDEX leaves alone and
// VACUUM keeps), so a rebuilt or packed table keeps each index's number and name.
//
// Rebuilding index n >= 1 is `REINDEX` of that index in one transaction. Rebuilding index 0
// reads every record of "data" in rowid order, decoding each in full (overflow pages too) and
// checking that rowids strictly rise; a damaged b-tree or record answers kCorruptTable. It
// changes nothing, so it is atomic by nature. Packing copies the live records into
// `Name.ffdb.pack-tmp` beside the table with `VACUUM INTO`, checks the copy's row count,
// fsyncs it, renames it over the table file and fsyncs the directory: a kill leaves either
// the old file or the new one. Rebuilds use SQLite's rollback journal with synchronous=FULL,
// so a kill rolls them back on next open.
//
// Whoever may create files in an alias directory must not reach other files through it: a
// table file that is a symbolic link is refused (kTableIsLink), SQLite opens nothing through
// a link, and the pack's temporaries are made afresh (O_EXCL, O_NOFOLLOW), changed through
// their descriptors and renamed relative to the directory only while still ours. What a
// killed pack left (its temporary and journal) goes when the table is next opened or
// packed, or when the server starts.
//
// A table may be written when the file and its directory are writable for the server
// (faccessat W_OK with the effective ids) AND both carry at least one write permission bit:
// so a 0444 file or a 0555 directory counts as read-only even for root.
//
// This is the storage of a directory alias: every call is thread-safe and blocks for its
// work; none throws (failures are result codes with SQLite's words as the reason).
#pragma once

#include "ffserver/engine/AliasStorage.h"
#include "ffserver/sqlite/SqliteSpace.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ffserver {

// A table of an alias: the alias's directory and the table's (already validated) name.
struct TableRef {
    std::filesystem::path directory;
    std::string name;
};

class SqliteStorage final : public AliasStorage {
public:
    static constexpr const char* kExtension = ".ffdb";
    static constexpr const char* kDataTable = "data";
    static constexpr const char* kPackSuffix = ".pack-tmp";

    // The storage of the alias whose tables are the files in `directory`. Touches nothing yet.
    explicit SqliteStorage(std::filesystem::path directory);

    // kIoError when the directory is missing or not a directory; the lock scope is its
    // canonical path, so that two aliases of one folder share their table locks.
    Status open(std::string& lockScope) override;
    // ".ffdb".
    std::string tableExtension() const override { return kExtension; }
    Status listTables(std::vector<std::string>& names) override;
    Status probeTable(const std::string& table, bool& writable) override;
    // kTableReadOnly names the table file that the server may not write.
    Status checkMayChange(const std::string& table) override;
    Status readDictionary(const std::string& table, Dictionary& dictionary) override;
    // Atomic: a kill leaves the table as it was or as it is after.
    Status rebuildIndex(const std::string& table, std::int32_t indexNumber,
                        const std::string& indexName, TaskProgress& progress) override;
    // Atomic, as rebuildIndex.
    Status pack(const std::string& table, const PackOptions& options, TaskProgress& progress,
                PackOutcome& outcome) override;
    // Small b-trees of the table file read whole through dbstat (Measured), large ones
    // sampled as setSpaceSampling says (Sampled): SqliteSpace.h.
    Status measureSpace(const std::string& table, const SpaceScope& scope, TaskProgress& progress,
                        TableSpace& space) override;
    // How measureSpace reads large b-trees from now on (by default as SpaceSampling's
    // defaults say); e.g. sampleFromPages 0 samples every tree, a huge one none. Not
    // thread-safe: set it before the storage is shared.
    void setSpaceSampling(const SpaceSampling& sampling) { sampling_ = sampling; }
    // The size of the table's file.
    std::int64_t tableSize(const std::string& table) override;

    // The file that holds `table`.
    static std::filesystem::path tableFile(const TableRef& table);
    // Removes what killed tasks left beside the table: temporaries of our naming that no live
    // task holds, their journals, and links planted at the names of SQLite's journal files.
    // Blocks on the file system; never throws; never follows a link.
    static void removeLeftovers(const TableRef& table);
    // The same for every table of an alias directory (at server start).
    static void removeLeftovers(const std::filesystem::path& directory);

private:
    TableRef ref(const std::string& table) const { return {directory_, table}; }

    const std::filesystem::path directory_;
    SpaceSampling sampling_;
};

} // namespace ffserver
