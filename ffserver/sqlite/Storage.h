// The file storage interface of directory aliases: how table files in a directory are kept,
// listed, described, rebuilt and packed. DirectoryStorage puts one directory in front of it
// for the engine, which talks only to AliasStorage.
#pragma once

#include "ffserver/engine/Engine.h"
#include "ffserver/engine/TaskProgress.h"
#include "ffserver/engine/WireNames.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ffserver {

// A table of an alias: the alias's directory and the table's (already validated) name.
struct TableRef {
    std::filesystem::path directory;
    std::string name;
};

// Every call is thread-safe and blocks for its work; none throws (failures are result
// codes). Callers hold the engine's table lock that fits the call.
class Storage {
public:
    virtual ~Storage() = default;

    // The extension of table files, with its dot, e.g. ".ffdb".
    virtual std::string tableExtension() const = 0;

    // The names (without extension) of the tables in `directory`, in no particular order.
    virtual ResultCode listTables(const std::filesystem::path& directory,
                                  std::vector<std::string>& names) const = 0;

    // kOk when the table exists; `writable` says whether the server may change it.
    virtual ResultCode probeTable(const TableRef& table, bool& writable) const = 0;

    // The table's fields and indexes; index 0 (no name) first, then its own indexes.
    virtual ResultCode readDictionary(const TableRef& table, Dictionary& dictionary) const = 0;

    // Rebuilds index `indexNumber` (0: a pass over the record structure). Atomic. A non-empty
    // `indexName` names the index meant, as AliasStorage::rebuildIndex says.
    virtual ResultCode rebuildIndex(const TableRef& table, std::int32_t indexNumber,
                                    const std::string& indexName, TaskProgress& progress) = 0;

    // Compacts the table, dropping the space of deleted rows. Atomic.
    virtual ResultCode pack(const TableRef& table, TaskProgress& progress) = 0;
};

} // namespace ffserver
