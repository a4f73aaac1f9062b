// An alias that is a directory of table files, kept by a file storage (SqliteStorage).
#pragma once

#include "ffserver/engine/AliasStorage.h"
#include "ffserver/sqlite/Storage.h"

#include <filesystem>
#include <memory>

namespace ffserver {

// Forwards each call to `files` with the alias's directory. Thread-safe as `files` is.
class DirectoryStorage final : public AliasStorage {
public:
    DirectoryStorage(std::filesystem::path directory, std::unique_ptr<Storage> files);

    // kIoError when the directory is missing or not a directory; the lock scope is its
    // canonical path, so that two aliases of one folder share their table locks.
    Status open(std::string& lockScope) override;
    std::string tableExtension() const override;
    Status listTables(std::vector<std::string>& names) override;
    Status probeTable(const std::string& table, bool& writable) override;
    // kTableReadOnly names the table file that the server may not write.
    Status checkMayChange(const std::string& table) override;
    Status readDictionary(const std::string& table, Dictionary& dictionary) override;
    Status rebuildIndex(const std::string& table, std::int32_t indexNumber,
                        const std::string& indexName, TaskProgress& progress) override;
    Status pack(const std::string& table, TaskProgress& progress) override;
    // The size of the table's file.
    std::int64_t tableSize(const std::string& table) override;

private:
    TableRef ref(const std::string& table) const { return {directory_, table}; }

    const std::filesystem::path directory_;
    const std::unique_ptr<Storage> files_;
};

} // namespace ffserver
