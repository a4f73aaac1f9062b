// Dropping in the background what a stopped online pack left on a table.
#include "ffserver/postgres/PostgresRepackJanitor.h"

#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresLockHolders.h"
#include "ffserver/postgres/PostgresRepackCleanup.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace ffserver {

namespace {

// The first pause between two tries, and the longest: a try is cheap when the table is free,
// and the log table grows with every write while it is not.
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(5);
// A try's wait for the table: while repack_drop waits for its exclusive lock, every other
// session's statement on the table queues behind it, so it never waits long on a live table.
constexpr auto kLongestTryWait = std::chrono::milliseconds(1000);

// Up to three other sessions that already hold a lock on the table; those still queued for one are
// left out.
constexpr const char* kTableHolders =
    "SELECT DISTINCT l.pid FROM pg_locks l WHERE l.locktype = 'relation' "
    "AND l.relation = $1::oid AND l.granted AND l.pid <> pg_backend_pid() ORDER BY l.pid LIMIT 3";

// 1572864 bytes give "1.5 MB".
std::string megabytes(std::int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::string utc(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

} // namespace

// The wait is kept between 1 and 1000 ms. Zero must not get through: PostgreSQL takes a
// lock_timeout of 0 as no timeout, and repack_drop would then queue on a live table without limit.
PostgresRepackJanitor::PostgresRepackJanitor(Connect connect, std::chrono::milliseconds tryWait,
                                             LogSink log)
    : connect_(std::move(connect)),
      tryWait_(std::clamp(tryWait, std::chrono::milliseconds(1),
                          std::chrono::milliseconds(kLongestTryWait))),
      log_(std::move(log)) {}

// The flag is set under the mutex so that the loop cannot miss it between testing its condition
// and going to sleep. The join comes after the mutex is released, since the thread needs it to
// finish; a drop under way is completed first, and the tables after it are skipped.
PostgresRepackJanitor::~PostgresRepackJanitor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void PostgresRepackJanitor::add(const std::string& tableOid, const std::string& table,
                                std::int64_t copyBytes, const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        auto& left = left_[tableOid];
        // An empty name means the entry was just created. A table added again keeps its first
        // time, while its size and reason are replaced.
        if (left.table.empty())
            left.since = std::chrono::system_clock::now();
        left.table = table;
        left.copyBytes = copyBytes;
        left.heldBy = why;
        // The thread starts with the first table and then lives until the destructor, sleeping
        // while there is nothing to drop.
        if (!thread_.joinable())
            thread_ = std::thread([this] { loop(); });
    }
    // This wakes a loop that sleeps because the map was empty; a pause between two tries is not
    // cut short.
    wake_.notify_all();
    if (log_)
        log_("what the online pack of table " + table + " left (a copy of " + megabytes(copyBytes) +
             ", its log table and trigger) is dropped in the background " +
             "as soon as the table is free: " + why);
}

// Takes the table away from the background thread. It blocks while a try works on this very table,
// then erases the entry under the same lock, so no new try can begin in between; a round that had
// already listed the oid finds it gone and skips it.
void PostgresRepackJanitor::claim(const std::string& tableOid) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return busy_ != tableOid; });
    left_.erase(tableOid);
}

// Entries are keyed by oid, so the name is searched for; the result is empty when nothing is
// pending for it.
std::string PostgresRepackJanitor::note(const std::string& table) const {
    std::lock_guard lock(mutex_);
    for (const auto& [oid, left] : left_)
        if (left.table == table)
            return "an online pack that stopped left pg_repack's copy (" +
                   megabytes(left.copyBytes) + "), log table and trigger on this table since " +
                   utc(left.since) +
                   "; every write is logged until they are dropped, which this server retries "
                   "in the background; now held by: " +
                   left.heldBy;
    return {};
}

bool PostgresRepackJanitor::pending(const std::string& tableOid) const {
    std::lock_guard lock(mutex_);
    return left_.count(tableOid) > 0;
}

// Holds the mutex except while it sleeps or runs tryAll.
void PostgresRepackJanitor::loop() {
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (left_.empty()) {
            wake_.wait(lock, [&] { return stopping_ || !left_.empty(); });
            // The next table to arrive starts again with the short pause.
            pause = kFirstPause;
            continue;
        }
        // True only when stopping; a pause that runs out gives false and leads to a try.
        if (wake_.wait_for(lock, pause, [&] { return stopping_; }))
            break;
        // tryAll takes the mutex itself and spends its time in database statements, during which
        // add, note and pending must stay usable.
        lock.unlock();
        tryAll();
        lock.lock();
        // The pauses run 1, 2, 4, 5, 5 seconds and so on.
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    }
}

// One round over the pending tables on a single fresh connection. The oids are copied first so
// that the mutex is never held during a statement; each entry is therefore looked up again before
// and after its drop.
void PostgresRepackJanitor::tryAll() {
    std::vector<std::string> oids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [oid, left] : left_)
            oids.push_back(oid);
    }
    PostgresError error;
    std::unique_ptr<PostgresConnection> db = connect_ ? connect_(error) : nullptr;
    // The false makes the setting last for the session, so it bounds the lock wait of each drop in
    // this round.
    if (db && !db->query("SELECT set_config('lock_timeout', $1, false)",
                         {std::to_string(tryWait_.count()) + "ms"})) {
        // The error is copied out before reset destroys the connection that holds it.
        error = db->error();
        db.reset();
    }
    if (!db) {
        std::lock_guard lock(mutex_);
        // The entries stay, so the next round tries them again.
        for (auto& [oid, left] : left_)
            left.heldBy = "the database cannot be reached: " + error.message;
        return;
    }
    for (const auto& oid : oids) {
        {
            std::lock_guard lock(mutex_);
            // The table may have been claimed since the oids were copied.
            if (stopping_ || !left_.count(oid))
                continue;
            // From here until busy_ is cleared, claim waits for this table.
            busy_ = oid;
        }
        bool dropped = false;
        bool dbFailed = false;
        const Status rc = dropRepackLeftovers(*db, oid, dropped, dbFailed);
        std::string heldBy;
        // A failed statement, such as a lock wait that timed out, is explained by the database's
        // message plus the sessions holding the table. A refusal without one means another
        // pg_repack run has the table, and its reason already says so.
        if (dbFailed) {
            heldBy = db->error().message;
            if (const auto holders = db->query(kTableHolders, {oid}))
                for (int r = 0; r < holders->size(); ++r)
                    heldBy +=
                        (r == 0 ? "; held by " : ", ") + describeBackend(*db, holders->text(r, 0));
        } else if (!rc.ok()) {
            heldBy = rc.reason();
        }
        // Measured anew after a failed try, because the log table grows with the writes made
        // meanwhile.
        const std::int64_t bytes = rc.ok() ? 0 : repackLeftoverBytes(*db, oid);
        std::string table;
        std::chrono::system_clock::time_point since;
        {
            std::lock_guard lock(mutex_);
            // Cleared in the same locked block that updates the entry, so a waiting claim sees the
            // finished result.
            busy_.clear();
            const auto it = left_.find(oid);
            if (it != left_.end()) {
                table = it->second.table;
                since = it->second.since;
                if (rc.ok()) {
                    left_.erase(it);
                } else {
                    it->second.heldBy = heldBy;
                    it->second.copyBytes = bytes;
                }
            }
        }
        // Lets a claim waiting for this table go on.
        wake_.notify_all();
        if (rc.ok() && !table.empty() && log_)
            log_("dropped what the online pack of table " + table + " left, " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now() - since)
                                    .count()) +
                 " s after it stopped" + (dropped ? "" : " (nothing was left any more)"));
        // With the connection lost, the remaining tables keep their entries for the next round.
        if (!db->ok())
            break;
    }
}

} // namespace ffserver
