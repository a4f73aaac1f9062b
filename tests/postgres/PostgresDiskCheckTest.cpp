// The free disk space check before a pack, against the test cluster: the need measured from
// the relations themselves even when the statistics lie, each file system checked for the
// part written there (a tablespace on another one), refusals before anything is written,
// offline and online, and a check that cannot be made.
#include "ffserver/postgres/PostgresDiskCheck.h"

#include "ffserver/engine/ServerConfig.h"
#include "ffserver/engine/TaskProgress.h"
#include "ffserver/postgres/PostgresConnection.h"
#include "ffserver/postgres/PostgresProvider.h"
#include "ffserver/postgres/PostgresStorage.h"
#include "tests/postgres/PgCluster.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace pg_test {
namespace {

using namespace ffserver;
namespace fs = std::filesystem;

// Checks how a margin setting is read, then how a pack is let through or refused by the free disk
// space. The fixture builds a table whose statistics report no rows, and the tests work out need
// plus margin from PostgreSQL's own size functions. Most packs get their free space from a
// freeSpace callback set by the test, which answers with exactly enough, one byte less, or
// unknown. The table's file node, read before and after, tells whether a pack rewrote it.
constexpr std::int64_t kMiB = 1024 * 1024;

// For packs whose progress no test looks at; since stopRequested() stays false, a pack is never
// asked to stop through it.
class NoProgress final : public TaskProgress {
public:
    void setRowsTotal(std::int64_t) override {}
    void report(std::int64_t, double) override {}
    void setPhase(TaskPhase) override {}
    bool stopRequested() const override { return false; }
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The default margin worked out by hand, 10 percent rounded up plus 256 MiB, so that the expected
// figures do not come from the code under test. A need of 1,000,005 bytes gives 100,001 +
// 268,435,456 = 268,535,457.
std::int64_t marginOf(std::int64_t need) {
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(need) * 10 / 100.0)) +
           256 * kMiB;
}

TEST(PostgresDiskMargin, ReadsPercentAndSizeAndRefusesTheRest) {
    struct Case {
        const char* text;
        double percent; // -1: refused
        std::int64_t bytes;
    };
    // Parts joined by + are added up and units are powers of 1024: "1.5%+2MB+1MB" is 1.5 percent
    // and 3 MiB, and 100kB is 102400 bytes. The refused texts cover nothing at all, a word for the
    // number, a + with nothing after it, an unknown unit, a negative percentage and one that is
    // too large.
    const std::vector<Case> cases = {
        {"10% + 256MB", 10, 256 * kMiB},
        {"20%", 20, 0},
        {"1GB", 0, 1024 * kMiB},
        {"0", 0, 0},
        {" 5 % + 100kB ", 5, 102400},
        {"1.5%+2MB+1MB", 1.5, 3 * kMiB},
        {"", -1, 0},
        {"ten%", -1, 0},
        {"10% +", -1, 0},
        {"5 XB", -1, 0},
        {"-1%", -1, 0},
        {"2000%", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts from the defaults for each case, which shows that a part the text leaves out
        // becomes zero and does not keep its default: "20%" must give 0 bytes, not 256 MiB.
        PostgresDiskSettings settings;
        const std::string why = readDiskMargin(c.text, settings);
        if (c.percent < 0) {
            EXPECT_TRUE(has(why, "alias-disk-margin")) << why;
            continue;
        }
        EXPECT_EQ(why, "");
        EXPECT_EQ(settings.marginPercent, c.percent);
        EXPECT_EQ(settings.marginBytes, c.bytes);
    }
    // The alias's settings: read at the configuration, refused with why.
    PostgresProvider provider;
    AliasEntry alias{"Sales", "dbname=x"};
    EXPECT_EQ(provider.readSetting("disk-check", "off", alias), "");
    EXPECT_EQ(alias.setting("disk-check"), "off");
    // Reading "on" leaves the setting empty, so it undoes the "off" read just before.
    EXPECT_EQ(provider.readSetting("disk-check", "on", alias), "");
    EXPECT_EQ(alias.setting("disk-check"), "");
    EXPECT_TRUE(has(provider.readSetting("disk-check", "maybe", alias), "on or off"));
    EXPECT_EQ(provider.readSetting("disk-margin", "5% + 1GB", alias), "");
    EXPECT_EQ(alias.setting("disk-margin"), "5% + 1GB");
    EXPECT_TRUE(has(provider.readSetting("disk-margin", "lots", alias), "alias-disk-margin"));
}

// Table "Big": a key, a second index and TOASTed values, a third of its rows deleted and the
// statistics reset, so that they say it has no rows at all.
class PostgresDiskCheck : public ::testing::Test {
protected:
    // Online packs need the extension in the database, and expectUntouched() looks for leftovers
    // in its schema.
    void SetUp() override {
        db_ = std::make_unique<TestDatabase>();
        db_->exec("CREATE EXTENSION pg_repack");
    }
    // The order matters: PostgreSQL will not drop a tablespace that still holds objects, so the
    // database goes first, and the directory goes only once the tablespace no longer uses it. In
    // tests that made no tablespace the name is empty and the rest is passed over.
    void TearDown() override {
        db_.reset();
        if (!tablespace_.empty()) {
            execAdmin("DROP TABLESPACE IF EXISTS " + tablespace_);
            // With an error_code remove_all reports a failure there instead of throwing out of the
            // teardown.
            std::error_code ec;
            fs::remove_all(tablespaceDir_, ec);
        }
    }

    void makeBig(const std::string& tablespace = {}) {
        db_->exec("CREATE TABLE \"Big\" (id bigint PRIMARY KEY, grp int NOT NULL, "
                  "filler text NOT NULL, doc text)" +
                  (tablespace.empty() ? std::string() : " TABLESPACE " + tablespace));
        // Every hundredth row, 600 in all, gets 200 md5 texts of 32 characters. These 6400
        // characters of random hex stay too long for a heap row even when compressed, so they move
        // to the TOAST table.
        db_->exec("INSERT INTO \"Big\" SELECT g, g % 97, repeat('x', 80), CASE WHEN g % 100 = 0 "
                  "THEN (SELECT string_agg(md5(random()::text || s.n || g), '') "
                  "FROM generate_series(1, 200) s(n)) END FROM generate_series(1, 60000) g");
        db_->exec("CREATE INDEX big_grp ON \"Big\" (grp)");
        // Removes 20000 of the 60000 rows, which leaves dead space for a pack to give back.
        db_->exec("DELETE FROM \"Big\" WHERE id % 3 = 0");
        db_->exec("ANALYZE \"Big\"");
        // Clears the activity counters of this database, so n_live_tup reads 0 while 40000 rows
        // are there. The row estimate ANALYZE stored in pg_class is not touched by it.
        db_->exec("SELECT pg_stat_reset()");
    }

    // The query must give one whole number, since stoll throws on text that does not begin with
    // one.
    std::int64_t number(const std::string& sql) const { return std::stoll(db_->scalar(sql)); }
    // A rewrite puts the table in a new file, so a changed number shows that a pack ran and an
    // unchanged one that it did not. The inner double quotes keep the capital B, which PostgreSQL
    // would otherwise fold to lower case.
    std::string fileNode() const { return db_->scalar("SELECT pg_relation_filenode('\"Big\"')"); }
    std::string dataDirectory() const { return db_->scalar("SHOW data_directory"); }

    // A new storage for each call, so every pack runs with just the disk settings handed in; the
    // log lines are thrown away, and tests read the returned Status instead.
    std::unique_ptr<PostgresStorage> storage(const PostgresDiskSettings& disk,
                                             const std::string& role = "postgres") {
        PostgresStorage::Settings settings;
        settings.aliasName = "Sales";
        settings.conninfo = db_->address(role);
        settings.lockTimeoutMs = 2000;
        settings.disk = disk;
        return std::make_unique<PostgresStorage>(settings, [](const std::string&) {});
    }

    // Callers pass *storage(...), a temporary that lives until the end of the full expression and
    // so outlasts this call; the Status comes back by value and can be read afterwards.
    Status pack(PostgresStorage& store, bool online) {
        NoProgress progress;
        PackOutcome outcome;
        PackOptions options;
        options.online = online;
        return store.pack("Big", options, progress, outcome);
    }

    // Nothing of a pack was written: the same files, no trigger or copy of pg_repack's.
    void expectUntouched(const std::string& node) const {
        EXPECT_EQ(fileNode(), node);
        EXPECT_EQ(number("SELECT count(*) FROM pg_trigger WHERE tgname = 'repack_trigger'"), 0);
        // Counts ordinary tables only, relkind 'r', because the extension keeps views of its own
        // in the repack schema.
        EXPECT_EQ(number("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                         "c.relnamespace WHERE n.nspname = 'repack' AND c.relkind = 'r'"),
                  0);
    }

    std::unique_ptr<TestDatabase> db_;
    std::string tablespace_;
    fs::path tablespaceDir_;
};

TEST_F(PostgresDiskCheck, NeedComesFromTheFilesWhenTheStatisticsSayTheTableIsEmpty) {
    makeBig();
    ASSERT_EQ(number("SELECT coalesce(n_live_tup, 0) FROM pg_stat_user_tables "
                     "WHERE relname = 'Big'"),
              0)
        << "the statistics lie";
    // The expected WAL below rests on this level: at replica the rewritten table and indexes are
    // logged in full, whereas at minimal PostgreSQL may leave much of that out.
    ASSERT_EQ(db_->scalar("SHOW wal_level"), "replica");
    const std::int64_t tableBytes = number("SELECT pg_table_size('\"Big\"')");
    const std::int64_t indexBytes = number("SELECT pg_indexes_size('\"Big\"')");
    // pg_relation_size counts the main heap file alone, while pg_table_size adds TOAST and the
    // free space and visibility maps. Were the two equal, the test could not tell whether TOAST
    // was measured.
    ASSERT_GT(tableBytes, number("SELECT pg_relation_size('\"Big\"')")) << "TOAST counts";
    // The data directory, its default tablespace and pg_wal are on one file system here: one
    // place, which must hold the copy, the WAL recording it, and the margin.
    const std::int64_t need = 2 * (tableBytes + indexBytes);
    const std::int64_t enough = need + marginOf(need);
    PostgresConnection db(db_->address());
    const std::string oid = db_->scalar("SELECT '\"Big\"'::regclass::oid");
    // Tries both sides of the limit. With a need of 40 MiB the margin is 4 + 256 MiB, so 300 MiB
    // free is accepted and one byte less is refused.
    for (const std::int64_t free : {enough - 1, enough}) {
        SCOPED_TRACE(free);
        PostgresDiskSettings settings;
        std::vector<std::string> asked;
        // Answers in place of the file system and notes each directory asked about, so that the
        // test can show one shared file system is asked just once.
        settings.freeSpace = [&](const std::string& directory) {
            asked.push_back(directory);
            return free;
        };
        PostgresDiskNeed measured;
        bool dbFailed = false;
        const Status rc =
            checkDiskRoom(db, oid, "pack table \"Big\"", settings, measured, dbFailed);
        // Must stay false for the refusal too: a lack of room is a finding of the check, not a
        // failure of the database.
        EXPECT_FALSE(dbFailed);
        EXPECT_EQ(measured.tableBytes, tableBytes);
        EXPECT_EQ(measured.indexBytes, indexBytes);
        EXPECT_EQ(measured.walBytes, tableBytes + indexBytes);
        ASSERT_EQ(measured.places.size(), 1u);
        EXPECT_EQ(measured.places[0].needBytes, need);
        EXPECT_EQ(measured.places[0].marginBytes, marginOf(need));
        EXPECT_EQ(asked, std::vector<std::string>{dataDirectory()});
        if (free == enough) {
            EXPECT_EQ(rc, kOk) << rc;
            continue;
        }
        EXPECT_EQ(rc, kTaskFailed);
        // The refusal has to carry the whole sum: what is needed, what is free, where, and what
        // the need is made of. The margin of 256 MiB is 268,435,456 bytes and appears as 268.4 MB,
        // because the message counts in powers of ten while the setting counts in powers of 1024.
        for (const std::string& part : std::vector<std::string>{
                 "not enough free disk space to pack table \"Big\"", bytesText(enough),
                 bytesText(free), dataDirectory(), "pg_wal", "10% plus 268.4 MB",
                 bytesText(tableBytes), bytesText(indexBytes), "wal_level replica",
                 "free some space first"})
            EXPECT_TRUE(has(rc.reason(), part)) << part << " in " << rc.reason();
        std::printf("disk check of Big: heap+TOAST %lld, indexes %lld, WAL %lld, need %lld, "
                    "margin %lld, asked %lld bytes free\n",
                    static_cast<long long>(tableBytes), static_cast<long long>(indexBytes),
                    static_cast<long long>(measured.walBytes), static_cast<long long>(need),
                    static_cast<long long>(marginOf(need)), static_cast<long long>(enough));
    }

    // Through the storage, offline (VACUUM FULL) and online (pg_repack): refused before
    // anything is written, then done once there is room.
    for (const bool online : {false, true}) {
        SCOPED_TRACE(online ? "online" : "offline");
        // Measured again: the offline pack made the table smaller.
        const std::int64_t now = 2 * number("SELECT pg_total_relation_size('\"Big\"')");
        // The total relation size covers table, TOAST and indexes; it is doubled above, once for
        // the copy and once for the WAL.
        const std::int64_t fits = now + marginOf(now);
        const std::string node = fileNode();
        PostgresDiskSettings tight;
        tight.freeSpace = [&](const std::string&) { return fits - 1; };
        const Status rc = pack(*storage(tight), online);
        EXPECT_EQ(rc, kTaskFailed) << rc;
        // The online text has "online" after the table name where the offline text has a colon, so
        // each check also proves which kind of pack was refused.
        EXPECT_TRUE(
            has(rc.reason(), online ? "to pack table \"Big\" online" : "to pack table \"Big\":"))
            << rc.reason();
        expectUntouched(node);
        PostgresDiskSettings roomy;
        roomy.freeSpace = [&](const std::string&) { return fits; };
        EXPECT_EQ(pack(*storage(roomy), online), kOk);
        EXPECT_NE(fileNode(), node);
    }
}

// The table in a tablespace on another file system (tmpfs under /dev/shm), its indexes and
// the WAL where the data directory is: each file system is asked for its own part only, and
// the refusal says which one lacks room.
TEST_F(PostgresDiskCheck, EachFileSystemIsCheckedForThePartWrittenThere) {
    // Directory and tablespace both carry the database's name, because tablespaces belong to the
    // whole cluster and not to one database.
    tablespaceDir_ = "/dev/shm/corvane-ts-" + db_->name();
    struct stat shm {};
    struct stat data {};
    // st_dev tells file systems apart: with equal device numbers both parts would fall on one
    // place and the test would prove nothing. A data directory that cannot be reached from here
    // also skips it.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dataDirectory().c_str(), &data) != 0 ||
        shm.st_dev == data.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    fs::create_directories(tablespaceDir_);
    // The server has to own a tablespace directory. Run as root, the test makes it as root and
    // must hand it over; run as another user, it skips the chown and the directory keeps that user
    // as its owner.
    if (::geteuid() == 0 &&
        std::system(("chown postgres:postgres '" + tablespaceDir_.string() + "'").c_str()) != 0)
        GTEST_SKIP() << "cannot give the tablespace directory to postgres";
    // Set before the CREATE, so that TearDown() cleans up even if the test ends early; the IF
    // EXISTS there copes with a tablespace that was never made.
    tablespace_ = "ts_" + db_->name();
    execAdmin("CREATE TABLESPACE " + tablespace_ + " LOCATION '" + tablespaceDir_.string() + "'");
    makeBig(tablespace_);
    const std::int64_t tableBytes = number("SELECT pg_table_size('\"Big\"')");
    const std::int64_t indexBytes = number("SELECT pg_indexes_size('\"Big\"')");
    const std::int64_t onShm = tableBytes;
    // Neither the key nor big_grp names a tablespace, so the indexes stay in the default one. With
    // a table of 12 MiB and indexes of 3 MiB, /dev/shm needs 12 MiB and the data directory 3 + 12
    // + 3 = 18 MiB, each plus its own margin.
    const std::int64_t onData = indexBytes + tableBytes + indexBytes; // indexes and the WAL
    struct Case {
        const char* name;
        bool shmShort;
        bool dataShort;
        std::vector<std::string> says;
    };
    // A short side is short by one byte only. When both are short, one refusal names both places,
    // joined by a semicolon.
    const std::vector<Case> cases = {
        {"the tablespace's file system is short",
         true,
         false,
         {"on the file system of tablespace " + tablespace_ + " (" + tablespaceDir_.string() +
              ") it needs " + bytesText(onShm + marginOf(onShm)),
          "but only " + bytesText(onShm + marginOf(onShm) - 1) + " is free there"}},
        {"the data directory's file system is short",
         false,
         true,
         {"tablespace pg_default (" + dataDirectory() + ") and pg_wal",
          "it needs " + bytesText(onData + marginOf(onData))}},
        {"both", true, true, {tablespaceDir_.string(), "; on the file system of"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, int> asked;
        PostgresDiskSettings settings;
        settings.freeSpace = [&](const std::string& directory) -> std::int64_t {
            ++asked[directory];
            // The spelling of the path has to match the one the server reports, because a
            // directory that differs from it gets the data directory's figure.
            if (directory == tablespaceDir_.string())
                return onShm + marginOf(onShm) - (c.shmShort ? 1 : 0);
            return onData + marginOf(onData) - (c.dataShort ? 1 : 0);
        };
        const std::string node = fileNode();
        const Status rc = pack(*storage(settings), false);
        EXPECT_EQ(rc, kTaskFailed) << rc;
        for (const auto& part : c.says)
            EXPECT_TRUE(has(rc.reason(), part)) << part << " in " << rc.reason();
        // A place with enough room must not turn up in the refusal, or the reader would free space
        // on the wrong file system.
        if (!c.dataShort) {
            EXPECT_FALSE(has(rc.reason(), dataDirectory() + ") and pg_wal")) << rc.reason();
        }
        EXPECT_EQ(asked.size(), 2u) << "one question per file system";
        expectUntouched(node);
    }
    // With exactly enough on both sides the same pack goes through, so the refusals above hung on
    // the one missing byte.
    PostgresDiskSettings settings;
    settings.freeSpace = [&](const std::string& directory) -> std::int64_t {
        return directory == tablespaceDir_.string() ? onShm + marginOf(onShm)
                                                    : onData + marginOf(onData);
    };
    const std::string node = fileNode();
    EXPECT_EQ(pack(*storage(settings), false), kOk);
    EXPECT_NE(fileNode(), node);
}

// Where the free space cannot be known (the data directory is not on this machine, or the
// role may not read where it is) the pack is refused, saying so, unless the alias says
// alias-disk-check off.
TEST_F(PostgresDiskCheck, CheckThatCannotBeMadeRefusesUnlessTheAliasTurnsItOff) {
    makeBig();
    // Roles are shared by the whole cluster, so the name takes in the database's name.
    const std::string role = "clerk_" + db_->name();
    execAdmin("CREATE ROLE " + role + " LOGIN");
    // VACUUM FULL needs rights on the table that its owner has; without them the role's packs
    // would fail for a reason that has nothing to do with disk space.
    db_->exec("ALTER TABLE \"Big\" OWNER TO " + role);
    struct Case {
        const char* name;
        std::string role;
        bool check;
        ResultCode code;
        std::vector<std::string> says;
    };
    // The first case can find the data directory but not its free space, and the second cannot
    // even find the directory. The last keeps both obstacles and turns the check off, so only the
    // setting can explain its success.
    const std::vector<Case> cases = {
        {"free space unknown",
         "postgres",
         true,
         kTaskFailed,
         {"could not be checked", "cannot be read", "alias-disk-check to off"}},
        {"data directory hidden from the role",
         role,
         true,
         kTaskFailed,
         {"could not be checked", "may not read where the data directory is",
          "pg_read_all_settings", "alias-disk-check to off"}},
        {"check off", role, false, kOk, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PostgresDiskSettings settings;
        settings.check = c.check;
        // A negative answer means that the free space is not known, which is different from 0
        // bytes free.
        settings.freeSpace = [](const std::string&) -> std::int64_t { return -1; };
        const std::string node = fileNode();
        const Status rc = pack(*storage(settings, c.role), false);
        EXPECT_EQ(rc, c.code) << rc;
        for (const auto& part : c.says)
            EXPECT_TRUE(has(rc.reason(), part)) << part << " in " << rc.reason();
        if (c.code != kOk) {
            expectUntouched(node);
        }
    }
    // Granted pg_read_all_settings, the role's packs are checked like a superuser's.
    execAdmin("GRANT pg_read_all_settings TO " + role);
    // No freeSpace callback is set here, so the real file system is asked, and it must have more
    // than 256 MiB free for this pack to pass.
    PostgresDiskSettings real;
    EXPECT_EQ(pack(*storage(real, role), false), kOk);
    // PostgreSQL will not drop a role that still owns a table, so the table goes first; the
    // granted membership goes with the role.
    db_->exec("DROP TABLE \"Big\"");
    execAdmin("DROP ROLE " + role);
}

} // namespace
} // namespace pg_test
