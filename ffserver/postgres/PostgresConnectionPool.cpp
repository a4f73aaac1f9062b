// A bounded pool of PostgreSQL connections per server, with an idle timeout.
#include "ffserver/postgres/PostgresConnectionPool.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <libpq-fe.h>
#include <vector>

namespace ffserver {

namespace {

// The slots of the whole cluster, read in one statement on a connection of ours.
constexpr const char* kSlots =
    "SELECT current_setting('max_connections'), current_setting('superuser_reserved_connections'), "
    "(SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'), "
    "(SELECT rolconnlimit FROM pg_roles WHERE rolname = current_user), "
    "(SELECT datconnlimit FROM pg_database WHERE datname = current_database())";

// How often a wait for room looks at `stop`.
constexpr auto kStopLook = std::chrono::milliseconds(100);

int whole(const std::string& text) {
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::string noRoomError(const std::string& why, const std::string& serverSaid) {
    std::string text = "the database server has no free connection (" + why + ")";
    if (!serverSaid.empty())
        text += ": " + serverSaid;
    return text;
}

// Why the server refused a connection for want of slots, as "N of M in use", from what it
// said and from a reading taken on an earlier connection of the same address.
std::string refusedWhy(const std::string& serverSaid, const PostgresSlots* seen) {
    const auto full = [](int limit, const std::string& whose) {
        return std::to_string(limit) + " of " + std::to_string(limit) + " in use by " + whose;
    };
    if (seen && serverSaid.find("for role") != std::string::npos && seen->roleLimit >= 0)
        return full(seen->roleLimit, "the role, its CONNECTION LIMIT");
    if (seen && serverSaid.find("for database") != std::string::npos && seen->databaseLimit >= 0)
        return full(seen->databaseLimit, "the database, its CONNECTION LIMIT");
    if (seen && seen->maxConnections > 0)
        return full(seen->maxConnections - seen->reserved, "the cluster");
    return "every connection the server allows is in use";
}

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::weak_ptr<PostgresConnectionPool>>& registry() {
    static std::map<std::string, std::weak_ptr<PostgresConnectionPool>> pools;
    return pools;
}

} // namespace

int connectionHeadroom(const PostgresSlots& slots) {
    return slots.maxConnections - slots.reserved - slots.inUse - 2;
}

bool readConnectionSlots(PostgresConnection& db, PostgresSlots& slots) {
    const auto rows = db.query(kSlots);
    if (!rows || rows->size() != 1)
        return false;
    slots.maxConnections = whole(rows->text(0, 0));
    slots.reserved = whole(rows->text(0, 1));
    slots.inUse = whole(rows->text(0, 2));
    slots.roleLimit = rows->isNull(0, 3) ? -1 : whole(rows->text(0, 3));
    slots.databaseLimit = rows->isNull(0, 4) ? -1 : whole(rows->text(0, 4));
    return slots.maxConnections > 0;
}

struct PostgresConnectionPool::State {
    struct Idle {
        std::string key;
        std::unique_ptr<PostgresConnection> db;
        util::Clock::TimePoint since;
    };

    mutable std::mutex mutex;
    std::condition_variable changed; // a slot was freed, an idle one added, settings, stop
    Settings settings;
    int open = 0;
    std::uint64_t freed = 0; // counts slots freed, so that a waiter sees one go
    std::uint64_t idleChanges = 0;
    std::deque<Idle> idle; // the oldest first
    bool stopping = false;
    std::map<std::string, PostgresSlots> seen; // the last reading by key

    const util::Clock& clock() const {
        return settings.clock ? *settings.clock : util::steadyClock();
    }
};

PostgresConnectionPool::PostgresConnectionPool(Settings settings)
    : state_(std::make_shared<State>()) {
    state_->settings = settings;
    closer_ = std::thread([this] { closeIdle(); });
}

PostgresConnectionPool::~PostgresConnectionPool() {
    std::deque<State::Idle> closing;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        closing.swap(state_->idle);
    }
    state_->changed.notify_all();
    closer_.join();
    closing.clear(); // each frees its slot, which takes the mutex
}

std::string PostgresConnectionPool::serverKey(const std::string& conninfo) {
    std::map<std::string, std::string> values;
    char* why = nullptr;
    if (PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &why)) {
        for (PQconninfoOption* option = parsed; option->keyword; ++option) {
            const std::string keyword = option->keyword;
            if (keyword != "host" && keyword != "hostaddr" && keyword != "port" &&
                keyword != "service")
                continue;
            // What the address leaves out comes from libpq's environment, as it connects.
            const char* value = option->val;
            if ((!value || !*value) && option->envvar)
                value = std::getenv(option->envvar);
            values[keyword] = value ? value : "";
        }
        PQconninfoFree(parsed);
    } else {
        PQfreemem(why);
        return "unreadable:" + conninfo;
    }
    if (values["port"].empty())
        values["port"] = "5432";
    return values["host"] + "|" + values["hostaddr"] + "|" + values["port"] + "|" +
           values["service"];
}

std::shared_ptr<PostgresConnectionPool>
PostgresConnectionPool::forServer(const std::string& conninfo, const Settings& settings) {
    const std::string key = serverKey(conninfo);
    std::lock_guard lock(registryMutex());
    auto& slot = registry()[key];
    if (auto pool = slot.lock()) {
        pool->setSettings(settings);
        return pool;
    }
    auto pool = std::make_shared<PostgresConnectionPool>(settings);
    slot = pool;
    // Forget the servers whose pools have gone.
    for (auto it = registry().begin(); it != registry().end();)
        it = it->second.expired() ? registry().erase(it) : std::next(it);
    return pool;
}

void PostgresConnectionPool::setSettings(const Settings& settings) {
    {
        std::lock_guard lock(state_->mutex);
        state_->settings = settings;
        ++state_->idleChanges;
    }
    state_->changed.notify_all();
}

int PostgresConnectionPool::openCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

int PostgresConnectionPool::idleCount() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->idle.size());
}

const util::Clock& PostgresConnectionPool::clock() const {
    std::lock_guard lock(state_->mutex);
    return state_->clock();
}

std::unique_ptr<PostgresConnection>
PostgresConnectionPool::take(const std::string& key, const Connect& connect, bool reuse,
                             util::Clock::TimePoint deadline, const std::function<bool()>& stop,
                             bool& reused, PostgresError& error) {
    reused = false;
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (stop && stop()) {
            error = {"", "the server is stopping", true};
            return nullptr;
        }
        if (reuse) {
            const auto kept = std::find_if(s.idle.rbegin(), s.idle.rend(),
                                           [&](const State::Idle& i) { return i.key == key; });
            if (kept != s.idle.rend()) {
                auto db = std::move(kept->db);
                s.idle.erase(std::next(kept).base());
                lock.unlock();
                if (db->stillUp()) {
                    reused = true;
                    return db;
                }
                db.reset(); // broken while it waited (the server restarted): a new one instead
                lock.lock();
                continue;
            }
        }
        std::string why; // why there is no room, when there is none
        std::string serverSaid;
        bool oursMayFree = true; // whether one of ours coming back can make room
        // A slot freed after this is room to try again for; the one this try took and gave
        // up again (counted below) is not.
        std::uint64_t freedBefore = s.freed;
        if (s.open < s.settings.limit) {
            ++s.open;
            lock.unlock();
            // The slot is counted from now on; it is freed when the connection is destroyed.
            std::weak_ptr<State> weak = state_;
            std::shared_ptr<void> slot(new int(0), [weak](int* p) {
                delete p;
                if (const auto st = weak.lock()) {
                    {
                        std::lock_guard guard(st->mutex);
                        --st->open;
                        ++st->freed;
                    }
                    st->changed.notify_all();
                }
            });
            auto db = connect(error);
            if (db) {
                db->holdSlot(slot);
                slot.reset();
                PostgresSlots slots;
                if (!readConnectionSlots(*db, slots))
                    return db;
                {
                    std::lock_guard guard(s.mutex);
                    s.seen[key] = slots;
                }
                if (connectionHeadroom(slots) >= 0)
                    return db;
                why = std::to_string(slots.inUse - 1) + " of " +
                      std::to_string(slots.maxConnections - slots.reserved) +
                      " in use, and the last 2 are left to others";
                db.reset();
                ++freedBefore;
            } else {
                slot.reset();
                ++freedBefore;
                if (error.sqlstate != "53300")
                    return nullptr;
                serverSaid = error.primary.empty() ? error.message : error.primary;
                lock.lock();
                const auto reading = s.seen.find(key);
                why = refusedWhy(serverSaid, reading == s.seen.end() ? nullptr : &reading->second);
                lock.unlock();
            }
            lock.lock();
        } else if (!s.idle.empty()) {
            // Room for this key is made by closing another key's idle connection.
            auto oldest = std::move(s.idle.front().db);
            s.idle.pop_front();
            lock.unlock();
            oldest.reset();
            lock.lock();
            continue;
        } else {
            why = std::to_string(s.open) + " of " + std::to_string(s.settings.limit) +
                  " in use by this server, its pg-connections";
        }
        // Only one of ours coming back makes room for certain: wait for that, no longer than
        // the deadline. With none of ours out, nothing of ours can.
        const int busy = s.open - static_cast<int>(s.idle.size());
        oursMayFree = busy > 0 || s.freed != freedBefore;
        const util::Clock& clock = s.clock();
        if (!oursMayFree || clock.now() >= deadline) {
            error = PostgresError("53300", noRoomError(why, serverSaid), false,
                                  noRoomError(why, serverSaid));
            return nullptr;
        }
        while (s.freed == freedBefore && clock.now() < deadline && !(stop && stop()) && !s.stopping)
            clock.waitUntil(s.changed, lock, std::min(deadline, clock.now() + kStopLook),
                            [&] { return s.freed != freedBefore || s.stopping; });
        if (s.freed == freedBefore && !(stop && stop())) {
            error = PostgresError("53300", noRoomError(why, serverSaid), false,
                                  noRoomError(why, serverSaid));
            return nullptr;
        }
    }
}

void PostgresConnectionPool::giveBack(const std::string& key,
                                      std::unique_ptr<PostgresConnection> db) {
    if (!db)
        return;
    if (!db->idle())
        return; // closed here, outside the pool's lock
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping || state_->settings.idleTimeout.count() <= 0)
            return;
        state_->idle.push_back({key, std::move(db), state_->clock().now()});
        ++state_->idleChanges;
        // A waiter for room may take this one's slot by closing it.
        ++state_->freed;
    }
    state_->changed.notify_all();
}

void PostgresConnectionPool::closeIdle() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    while (!s.stopping) {
        const util::Clock& clock = s.clock();
        const auto now = clock.now();
        std::vector<std::unique_ptr<PostgresConnection>> expired;
        while (!s.idle.empty() && now - s.idle.front().since >= s.settings.idleTimeout) {
            expired.push_back(std::move(s.idle.front().db));
            s.idle.pop_front();
        }
        if (!expired.empty()) {
            lock.unlock();
            expired.clear();
            lock.lock();
            continue;
        }
        const std::uint64_t seen = s.idleChanges;
        const auto next = s.idle.empty() ? now + std::chrono::hours(24)
                                         : s.idle.front().since + s.settings.idleTimeout;
        clock.waitUntil(s.changed, lock, next, [&] { return s.stopping || s.idleChanges != seen; });
    }
}

} // namespace ffserver
