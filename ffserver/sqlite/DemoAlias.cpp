// The demo alias writer: the demo tables as SQLite files.
#include "ffserver/sqlite/DemoAlias.h"

#include "ffserver/sqlite/SqliteConnection.h"
#include "ffserver/sqlite/SqliteStorage.h"
#include "ffserver/sqlite/SqliteTransaction.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace ffserver {

namespace fs = std::filesystem;

namespace {

// A small deterministic generator: the same options give the same demo.
class Random {
public:
    // Xorshift never leaves a state of zero, so the + 1 matters: seed 0 starts from state 1.
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // Gives 0 to limit - 1. The limit must be positive: zero would divide by zero, and the modulo
    // is done unsigned.
    std::int64_t below(std::int64_t limit) { return static_cast<std::int64_t>(next() % limit); }

private:
    std::uint64_t state_;
};

const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vi",
                                  "do", "ha", "jo", "pe", "bu", "fi", "go", "ze"};

// Joins two to four syllables of two letters each, so the text has 4 to 8 letters and text[0]
// below always exists. "ka" and "lo" give "Kalo".
std::string word(Random& random) {
    std::string text;
    const auto length = 2 + random.below(3);
    for (int i = 0; i < length; ++i)
        text += kSyllables[random.below(16)];
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// Takes the result of an exec, a prepare or a finished step alike, hence both codes pass;
// SQLITE_ROW would throw. The message is read from the handle, so call this before anything else
// uses the connection.
void check(int rc, sqlite3* db, const fs::path& file) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        throw std::runtime_error(file.string() + ": " + (db ? sqlite3_errmsg(db) : "error"));
}

// Builds the whole table under a temporary name and renames it last, so the final name never shows
// a half-written table. A temporary left by an earlier failed run is removed first, since CREATE
// TABLE would fail on it.
void writeTable(const fs::path& file, const DemoTableKind& kind, std::int64_t rows,
                double deletedFraction, std::uint64_t seed) {
    // The temporary sits in the same directory as the final file, because rename cannot cross file
    // systems.
    const fs::path temporary = file.string() + ".demo-tmp";
    ::unlink(temporary.c_str());
    {
        SqliteConnection db(temporary.string(), true, true);
        check(db.openCode(), db.handle(), temporary);
        // Both statements grow together, one column and one placeholder per step, and get their
        // closing parenthesis only where they are used. Three columns give "VALUES (?, ?, ?".
        std::string create = "CREATE TABLE \"data\" (";
        std::string insert = "INSERT INTO \"data\" VALUES (";
        for (std::size_t i = 0; i < kind.columns.size(); ++i) {
            create += (i ? ", " : "") + quoteIdentifier(kind.columns[i].name) + " " +
                      kind.columns[i].type;
            insert += i ? ", ?" : "?";
        }
        // The file is made durable once, by fsync before the rename, not at every step.
        check(db.exec("PRAGMA journal_mode = OFF"), db.handle(), temporary);
        check(db.exec("PRAGMA synchronous = OFF"), db.handle(), temporary);
        check(db.exec(create + ")"), db.handle(), temporary);
        // One transaction spans the inserts, the delete and the indexes; without it SQLite would
        // commit after every inserted row.
        SqliteTransaction transaction(db);
        check(transaction.beginCode(), db.handle(), temporary);
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v2(db.handle(), (insert + ")").c_str(), -1, &statement, nullptr),
              db.handle(), temporary);
        Random random(seed);
        for (std::int64_t row = 1; row <= rows; ++row) {
            for (std::size_t c = 0; c < kind.columns.size(); ++c) {
                // SQLite numbers its parameters from 1, the columns here count from 0.
                const int at = static_cast<int>(c + 1);
                switch (kind.columns[c].fill) {
                case DemoFill::Key:
                    sqlite3_bind_int64(statement, at, row);
                    break;
                case DemoFill::Number:
                    // Values run from 1 to rows / 3 + 1, so they repeat: 10 rows draw from 1 to 4.
                    // The + 1 inside also keeps the limit above zero for tiny tables.
                    sqlite3_bind_int64(statement, at, 1 + random.below(rows / 3 + 1));
                    break;
                case DemoFill::Money:
                    // From 0.00 to 9999.99, in whole hundredths.
                    sqlite3_bind_double(statement, at,
                                        static_cast<double>(random.below(1000000)) / 100);
                    break;
                case DemoFill::Date: {
                    char date[16];
                    // Years 2018 to 2025. Days stop at 28 so that each date exists in whatever
                    // month is drawn.
                    std::snprintf(date, sizeof date, "20%02d-%02d-%02d",
                                  static_cast<int>(18 + random.below(8)),
                                  static_cast<int>(1 + random.below(12)),
                                  static_cast<int>(1 + random.below(28)));
                    // The buffer is gone before the step runs, so SQLite must take its own copy;
                    // the same holds for the texts below.
                    sqlite3_bind_text(statement, at, date, -1, SQLITE_TRANSIENT);
                    break;
                }
                case DemoFill::Word: {
                    const auto text = word(random);
                    sqlite3_bind_text(statement, at, text.c_str(), -1, SQLITE_TRANSIENT);
                    break;
                }
                case DemoFill::Phrase: {
                    const auto text = word(random) + " " + word(random) + " " +
                                      std::to_string(random.below(100000));
                    sqlite3_bind_text(statement, at, text.c_str(), -1, SQLITE_TRANSIENT);
                    break;
                }
                case DemoFill::Flag:
                    sqlite3_bind_int(statement, at, static_cast<int>(random.below(2)));
                    break;
                }
            }
            const int rc = sqlite3_step(statement);
            // A statement must be reset before it can be bound again for the next row.
            sqlite3_reset(statement);
            if (rc != SQLITE_DONE) {
                // Finalized before check, which throws and would leave the statement open.
                sqlite3_finalize(statement);
                check(rc, db.handle(), temporary);
            }
        }
        sqlite3_finalize(statement);
        // Deleted rows spread over the whole table leave partly empty pages behind.
        const auto every = static_cast<std::int64_t>(1.0 / std::max(deletedFraction, 0.01));
        // A fraction of 0.25 makes every = 4 and deletes rowids 1, 5, 9 and so on. Fractions under
        // 0.01 count as 0.01, one row in a hundred; zero deletes nothing.
        if (deletedFraction > 0)
            check(db.exec("DELETE FROM \"data\" WHERE rowid % " + std::to_string(every) + " = 1"),
                  db.handle(), temporary);
        int number = 0;
        // Indexes come after the delete, so they are built from the remaining rows only. An index
        // on one column is named after it; a wider one gets its position among all the indexes, so
        // a third index on two columns ends in "_Index3".
        for (const auto& keys : kind.indexes) {
            std::string sql =
                "CREATE INDEX " +
                quoteIdentifier(std::string(kind.name) + "_" +
                                (keys.size() == 1 ? std::string(keys[0])
                                                  : "Index" + std::to_string(number + 1))) +
                " ON \"data\" (";
            for (std::size_t k = 0; k < keys.size(); ++k)
                sql += (k ? ", " : "") + quoteIdentifier(keys[k]);
            check(db.exec(sql + ")"), db.handle(), temporary);
            ++number;
        }
        check(transaction.commit(), db.handle(), temporary);
    }
    // The connection is closed by now, and with synchronous off the commit did not force the data
    // to disk; this fsync does.
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!synced || ::rename(temporary.c_str(), file.c_str()) != 0)
        throw std::runtime_error(file.string() + ": cannot put the table in place");
}

} // namespace

// Works in two passes: the first settles every file name and the second writes. A name already
// taken therefore stops the run before any table is written.
void writeDemoAlias(const fs::path& directory, const DemoOptions& options,
                    const std::function<void(const std::string&)>& note) {
    if (options.tables < 1 || options.rows < 1)
        throw std::runtime_error("the demo needs at least one table and one row");
    fs::create_directories(directory);
    const auto& kinds = demoTableKinds();
    std::vector<std::pair<fs::path, int>> plan;
    for (int t = 0; t < options.tables; ++t) {
        const auto& kind = kinds[static_cast<std::size_t>(t) % kinds.size()];
        std::string name = kind.name;
        // Once the kinds run out they start over with a number: with 6 kinds, t = 6 is the first
        // kind again with suffix 2.
        if (t >= static_cast<int>(kinds.size()))
            name += std::to_string(t / static_cast<int>(kinds.size()) + 1);
        const fs::path file = directory / (name + SqliteStorage::kExtension);
        if (fs::exists(file))
            throw std::runtime_error(file.string() + ": a table of that name already exists");
        plan.emplace_back(file, t);
    }
    for (const auto& [file, t] : plan) {
        const auto& kind = kinds[static_cast<std::size_t>(t) % kinds.size()];
        // No table gets fewer than 10 rows: 100 rows at a share of 0.05 would be 5 and becomes 10.
        const auto rows = std::max<std::int64_t>(
            10, static_cast<std::int64_t>(static_cast<double>(options.rows) * kind.share));
        // The seed is the table's position plus one, so tables of the same kind still differ in
        // content.
        writeTable(file, kind, rows, options.deletedFraction, static_cast<std::uint64_t>(t) + 1);
        if (note)
            note(file.filename().string() + ": " + std::to_string(rows) + " rows written, " +
                 std::to_string(kind.indexes.size()) + " indexes");
    }
}

} // namespace ffserver
