// PostgreSQL aliases: their configuration lines and their storage.
#include "ffserver/postgres/PostgresProvider.h"

#include "ffserver/postgres/PostgresAddress.h"
#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresConnectionPool.h"
#include "ffserver/postgres/PostgresDiskCheck.h"
#include "ffserver/postgres/PostgresRepack.h"
#include "ffserver/postgres/PostgresRepackCleanup.h"
#include "ffserver/postgres/PostgresStorage.h"
#include "util/Util.h"

#include <algorithm>

namespace ffserver {

namespace {

// Turns the configuration lines of a PostgreSQL alias into settings on its AliasEntry, and those
// settings into a running PostgresStorage. The reading and checking methods answer with the reason
// for a refusal, an empty string meaning accepted. Settings with a fixed default are kept only
// when they differ from it, so makeStorage and checkEntry must read a missing entry as that same
// default. Recovery stands apart: it opens its own connection and reports through the log alone.
const char* const kDefaultSchema = "public";

// A name for one database and schema that stays the same from run to run (FNV-1a).
std::string placeKey(const std::string& text) {
    // Changing either constant changes every key, and with it the file name under which an alias
    // looks for leftovers noted in earlier runs.
    std::uint64_t hash = 14695981039346656037ull;
    // Read as unsigned, so that a byte above 127 is not sign-extended and the key does not depend
    // on the platform's char.
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return util::hex16(hash);
}

bool isYes(const std::string& value) {
    // Matched exactly: "Yes" is neither yes nor no, so readSetting refuses it. An empty value
    // counts as not yes.
    return value == "yes" || value == "true" || value == "1";
}

bool isNo(const std::string& value) {
    return value == "no" || value == "false" || value == "0";
}

} // namespace

bool PostgresProvider::recognises(const std::string& value) const {
    return isDatabaseAddress(value);
}

std::string PostgresProvider::readLocation(const std::string& value, const std::filesystem::path&,
                                           std::string& location) const {
    if (auto why = checkDatabaseAddress(value); !why.empty())
        return why;
    // Written only once the address has passed; a refusal leaves the caller's location as it was.
    // The base path plays no part, since an address is not relative to a directory.
    location = value;
    return {};
}

std::string PostgresProvider::readSetting(const std::string& setting, const std::string& value,
                                          AliasEntry& alias) const {
    if (setting == "schema") {
        if (value.empty())
            return "alias-schema is empty";
        // Erasing rather than skipping lets a later line undo an earlier one: "sales" followed by
        // "public" leaves no entry, which reads as public again.
        if (value == kDefaultSchema)
            alias.settings.erase(setting);
        else
            alias.settings[setting] = value;
        return {};
    }
    if (setting == "concurrently") {
        if (!isYes(value) && !isNo(value))
            return "alias-concurrently must be yes or no, not \"" + value + "\"";
        if (isYes(value))
            alias.settings[setting] = "yes";
        else
            alias.settings.erase(setting);
        return {};
    }
    if (setting == "pack") {
        if (value != "online" && value != "offline")
            return "alias-pack must be online or offline, not \"" + value + "\"";
        // The location can still be empty here, when this setting is read before the address;
        // checkEntry repeats the test once both are known.
        if (value == "online") {
            // pg_repack must reach exactly the alias's database: an address it cannot be
            // given is refused here rather than at the first pack.
            if (!alias.location.empty())
                if (const auto why = repackAddressProblem(alias.location); !why.empty())
                    return "alias-pack " + alias.name + " = online: " + why;
            alias.settings[setting] = value;
        } else
            alias.settings.erase(setting);
        return {};
    }
    if (setting == "disk-check") {
        if (value != "on" && value != "off")
            return "alias-disk-check must be on or off, not \"" + value + "\"";
        // The default is on, so here "off" is the value stored, and makeStorage takes anything
        // else as on.
        if (value == "off")
            alias.settings[setting] = value;
        else
            alias.settings.erase(setting);
        return {};
    }
    if (setting == "disk-margin") {
        // A scratch object: the parse only proves the text readable. The text itself is stored,
        // and makeStorage parses it again.
        PostgresDiskSettings disk;
        if (auto why = readDiskMargin(value, disk); !why.empty())
            return why;
        alias.settings[setting] = value;
        return {};
    }
    return StorageProvider::readSetting(setting, value, alias);
}

std::string PostgresProvider::checkEntry(const AliasEntry& alias) const {
    if (auto why = checkDatabaseAddress(alias.location); !why.empty())
        return why;
    // The default stands in for a missing schema, so this catches one that is present but empty.
    if (alias.setting("schema", kDefaultSchema).empty())
        return "the schema is empty";
    if (alias.setting("pack") == "online")
        if (const auto why = repackAddressProblem(alias.location); !why.empty())
            return "packs online, but " + why;
    return {};
}

std::string PostgresProvider::prepareAlias(const std::string& name, const std::string& value,
                                           NewAlias& added) const {
    if (const auto why = checkDatabaseAddress(value); !why.empty())
        return "the database address of '" + name + "': " + why;
    // Nothing in `added` is touched before the address has passed.
    added.entry.name = name;
    added.entry.kind = kind();
    added.entry.location = value;
    added.shown = " (PostgreSQL)";
    return {};
}

std::unique_ptr<AliasStorage> PostgresProvider::makeStorage(const AliasEntry& alias,
                                                            const ServerConfig& config,
                                                            const LogSink& log) const {
    PostgresStorage::Settings settings;
    settings.aliasName = alias.name;
    settings.conninfo = alias.location;
    settings.schema = alias.setting("schema", kDefaultSchema);
    settings.concurrently = isYes(alias.setting("concurrently"));
    settings.packOnline = alias.setting("pack") == "online";
    settings.lockTimeoutMs = config.taskWaitMs;
    settings.disk.check = alias.setting("disk-check") != "off";
    // Without a margin entry, settings.disk keeps the margin it was constructed with.
    if (const std::string margin = alias.setting("disk-margin"); !margin.empty())
        readDiskMargin(margin, settings.disk); // read once already: it was valid
    settings.leftoverFile = postgresLeftoverFile(alias, config);
    PostgresConnectionPool::Settings pool;
    // A configured 0 or negative number becomes 1, so the pool can hand out at least one
    // connection.
    pool.limit = std::max<std::int32_t>(config.pgConnections, 1);
    pool.idleTimeout = std::chrono::milliseconds(config.pgIdleTimeoutMs);
    settings.pool = PostgresConnectionPool::forServer(alias.location, pool);
    return std::make_unique<PostgresStorage>(std::move(settings), log);
}

void PostgresProvider::recover(const AliasEntry& alias, const ServerConfig& config,
                               const LogSink& log) const {
    PostgresConnection db(alias.location);
    // An unreachable database does not count as a failure of the start: the method returns nothing
    // and leaves the leftovers in place.
    if (!db.ok()) {
        if (log)
            log("alias " + alias.name + ": not reachable at start (" + db.error().message +
                "); what an interrupted online pack left is dropped by the next task on its "
                "table");
        return;
    }
    // Dropping waits for the table's lock at most the task wait, like every task.
    db.query("SELECT set_config('lock_timeout', $1, false)",
             {std::to_string(std::max<std::int32_t>(config.taskWaitMs, 1)) + "ms"});
    // The timeout set above is at least 1 ms because PostgreSQL takes a lock_timeout of 0 as no
    // limit. It applies to the whole session, and a table that fails does not keep the next ones
    // from being tried.
    for (const auto& oid : tablesWithRepackLeftovers(db)) {
        bool dropped = false;
        bool dbFailed = false;
        const Status rc = dropRepackLeftovers(db, oid, dropped, dbFailed);
        // Skips only the reporting; the drop has already been tried.
        if (!log)
            continue;
        if (dropped)
            log("alias " + alias.name +
                ": dropped what an interrupted online pack left on "
                "table oid " +
                oid);
        else if (!rc.ok())
            log("alias " + alias.name + ": what an interrupted online pack left on table oid " +
                oid + " stays for the next task on the table: " +
                (dbFailed ? db.error().message : rc.reason()));
    }
}

std::filesystem::path postgresLeftoverFile(const AliasEntry& alias, const ServerConfig& config) {
    if (config.stateDirectory.empty())
        return {};
    // The newline keeps address and schema apart, so that "ab" with "c" and "a" with "bc" hash
    // different texts. The address is hashed as written: two spellings of one database get two
    // files.
    return config.stateDirectory /
           ("postgres-leftovers-" +
            placeKey(alias.location + "\n" + alias.setting("schema", kDefaultSchema)));
}

} // namespace ffserver
