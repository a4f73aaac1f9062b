// A directory alias over a file storage.
#include "ffserver/DirectoryStorage.h"

namespace ffserver {

namespace fs = std::filesystem;

// Takes ownership of the file storage. Most calls below only turn a table name into a reference
// within directory_ and pass it on.
DirectoryStorage::DirectoryStorage(fs::path directory, std::unique_ptr<Storage> files)
    : directory_(std::move(directory)), files_(std::move(files)) {}

// Sets lockScope only on success; on kIoError the caller's text is unchanged.
ResultCode DirectoryStorage::open(std::string& lockScope) {
    std::error_code error;
    if (!fs::is_directory(directory_, error))
        return kIoError;
    // Resolves links and dot parts, so that two spellings of one folder get the same scope:
    // without links, "/data/a" and "/data/b/../a" both give "dir:/data/a". The directory test
    // above is still needed, as canonical accepts a plain file too.
    const fs::path canonical = fs::canonical(directory_, error);
    if (error)
        return kIoError;
    lockScope = "dir:" + canonical.string();
    return kOk;
}

std::string DirectoryStorage::tableExtension() const {
    return files_->tableExtension();
}

ResultCode DirectoryStorage::listTables(std::vector<std::string>& names) {
    return files_->listTables(directory_, names);
}

ResultCode DirectoryStorage::probeTable(const std::string& table, bool& writable) {
    return files_->probeTable(ref(table), writable);
}

ResultCode DirectoryStorage::readDictionary(const std::string& table, Dictionary& dictionary) {
    return files_->readDictionary(ref(table), dictionary);
}

ResultCode DirectoryStorage::rebuildIndex(const std::string& table, std::int32_t indexNumber,
                                          const std::string& indexName, TaskProgress& progress) {
    return files_->rebuildIndex(ref(table), indexNumber, indexName, progress);
}

ResultCode DirectoryStorage::pack(const std::string& table, TaskProgress& progress) {
    return files_->pack(ref(table), progress);
}

std::int64_t DirectoryStorage::tableSize(const std::string& table) {
    std::error_code error;
    // Takes the table name without its extension. The error_code form does not throw, so a missing
    // file comes back as -1.
    const auto size =
        std::filesystem::file_size(directory_ / (table + files_->tableExtension()), error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

} // namespace ffserver
