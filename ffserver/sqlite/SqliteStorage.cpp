// Tables kept as SQLite files: listing, dictionary, index rebuilds and packs.
#include "ffserver/sqlite/SqliteStorage.h"

#include "ffserver/engine/TableName.h"
#include "ffserver/sqlite/SqliteBulkTuning.h"
#include "ffserver/sqlite/SqliteConnection.h"
#include "ffserver/sqlite/SqliteErrors.h"
#include "ffserver/sqlite/SqliteSpace.h"
#include "ffserver/sqlite/SqliteTransaction.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ffserver {

namespace fs = std::filesystem;

namespace {

// SQLite calls the progress handler once per this many virtual machine steps: often enough
// to move a bar smoothly, rarely enough to cost nothing measurable.
constexpr int kProgressPeriod = 1000;
// Rows copied into the in-memory sample that measures the work per row.
constexpr int kSampleRows = 2000;
// A pack's copy is this share of its work; checking, syncing and renaming the rest.
constexpr double kCopyShare = 0.9;
// How often a pack looks at the size of the file it is writing.
constexpr auto kSizeSamplePeriod = std::chrono::milliseconds(20);

// The temporaries we make beside a table, named after its file; SQLite adds "-journal" to
// a temporary it writes. Nothing else in an alias directory has these names.
constexpr const char* kCalibrationSuffix = ".calibrate-tmp";
const char* const kTemporarySuffixes[] = {SqliteStorage::kPackSuffix, kCalibrationSuffix};
// SQLite's own companions of a table file: never links when SQLite made them.
const char* const kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

// An open directory, closed when this goes.
class DirectoryHandle {
public:
    explicit DirectoryHandle(const fs::path& directory)
        : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), error_(errno) {}
    ~DirectoryHandle() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;
    int fd() const { return fd_; }
    int error() const { return error_; }

private:
    int fd_;
    int error_;
};

// Removes the temporary `name` (and its journal) when no live task holds it: a link there, or
// a file whose lock we get and that is still the file at the name once we hold the lock.
// The journal goes first, while the name still keeps anyone from making a new temporary
// there, so that a new task's journal is never taken. False when someone holds it.
bool sweepTemporary(int directory, const std::string& name) {
    const int fd =
        ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        if (errno != ELOOP)
            return false; // cannot tell: leave it
        ::unlinkat(directory, name.c_str(), 0);
        return true;
    }
    bool swept = false;
    struct stat held {
    }, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        ::unlinkat(directory, (name + "-journal").c_str(), 0);
        ::unlinkat(directory, name.c_str(), 0);
        swept = true;
    }
    ::close(fd);
    return swept;
}

// A file that we create beside a table and nobody else may have made: created afresh
// (O_EXCL, never through a link), locked while it lives so that a clean-up of leftovers
// leaves it alone, and checked to be still the file at its name before it is used by name.
class OwnTemporary {
public:
    OwnTemporary(int directory, std::string name) : directory_(directory), name_(std::move(name)) {}
    ~OwnTemporary() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OwnTemporary(const OwnTemporary&) = delete;
    OwnTemporary& operator=(const OwnTemporary&) = delete;

    // Creates the empty file, mode 0600, and locks it; a result code. A leftover at the name is
    // swept first. A sweep running beside us may take the name between the create and the
    // lock, so the name is checked once the lock is held, and made again when it was taken.
    ResultCode create() {
        for (int attempt = 0; attempt < 16; ++attempt) {
            fd_ = ::openat(directory_, name_.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0) {
                if (errno != EEXIST)
                    return resultFromErrno(errno);
                if (!sweepTemporary(directory_, name_))
                    return kTableLocked; // a live task of another server holds it
                continue;
            }
            // Blocking: a sweep holds the lock only for its check and unlink.
            int locked;
            while ((locked = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (locked != 0)
                return resultFromErrno(errno);
            if (stillOurs())
                return kOk;
            ::close(fd_);
            fd_ = -1;
        }
        return kTableLocked;
    }
    // Whether the name still leads to our file (not replaced, moved or made a link).
    bool stillOurs() const {
        struct stat mine {
        }, named{};
        return fd_ >= 0 && ::fstat(fd_, &mine) == 0 &&
               ::fstatat(directory_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
    }
    // Removes the name and SQLite's journal beside it (never what a link there leads to).
    // Nothing when the file was never made or the name no longer leads to it: then it is
    // someone else's.
    void remove() const {
        if (!stillOurs())
            return;
        ::unlinkat(directory_, (name_ + "-journal").c_str(), 0);
        ::unlinkat(directory_, name_.c_str(), 0);
    }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

private:
    int directory_;
    std::string name_;
    int fd_ = -1;
};

// Removes what a killed task left of one table: our temporaries no live task holds (and
// their journals), and links planted where SQLite keeps a table's companions.
void removeTableLeftovers(int directory, const std::string& fileName) {
    for (const char* suffix : kTemporarySuffixes)
        sweepTemporary(directory, fileName + suffix);
    for (const char* suffix : kCompanionSuffixes) {
        const std::string name = fileName + suffix;
        struct stat info {};
        if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            ::unlinkat(directory, name.c_str(), 0);
    }
}

struct Schema {
    std::string tableSql;
    struct Index {
        std::string name;
        std::string sql; // empty for the indexes SQLite makes for UNIQUE constraints
    };
    std::vector<Index> indexes; // in creation order
};

// Feeds SQLite's progress callbacks, calibrated into a fraction of the work, to the task.
struct ProgressContext {
    TaskProgress* progress = nullptr;
    double expectedCallbacks = 1;
    std::int64_t rowsTotal = 0;
    double fractionStart = 0; // the share of the whole task before this step
    double fractionSpan = 1;  // and this step's share
    std::atomic<std::int64_t> callbacks{0};
    std::atomic<bool> stopped{false};

    double fraction() const {
        return std::min(1.0, static_cast<double>(callbacks.load()) / expectedCallbacks);
    }
};

int onProgress(void* raw) {
    auto* context = static_cast<ProgressContext*>(raw);
    context->callbacks.fetch_add(1);
    if (!context->progress)
        return 0;
    const double fraction = context->fraction();
    context->progress->report(static_cast<std::int64_t>(fraction * context->rowsTotal),
                              context->fractionStart + fraction * context->fractionSpan);
    if (context->progress->stopRequested()) {
        context->stopped = true;
        return 1; // interrupts the statement; the transaction rolls back
    }
    return 0;
}

// Installs the handler for the life of this object.
class ProgressScope {
public:
    ProgressScope(sqlite3* db, ProgressContext& context, int period) : db_(db) {
        sqlite3_progress_handler(db_, period, &onProgress, &context);
    }
    ~ProgressScope() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    sqlite3* db_;
};

bool hasWriteBit(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    return (info.st_mode & 0222) != 0 && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

ResultCode readSchema(SqliteConnection& db, Schema& schema) {
    auto statement = db.prepare("SELECT type, name, sql FROM main.sqlite_schema "
                                "WHERE tbl_name = 'data' COLLATE NOCASE "
                                "AND type IN ('table', 'index') ORDER BY rowid");
    if (statement.prepareCode() != SQLITE_OK)
        return resultFromSqlite(statement.prepareCode());
    bool haveTable = false;
    int rc;
    while ((rc = statement.step()) == SQLITE_ROW) {
        if (statement.columnText(0) == "table") {
            haveTable = true;
            schema.tableSql = statement.columnText(2);
        } else {
            schema.indexes.push_back({statement.columnText(1), statement.columnText(2)});
        }
    }
    if (rc != SQLITE_DONE)
        return resultFromSqlite(rc);
    // A database file without our data table is not one of our tables.
    return haveTable ? kOk : kCorruptTable;
}

ResultCode countRows(SqliteConnection& db, std::int64_t& rows) {
    return resultFromSqlite(db.queryInt64("SELECT count(*) FROM main.\"data\"", rows));
}

// The progress callbacks one row costs for `work`, measured on a copy of the table's first
// rows in memory. The copy has every index of the table, or only `onlyIndex` when the work
// touches no other (each index more makes the copy slower to fill). Returns `fallback` when
// the sample cannot be made (e.g. unusual schemas).
double measureCallbacksPerRow(const fs::path& file, const Schema& schema, const std::string& work,
                              double fallback, const Schema::Index* onlyIndex = nullptr) {
    SqliteConnection sample(":memory:", true, true);
    if (sample.openCode() != SQLITE_OK || sample.exec(schema.tableSql) != SQLITE_OK)
        return fallback;
    for (const auto& index : schema.indexes)
        if (!index.sql.empty() && (!onlyIndex || index.name == onlyIndex->name) &&
            sample.exec(index.sql) != SQLITE_OK)
            return fallback;
    auto attach = sample.prepare("ATTACH DATABASE ?1 AS source");
    attach.bindText(1, file.string());
    if (attach.step() != SQLITE_DONE)
        return fallback;
    const int copied =
        sample.exec("INSERT INTO main.\"data\" SELECT * FROM source.\"data\" LIMIT " +
                    std::to_string(kSampleRows));
    std::int64_t rows = 0;
    sample.exec("DETACH DATABASE source");
    if (copied != SQLITE_OK ||
        sample.queryInt64("SELECT count(*) FROM main.\"data\"", rows) != SQLITE_OK || rows < 100)
        return fallback;
    // The sample and any copy made of it are thrown away: syncing them would only cost time.
    sample.exec("PRAGMA main.synchronous = OFF");
    ProgressContext context;
    {
        ProgressScope scope(sample.handle(), context, 1);
        if (sample.exec(work) != SQLITE_OK)
            return fallback;
    }
    return std::max(1.0, static_cast<double>(context.callbacks.load()) / static_cast<double>(rows));
}

std::string quoteLiteral(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted + "'";
}

ResultCode openExisting(const fs::path& file, bool writable,
                        std::unique_ptr<SqliteConnection>& db) {
    db = std::make_unique<SqliteConnection>(file.string(), writable);
    if (db->openCode() == SQLITE_CANTOPEN_SYMLINK)
        return kTableIsLink;
    return resultFromSqlite(db->openCode());
}

ResultCode scanRecords(SqliteConnection& db, TaskProgress& progress) {
    // One read transaction, so that the count and the records are of the same moment.
    SqliteTransaction snapshot(db);
    if (snapshot.beginCode() != SQLITE_OK)
        return resultFromSqlite(snapshot.beginCode());
    std::int64_t rows = 0;
    if (const auto rc = countRows(db, rows); rc != kOk)
        return rc;
    progress.setRowsTotal(rows);
    progress.setPhase(TaskPhase::Working);
    bool haveRowid = true;
    auto statement = db.prepare("SELECT rowid, * FROM main.\"data\" ORDER BY rowid");
    if (statement.prepareCode() != SQLITE_OK) { // a WITHOUT ROWID table: key order instead
        haveRowid = false;
        statement = db.prepare("SELECT * FROM main.\"data\"");
        if (statement.prepareCode() != SQLITE_OK)
            return resultFromSqlite(statement.prepareCode());
    }
    std::int64_t done = 0;
    std::int64_t previous = 0;
    int rc;
    while ((rc = statement.step()) == SQLITE_ROW) {
        if (haveRowid) {
            const std::int64_t rowid = statement.columnInt64(0);
            if (done > 0 && rowid <= previous)
                return kCorruptTable;
            previous = rowid;
        }
        if ((++done & 1023) == 0) {
            progress.report(done, rows ? static_cast<double>(done) / rows : 0);
            if (progress.stopRequested())
                return kServerShuttingDown;
        }
    }
    if (rc != SQLITE_DONE)
        return resultFromSqlite(rc);
    // The row count came from the smallest index: disagreeing with the records means damage.
    if (done != rows)
        return kCorruptTable;
    statement = SqliteStatement();
    if (const auto end = resultFromSqlite(snapshot.commit()); end != kOk)
        return end;
    progress.report(done, 1);
    return kOk;
}

// REINDEX of one index in one transaction, with the progress calibrated on a sample.
ResultCode reindex(SqliteConnection& db, const fs::path& file, const Schema& schema,
                   const Schema::Index& index, TaskProgress& progress) {
    const std::string sql = "REINDEX main." + quoteIdentifier(index.name);
    // Only speed depends on the tuning: a setting SQLite refuses leaves its default.
    applyBulkTuning(db, BulkWork::Rebuild);
    SqliteTransaction transaction(db, SqliteTransaction::Mode::Immediate);
    if (transaction.beginCode() != SQLITE_OK)
        return resultFromSqlite(transaction.beginCode());
    std::int64_t rows = 0;
    if (const auto rc = countRows(db, rows); rc != kOk)
        return rc;
    progress.setRowsTotal(rows);
    progress.setPhase(TaskPhase::Calibrating);
    ProgressContext context;
    context.progress = &progress;
    context.rowsTotal = rows;
    const double perRow = measureCallbacksPerRow(file, schema, sql, 9.0, &index);
    context.expectedCallbacks = std::max(1.0, perRow * static_cast<double>(rows) / kProgressPeriod);
    progress.setPhase(TaskPhase::Working);
    int rc;
    {
        ProgressScope scope(db.handle(), context, kProgressPeriod);
        rc = db.exec(sql);
    }
    if (rc != SQLITE_OK)
        return resultFromSqlite(rc);
    progress.setPhase(TaskPhase::Syncing);
    if (const auto committed = resultFromSqlite(transaction.commit()); committed != kOk)
        return committed;
    progress.report(rows, 1);
    return kOk;
}

// Reports a copy's progress from the growth of the file it writes, sampled on a thread of its
// own while the copy runs: SQLite's progress callbacks stall while it sorts or flushes.
class GrowthWatcher {
public:
    // Starts sampling the file open at `fd`; `expectedBytes` is the size that counts as done.
    GrowthWatcher(int fd, double expectedBytes, std::int64_t rows, TaskProgress& progress)
        : thread_([this, fd, expectedBytes, rows, &progress] {
              std::unique_lock lock(mutex_);
              while (!wake_.wait_for(lock, kSizeSamplePeriod, [this] { return stopped_; })) {
                  struct stat info {};
                  if (::fstat(fd, &info) == 0) {
                      const double fraction =
                          std::min(1.0, static_cast<double>(info.st_size) / expectedBytes);
                      progress.report(static_cast<std::int64_t>(fraction * rows),
                                      fraction * kCopyShare);
                  }
              }
          }) {}
    // Stops sampling; blocks until the thread has ended.
    ~GrowthWatcher() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    GrowthWatcher(const GrowthWatcher&) = delete;
    GrowthWatcher& operator=(const GrowthWatcher&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_; // last: it starts once the members it uses exist
};

// One pack of one table, as the steps that SqliteStorage::pack runs in order. The live
// records are copied with VACUUM INTO into a temporary beside the table, which is checked,
// given the table's permissions, synced and renamed over the table file while the table's
// write reservation is held. Each step answers a result code; after a failure no later step
// may run, and once the copy exists a failure must end with discardCopy().
class TablePack {
public:
    TablePack(const TableRef& table, TaskProgress& progress)
        : table_(table), progress_(progress), file_(SqliteStorage::tableFile(table)),
          fileName_(table.name + SqliteStorage::kExtension), directory_(table.directory),
          copy_(directory_.fd(), fileName_ + SqliteStorage::kPackSuffix) {}

    // Opens the alias directory, notes the table file's mode and owner (refusing a link),
    // and removes what an earlier, killed pack left.
    ResultCode lookAtTable() {
        if (directory_.fd() < 0)
            return resultFromErrno(directory_.error());
        if (::fstatat(directory_.fd(), fileName_.c_str(), &original_, AT_SYMLINK_NOFOLLOW) != 0)
            return resultFromErrno(errno);
        if (S_ISLNK(original_.st_mode))
            return kTableIsLink;
        removeTableLeftovers(directory_.fd(), fileName_);
        return kOk;
    }

    // Takes SQLite's write reservation for the whole pack, so that no outside writer can
    // change the table between the copy and the rename. Opening rolls back a hot journal.
    ResultCode reserveWrites() {
        if (const auto rc = openExisting(file_, true, guard_); rc != kOk)
            return rc;
        if (const auto rc = leaveWalMode(); rc != kOk)
            return rc;
        reservation_.emplace(*guard_, SqliteTransaction::Mode::Immediate);
        return resultFromSqlite(reservation_->beginCode());
    }

    // Opens the connection that copies, and reads the schema, the rows and the pages in use.
    ResultCode readTable() {
        if (const auto rc = openExisting(file_, true, db_); rc != kOk)
            return rc;
        if (const auto rc = readSchema(*db_, schema_); rc != kOk)
            return rc;
        if (const auto rc = countRows(*db_, rows_); rc != kOk)
            return rc;
        std::int64_t pageCount = 0, freePages = 0, pageSize = 0;
        db_->queryInt64("PRAGMA main.page_count", pageCount);
        db_->queryInt64("PRAGMA main.freelist_count", freePages);
        db_->queryInt64("PRAGMA main.page_size", pageSize);
        // The pages in use now: an upper bound of the copy's size.
        expectedBytes_ = std::max<double>(1, static_cast<double>(pageCount - freePages) *
                                                 static_cast<double>(pageSize));
        progress_.setRowsTotal(rows_);
        progress_.setPhase(TaskPhase::Calibrating);
        return kOk;
    }

    // Measures the progress callbacks one row's copy costs, on a sample copied to a
    // temporary of our own; keeps an estimate from the schema when that cannot be made.
    void calibrate() {
        perRow_ = 8.0 + 5.0 * static_cast<double>(schema_.indexes.size());
        OwnTemporary calibration(directory_.fd(), fileName_ + kCalibrationSuffix);
        if (calibration.create() == kOk)
            perRow_ = measureCallbacksPerRow(
                file_, schema_,
                "VACUUM main INTO " +
                    quoteLiteral((table_.directory / calibration.name()).string()),
                perRow_);
        calibration.remove();
    }

    // Makes the empty temporary that the copy goes into.
    ResultCode createCopy() { return copy_.create(); }

    // Copies the live records into the temporary, reporting progress as it goes.
    ResultCode copyRecords() {
        ProgressContext context;
        context.progress = &progress_;
        context.rowsTotal = rows_;
        context.expectedCallbacks =
            std::max(1.0, perRow_ * static_cast<double>(rows_) / kProgressPeriod);
        // The copy's share of the task; the rest is the check, the fsync and the rename.
        context.fractionSpan = kCopyShare;
        progress_.setPhase(TaskPhase::Working);
        int rc;
        {
            const GrowthWatcher watcher(copy_.fd(), expectedBytes_, rows_, progress_);
            applyBulkTuning(*db_, BulkWork::Pack);
            // The copy takes its synchronous setting from this connection. Nothing reads it
            // before it is renamed into place, and it is fsynced just before that: SQLite's
            // own syncs of it (and of its journal and directory) would only cost time.
            db_->exec("PRAGMA main.synchronous = OFF");
            const ProgressScope scope(db_->handle(), context, kProgressPeriod);
            auto vacuum = db_->prepare("VACUUM main INTO ?1");
            vacuum.bindText(1, (table_.directory / copy_.name()).string());
            rc = vacuum.step();
        }
        if (rc == SQLITE_CANTOPEN_SYMLINK)
            return kTableIsLink;
        if (rc != SQLITE_DONE)
            return resultFromSqlite(rc, db_->handle()); // e.g. EFBIG past a file-size limit
        // SQLite wrote by name: the copy counts only if that name still is the file we made.
        return copy_.stillOurs() ? kOk : kTaskFailed;
    }

    // Never put a copy in place that lost rows.
    ResultCode checkCopy() {
        {
            SqliteConnection copy((table_.directory / copy_.name()).string(), false);
            std::int64_t copiedRows = -1;
            if (copy.openCode() != SQLITE_OK ||
                copy.queryInt64("SELECT count(*) FROM main.\"data\"", copiedRows) != SQLITE_OK ||
                copiedRows != rows_)
                return kTaskFailed;
        }
        progress_.report(rows_, kCopyShare + 0.02);
        progress_.setPhase(TaskPhase::Syncing);
        return kOk;
    }

    // The packed file takes the place of the old one: it keeps the old one's permissions (and
    // owner, where we may set it), not those SQLite gave the new file. Set through the
    // descriptor, so nothing else can be changed in its place.
    ResultCode keepPermissions() {
        if (::fchmod(copy_.fd(), original_.st_mode & 07777) != 0)
            return resultFromErrno(errno);
        if (::fchown(copy_.fd(), original_.st_uid, original_.st_gid) != 0 && errno != EPERM)
            return resultFromErrno(errno);
        return kOk;
    }

    // Makes the copy durable before its name can replace the table's.
    ResultCode syncCopy() {
        if (::fsync(copy_.fd()) != 0)
            return resultFromErrno(errno);
        progress_.report(rows_, 0.99);
        progress_.setPhase(TaskPhase::Replacing);
        return kOk;
    }

    // Renames the copy over the table file, relative to the directory and only while the
    // name still leads to our copy, then syncs the directory and gives up the reservation.
    ResultCode replaceTable() {
        db_.reset();
        if (!copy_.stillOurs())
            return kTaskFailed;
        if (::renameat(directory_.fd(), copy_.name().c_str(), directory_.fd(), fileName_.c_str()) !=
            0)
            return resultFromErrno(errno);
        // The rename is durable once the directory is: from here on the pack has happened.
        ::fsync(directory_.fd());
        reservation_->rollback();
        progress_.report(rows_, 1);
        return kOk;
    }

    // Removes the copy and its journal after a failed step.
    void discardCopy() { copy_.remove(); }

private:
    // A table put into WAL mode from outside keeps recent changes in its -wal file, which
    // would be applied to the new file after the rename: leave WAL mode first, which folds the
    // log into the file and removes it (and fails while others have the file open).
    ResultCode leaveWalMode() {
        auto mode = guard_->prepare("PRAGMA main.journal_mode");
        if (mode.step() != SQLITE_ROW || mode.columnText(0) != "wal")
            return kOk;
        mode = guard_->prepare("PRAGMA main.journal_mode = DELETE");
        const int rc = mode.step();
        if (rc != SQLITE_ROW)
            return resultFromSqlite(rc);
        return mode.columnText(0) == "delete" ? kOk : kTableLocked;
    }

    const TableRef& table_;
    TaskProgress& progress_;
    const fs::path file_;
    const std::string fileName_;
    // Members are destroyed in reverse: the copy's descriptor first, the reservation before
    // its connection, the directory last.
    const DirectoryHandle directory_;
    struct stat original_ {};
    std::unique_ptr<SqliteConnection> guard_;
    std::optional<SqliteTransaction> reservation_;
    std::unique_ptr<SqliteConnection> db_;
    Schema schema_;
    std::int64_t rows_ = 0;
    double expectedBytes_ = 1;
    double perRow_ = 1;
    OwnTemporary copy_;
};

} // namespace

fs::path SqliteStorage::tableFile(const TableRef& table) {
    return table.directory / (table.name + kExtension);
}

void SqliteStorage::removeLeftovers(const TableRef& table) {
    const DirectoryHandle directory(table.directory);
    if (directory.fd() >= 0)
        removeTableLeftovers(directory.fd(), table.name + kExtension);
}

void SqliteStorage::removeLeftovers(const fs::path& directory) {
    const DirectoryHandle handle(directory);
    if (handle.fd() < 0)
        return;
    std::vector<std::string> tableFiles;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        for (const char* suffix : kTemporarySuffixes) {
            const std::string tail = suffix;
            for (const std::string& ending : {tail, tail + "-journal"})
                if (name.size() > ending.size() &&
                    name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
                    tableFiles.push_back(name.substr(0, name.size() - ending.size()));
        }
    }
    for (const auto& tableFile : tableFiles)
        removeTableLeftovers(handle.fd(), tableFile);
}

namespace {

// The names (without extension) of the tables in `directory`, in no particular order.
ResultCode listTableFiles(const fs::path& directory, std::vector<std::string>& names) {
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error)
        return kIoError;
    const std::string extension = SqliteStorage::kExtension;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return kIoError;
        const std::string fileName = it->path().filename().string();
        if (fileName.size() <= extension.size() ||
            fileName.compare(fileName.size() - extension.size(), extension.size(), extension) != 0)
            continue;
        std::error_code typeError;
        if (!it->is_regular_file(typeError))
            continue;
        const std::string name = fileName.substr(0, fileName.size() - extension.size());
        if (validateTableName(name) == kOk)
            names.push_back(name);
    }
    return kOk;
}

// kOk when the table's file exists; `writable` says whether the server may change it.
ResultCode probeTableFile(const TableRef& table, bool& writable) {
    const fs::path file = SqliteStorage::tableFile(table);
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? kNoSuchTable : resultFromErrno(errno);
    // Whoever may add files to the alias directory must not reach others through it.
    if (S_ISLNK(info.st_mode))
        return kTableIsLink;
    if (!S_ISREG(info.st_mode))
        return kNoSuchTable;
    writable = hasWriteBit(file) && hasWriteBit(table.directory);
    return kOk;
}

ResultCode readTableDictionary(const TableRef& table, Dictionary& dictionary) {
    bool writable = false;
    if (const auto rc = probeTableFile(table, writable); rc != kOk)
        return rc;
    if (writable)
        SqliteStorage::removeLeftovers(table);
    // Writable when we may: a hot journal left by a kill is then rolled back on open.
    std::unique_ptr<SqliteConnection> db;
    if (const auto rc = openExisting(SqliteStorage::tableFile(table), writable, db); rc != kOk)
        return rc;
    Schema schema;
    if (const auto rc = readSchema(*db, schema); rc != kOk)
        return rc;
    Dictionary result;
    auto fields = db->prepare("PRAGMA main.table_info(\"data\")");
    int rc;
    while ((rc = fields.step()) == SQLITE_ROW)
        result.fields.push_back({fields.columnText(1), fields.columnText(2)});
    if (rc != SQLITE_DONE)
        return resultFromSqlite(rc);
    result.indexes.push_back({0, "", {}});
    std::int32_t number = 0;
    for (const auto& index : schema.indexes) {
        IndexDef def{++number, index.name, {}};
        auto keys = db->prepare("PRAGMA main.index_info(" + quoteIdentifier(index.name) + ")");
        while ((rc = keys.step()) == SQLITE_ROW)
            def.keyFields.push_back(keys.columnIsNull(2) ? "<expression>" : keys.columnText(2));
        if (rc != SQLITE_DONE)
            return resultFromSqlite(rc);
        result.indexes.push_back(std::move(def));
    }
    dictionary = std::move(result);
    return kOk;
}

ResultCode rebuildTableIndex(const TableRef& table, std::int32_t indexNumber,
                             const std::string& indexName, TaskProgress& progress) {
    const fs::path file = SqliteStorage::tableFile(table);
    std::unique_ptr<SqliteConnection> db;
    if (const auto rc = openExisting(file, true, db); rc != kOk)
        return rc;
    Schema schema;
    if (const auto rc = readSchema(*db, schema); rc != kOk)
        return rc;
    if (indexNumber == 0)
        return scanRecords(*db, progress);
    // The name the client listed is the index it means: an index dropped or created since
    // the listing shifts the numbers, never the names.
    const Schema::Index* index = nullptr;
    if (!indexName.empty()) {
        for (const auto& candidate : schema.indexes)
            if (candidate.name == indexName)
                index = &candidate;
    } else if (indexNumber > 0 && static_cast<std::size_t>(indexNumber) <= schema.indexes.size()) {
        index = &schema.indexes[static_cast<std::size_t>(indexNumber) - 1];
    }
    if (!index)
        return kNoSuchIndex;
    return reindex(*db, file, schema, *index, progress);
}

ResultCode packTable(const TableRef& table, TaskProgress& progress) {
    TablePack pack(table, progress);
    if (const auto rc = pack.lookAtTable(); rc != kOk)
        return rc;
    if (const auto rc = pack.reserveWrites(); rc != kOk)
        return rc;
    if (const auto rc = pack.readTable(); rc != kOk)
        return rc;
    pack.calibrate();
    if (const auto rc = pack.createCopy(); rc != kOk)
        return rc;
    // From here on a failure takes the copy away with it.
    ResultCode rc = pack.copyRecords();
    if (rc == kOk)
        rc = pack.checkCopy();
    if (rc == kOk)
        rc = pack.keepPermissions();
    if (rc == kOk)
        rc = pack.syncCopy();
    if (rc == kOk)
        rc = pack.replaceTable();
    if (rc != kOk)
        pack.discardCopy();
    return rc;
}

Status measureTableSpace(const TableRef& table, const SpaceScope& scope,
                         const SpaceSampling& sampling, TaskProgress& progress, TableSpace& space) {
    bool writable = false;
    if (const auto rc = probeTableFile(table, writable); rc != kOk)
        return rc;
    // Writable when we may, so that a hot journal a kill left is rolled back before the
    // pages are read; nothing else is written.
    std::unique_ptr<SqliteConnection> db;
    if (const auto rc = openExisting(SqliteStorage::tableFile(table), writable, db); rc != kOk)
        return rc;
    Schema schema;
    if (const auto rc = readSchema(*db, schema); rc != kOk)
        return rc;
    std::vector<std::string> indexNames;
    for (const auto& index : schema.indexes)
        indexNames.push_back(index.name);
    TableSpace measured;
    measured.table = table.name;
    if (const Status measuredOk =
            measureSqliteSpace(*db, indexNames, scope, progress, measured, sampling);
        !measuredOk.ok())
        return measuredOk;
    space = std::move(measured);
    return kOk;
}

// The file storage's answer, with SQLite's words for its failure as the reason.
template <class Call> Status withSqliteReason(Call call) {
    takeSqliteReason(); // what an earlier call on this thread left is not ours
    const ResultCode rc = call();
    const std::string why = takeSqliteReason();
    if (rc == kOk || why.empty())
        return rc;
    return Status(rc, "SQLite: " + why);
}

} // namespace

SqliteStorage::SqliteStorage(fs::path directory) : directory_(std::move(directory)) {}

Status SqliteStorage::open(std::string& lockScope) {
    std::error_code error;
    if (!fs::is_directory(directory_, error))
        return Status(kIoError, "directory " + directory_.string() + ": " +
                                    (error ? error.message() : "not a directory"));
    const fs::path canonical = fs::canonical(directory_, error);
    if (error)
        return Status(kIoError, "directory " + directory_.string() + ": " + error.message());
    lockScope = "dir:" + canonical.string();
    return kOk;
}

Status SqliteStorage::listTables(std::vector<std::string>& names) {
    return withSqliteReason([&] { return listTableFiles(directory_, names); });
}

Status SqliteStorage::probeTable(const std::string& table, bool& writable) {
    return withSqliteReason([&] { return probeTableFile(ref(table), writable); });
}

Status SqliteStorage::checkMayChange(const std::string& table) {
    bool writable = false;
    if (Status found = probeTable(table, writable); !found.ok())
        return found;
    if (!writable)
        return Status(kTableReadOnly, "the table file " + tableFile(ref(table)).string() +
                                          " or its directory has no write permission");
    return kOk;
}

Status SqliteStorage::readDictionary(const std::string& table, Dictionary& dictionary) {
    return withSqliteReason([&] { return readTableDictionary(ref(table), dictionary); });
}

Status SqliteStorage::rebuildIndex(const std::string& table, std::int32_t indexNumber,
                                   const std::string& indexName, TaskProgress& progress) {
    return withSqliteReason(
        [&] { return rebuildTableIndex(ref(table), indexNumber, indexName, progress); });
}

Status SqliteStorage::pack(const std::string& table, const PackOptions& options,
                           TaskProgress& progress, PackOutcome& outcome) {
    outcome = PackOutcome{};
    // A table file is packed into a copy under the engine's exclusive hold; there is no
    // way to keep it writable meanwhile, and a pack asked to is refused rather than done
    // offline behind the asker's back.
    if (options.online)
        return Status(kInvalidRequest, "a directory alias cannot be packed online; only "
                                       "PostgreSQL aliases can");
    return withSqliteReason([&] { return packTable(ref(table), progress); });
}

Status SqliteStorage::measureSpace(const std::string& table, const SpaceScope& scope,
                                   TaskProgress& progress, TableSpace& space) {
    // The file reader's failures carry their own reason; SQLite's are taken as elsewhere.
    Status measured;
    const Status status = withSqliteReason([&] {
        measured = measureTableSpace(ref(table), scope, sampling_, progress, space);
        return measured.code();
    });
    return measured.reason().empty() ? status : measured;
}

std::int64_t SqliteStorage::tableSize(const std::string& table) {
    std::error_code error;
    const auto size = fs::file_size(tableFile(ref(table)), error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

} // namespace ffserver
