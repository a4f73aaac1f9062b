// A directory alias over a file storage.
#include "ffserver/sqlite/DirectoryStorage.h"

#include "ffserver/engine/ResultMapping.h"

namespace ffserver {

namespace fs = std::filesystem;

namespace {

// The file storage's answer, with SQLite's words for its failure as the reason.
template <class Call> Status withSqliteReason(Call call) {
    takeSqliteReason(); // what an earlier call on this thread left is not ours
    const ResultCode rc = call();
    // Taken on success too, so that no reason stays behind on this thread. Without one, the caller
    // gets the bare code.
    const std::string why = takeSqliteReason();
    if (rc == kOk || why.empty())
        return rc;
    return Status(rc, "SQLite: " + why);
}

} // namespace

DirectoryStorage::DirectoryStorage(fs::path directory, std::unique_ptr<Storage> files)
    : directory_(std::move(directory)), files_(std::move(files)) {}

// Checks the directory and names its lock scope; nothing is opened or kept, so later calls still
// meet a directory that has since vanished.
Status DirectoryStorage::open(std::string& lockScope) {
    std::error_code error;
    if (!fs::is_directory(directory_, error))
        return Status(kIoError, "directory " + directory_.string() + ": " +
                                    (error ? error.message() : "not a directory"));
    // Resolves symbolic links and dots, so "/data/a" and "/data/b/../a" end up with one scope.
    const fs::path canonical = fs::canonical(directory_, error);
    if (error)
        return Status(kIoError, "directory " + directory_.string() + ": " + error.message());
    lockScope = "dir:" + canonical.string();
    return kOk;
}

std::string DirectoryStorage::tableExtension() const {
    return files_->tableExtension();
}

Status DirectoryStorage::listTables(std::vector<std::string>& names) {
    // The lambda may capture by reference because it runs before withSqliteReason returns.
    return withSqliteReason([&] { return files_->listTables(directory_, names); });
}

Status DirectoryStorage::probeTable(const std::string& table, bool& writable) {
    return withSqliteReason([&] { return files_->probeTable(ref(table), writable); });
}

// Asks probeTable first and passes its failure on unchanged, SQLite's reason included. Only a
// table that was probed successfully but is not writable becomes kTableReadOnly.
Status DirectoryStorage::checkMayChange(const std::string& table) {
    bool writable = false;
    if (Status found = probeTable(table, writable); !found.ok())
        return found;
    if (!writable)
        return Status(kTableReadOnly,
                      "the table file " +
                          (directory_ / (table + files_->tableExtension())).string() +
                          " or its directory has no write permission");
    return kOk;
}

Status DirectoryStorage::readDictionary(const std::string& table, Dictionary& dictionary) {
    return withSqliteReason([&] { return files_->readDictionary(ref(table), dictionary); });
}

Status DirectoryStorage::rebuildIndex(const std::string& table, std::int32_t indexNumber,
                                      const std::string& indexName, TaskProgress& progress) {
    // The call runs on the calling thread, as it must for its SQLite reason to be found
    // afterwards.
    return withSqliteReason(
        [&] { return files_->rebuildIndex(ref(table), indexNumber, indexName, progress); });
}

Status DirectoryStorage::pack(const std::string& table, TaskProgress& progress) {
    return withSqliteReason([&] { return files_->pack(ref(table), progress); });
}

// Asks the file system, not SQLite, and gives -1 when the size cannot be read, so an empty file
// (0) stays distinct from a missing one.
std::int64_t DirectoryStorage::tableSize(const std::string& table) {
    std::error_code error;
    const auto size =
        std::filesystem::file_size(directory_ / (table + files_->tableExtension()), error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

} // namespace ffserver
