// What an online pack that stopped could not drop at once, dropped in the background.
#pragma once

#include "ffserver/engine/AliasStorage.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ffserver {

class PostgresConnection;
struct PostgresError;

// The tables of one alias on which a stopped online pack left pg_repack's trigger, log table
// and copy, because the table was held or the database could not be reached. While any is
// noted, a thread of its own tries pg_repack's own clean-up (repack.repack_drop) again and
// again, each try on a connection of its own that waits for the table at most `tryWait`,
// until nothing is left: the trigger logs every write to the table meanwhile. A try never
// ends or cancels another session, and leaves alone a table a pg_repack run works on.
// Thread-safe. Never throws but for memory.
class PostgresRepackJanitor {
public:
    using Connect = std::function<std::unique_ptr<PostgresConnection>(PostgresError& error)>;

    // `connect` gives a new connection (nullptr with the error when it cannot); `log` hears
    // what is left and what was dropped.
    PostgresRepackJanitor(Connect connect, std::chrono::milliseconds tryWait, LogSink log);
    // Stops the thread, after the try under way.
    ~PostgresRepackJanitor();
    PostgresRepackJanitor(const PostgresRepackJanitor&) = delete;
    PostgresRepackJanitor& operator=(const PostgresRepackJanitor&) = delete;

    // Notes that table `table` (oid `tableOid`) has leftovers of a pack that stopped: a copy
    // of `copyBytes`, left for `why` (what holds the table). Tries start within a second.
    void add(const std::string& tableOid, const std::string& table, std::int64_t copyBytes,
             const std::string& why);
    // Takes the table off the list, for a task that drops what is left itself; waits for a
    // try under way on it to end (at most the try's wait). Blocks for that.
    void claim(const std::string& tableOid);
    // What a person should know of table `table`: its leftovers, since when, their size and
    // what holds them; "" when nothing of it is noted.
    std::string note(const std::string& table) const;
    // Whether the table with oid `tableOid` is noted.
    bool pending(const std::string& tableOid) const;

private:
    struct Left {
        std::string table;
        std::chrono::system_clock::time_point since;
        std::int64_t copyBytes = 0;
        std::string heldBy;
    };
    void loop();
    // One try over every noted table; called without the lock held.
    void tryAll();

    const Connect connect_;
    const std::chrono::milliseconds tryWait_;
    const LogSink log_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Left> left_; // by table oid
    std::string busy_;                 // the oid a try works on now
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace ffserver
