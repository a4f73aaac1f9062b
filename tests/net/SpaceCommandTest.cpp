// ffserver check, rebuild --if-wasted and packs asked online, run as the real program against
// a real `ffserver serve` on loopback, on a directory alias whose tables are made to a known
// fill.
#include "tests/net/CommandHarness.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <set>
#include <sqlite3.h>

namespace ffserver::net::test {

using testing_support::TempDir;

namespace {

void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
}

// A table file of `rows` rows of about 150 bytes, with an index on a random number and one on
// a 40-character text for each of `indexes` (0 to 2); then every row but each `keepEvery`th
// deleted (1: none), and with `vacuum` the file compacted.
void makeTable(const fs::path& dir, const std::string& name, int rows, int indexes, int keepEvery,
               bool vacuum) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / (name + ".ffdb")).c_str(), &db), SQLITE_OK);
    exec(db, "CREATE TABLE data (Id INTEGER PRIMARY KEY, Number INTEGER, Code TEXT, Pad TEXT)");
    exec(db, "BEGIN");
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(rows) +
                 ") INSERT INTO data SELECT i, abs(random()) % 1000000, "
                 "substr(hex(randomblob(20)), 1, 40), hex(randomblob(48)) FROM n");
    if (indexes > 0)
        exec(db, "CREATE INDEX \"" + name + "_Number\" ON data (Number)");
    if (indexes > 1)
        exec(db, "CREATE INDEX \"" + name + "_Code\" ON data (Code)");
    if (keepEvery > 1)
        exec(db, "DELETE FROM data WHERE Id % " + std::to_string(keepEvery) + " != 0");
    exec(db, "COMMIT");
    if (vacuum)
        exec(db, "VACUUM");
    sqlite3_close(db);
}

// The known fill: Bloated (two thirds of its rows deleted, two indexes), Tidy (compact, one
// index), Plain (two thirds deleted, no index of its own) and Tiny (half deleted, far below
// 1 MB).
const fs::path& fillAlias() {
    // Made once per test program, removed when it ends.
    static const TempDir dir("ffspace-fill");
    static const bool made = [] {
        makeTable(dir.path(), "Bloated", 30000, 2, 3, false);
        makeTable(dir.path(), "Tidy", 20000, 1, 1, true);
        makeTable(dir.path(), "Plain", 20000, 0, 3, false);
        makeTable(dir.path(), "Tiny", 40, 1, 2, false);
        return true;
    }();
    (void)made;
    return dir.path();
}

// One figure of a check's JSON: the table's own (index -1) or one index's.
struct Figure {
    std::string table;
    std::int64_t index = -1;
    std::string name;
    std::int64_t size = -1;
    std::int64_t reclaimable = -1;
    std::string method;
};

// One figure object of the JSON (a check's, a skipped record's "space").
Figure figureOf(const std::string& table, const Json& f) {
    Figure figure;
    figure.table = table;
    figure.index = f["index"].kind == Json::Kind::Null ? -1 : f["index"].integer();
    figure.name = f["name"].text;
    figure.size = f["sizeBytes"].integer();
    figure.reclaimable = f["reclaimableBytes"].integer();
    figure.method = f["method"].text;
    return figure;
}

// The figures of `check --json` lines, each table's own first, then its indexes'.
std::vector<Figure> figuresOf(const CommandRun& run) {
    std::vector<Figure> figures;
    for (const auto& line : linesOf(run.out)) {
        const Json table = parseJson(line);
        EXPECT_EQ(table.kind, Json::Kind::Object) << line;
        EXPECT_EQ(table["figure"].kind, Json::Kind::Object) << line;
        figures.push_back(figureOf(table["table"].text, table["figure"]));
        for (const Json& f : table["indexes"].items)
            figures.push_back(figureOf(table["table"].text, f));
    }
    return figures;
}

const Figure* find(const std::vector<Figure>& figures, const std::string& table,
                   std::int64_t index) {
    for (const auto& f : figures)
        if (f.table == table && f.index == index)
            return &f;
    return nullptr;
}

// Whether `f` crosses PCT (compared at the tenth of a percent the lines show) and MIN-SIZE.
bool crosses(const Figure& f, double percent, std::int64_t minBytes) {
    if (f.size < 0 || f.reclaimable < 0)
        return false;
    const double share = f.size == 0 ? 0 : 100.0 * f.reclaimable / f.size;
    return std::round(share * 10) / 10 >= percent && f.size >= minBytes;
}

double share(const Figure& f) {
    return f.size > 0 ? 100.0 * f.reclaimable / f.size : 0;
}

// "Bloated pack", "Bloated index 2".
std::string objectOf(const std::string& table, std::int64_t index) {
    return table + (index < 0 ? " pack" : " index " + std::to_string(index));
}

class SpaceCommand : public ::testing::Test {
protected:
    void SetUp() override {
        setup_ = std::make_unique<AliasUnderTest>(Mode::Tcp, fillAlias(), "Fill");
    }
    std::unique_ptr<AliasUnderTest> setup_;
};

} // namespace

TEST_F(SpaceCommand, BadArgumentsAreUsageErrorsThatSayWhatIsWrong) {
    const struct {
        const char* arguments;
        const char* says;
    } cases[] = {
        {"rebuild Fill --online", "--online says how to pack, and this run packs nothing"},
        {"rebuild Fill Tidy 1 --online", "add --pack"},
        {"rebuild Fill --if-wasted", "--if-wasted needs PCT[,MIN-SIZE]"},
        {"rebuild Fill --if-wasted abc", "--if-wasted needs PCT[,MIN-SIZE]"},
        {"rebuild Fill --if-wasted -5", "--if-wasted needs PCT[,MIN-SIZE]"},
        {"rebuild Fill --if-wasted nan", "--if-wasted needs PCT[,MIN-SIZE]"},
        {"rebuild Fill --if-wasted 1e2", "--if-wasted needs PCT[,MIN-SIZE]"},
        {"rebuild Fill --if-wasted 100.5", "100.5 % is more than 100 %"},
        {"rebuild Fill --if-wasted 20,8Q", "MIN-SIZE must be a size such as 512k, 8M or 1G"},
        {"rebuild Fill --if-wasted 20,", "MIN-SIZE must be a size"},
        {"rebuild Fill --if-wasted 20,-1M", "MIN-SIZE must be a size"},
        {"rebuild Fill --if-wasted 20,1.5M", "MIN-SIZE must be a size"},
        {"rebuild Fill --if-wasted 20,99999999999T", "MIN-SIZE must be a size"},
        {"pack Fill Tidy --if-wasted 20", "unknown option --if-wasted"},
        {"check", "needs ALIAS [TABLE]"},
        {"check Fill Tidy 1", "needs ALIAS [TABLE]"},
        {"check Fill --pack", "unknown option --pack"},
        {"check Fill --jobs 65", "--jobs needs a number from 1 to 64"},
        {"check Nowhere", "no alias 'Nowhere'"},
        {"check Fill Nothing", "alias 'Fill' has no table 'Nothing'"},
    };
    for (const auto& c : cases) {
        const CommandRun run = setup_->ffserver(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.arguments << ": " << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.arguments;
    }
    // The ones that are fine are taken: a percent sign, units in either case, a B after them.
    for (const char* good : {"rebuild Fill Tiny --if-wasted 20%,8mb",
                             "rebuild Fill Tiny "
                             "--if-wasted 0,0",
                             "rebuild Fill Tiny --if-wasted 12.5,1G"}) {
        const CommandRun run = setup_->ffserver(good);
        EXPECT_NE(run.exitCode, 2) << good << ": " << run.err;
    }
}

// A directory alias cannot keep a table writable while it is packed: the task fails with the
// storage's reason, the run stops before the indexes, and the table is as it was.
TEST_F(SpaceCommand, OnlinePackOfADirectoryAliasIsRefusedWithTheStoragesReason) {
    const auto file = setup_->table("Bloated");
    const auto bytes = fs::file_size(file);

    const CommandRun json = setup_->ffserver("pack Fill Bloated --online --json");
    EXPECT_EQ(json.exitCode, 1) << json.out << json.err;
    const auto records = linesOf(json.out);
    ASSERT_EQ(records.size(), 1u) << json.out;
    const auto pack = parseObject(records[0]);
    EXPECT_EQ(pack.at("kind"), "pack");
    EXPECT_EQ(number(pack, "result"), 8725);
    EXPECT_NE(pack.at("reason").find("cannot be packed online"), std::string::npos)
        << pack.at("reason");
    EXPECT_EQ(pack.at("online"), "false");

    const CommandRun plain = setup_->ffserver("rebuild Fill Bloated --pack --online");
    EXPECT_EQ(plain.exitCode, 1) << plain.out << plain.err;
    const auto lines = linesOf(plain.out);
    ASSERT_EQ(lines.size(), 1u) << plain.out;
    EXPECT_EQ(lines[0].rfind("Fill Bloated pack: Invalid request. (8725): ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("cannot be packed online"), std::string::npos) << lines[0];
    EXPECT_EQ(fs::file_size(file), bytes);
}

TEST_F(SpaceCommand, CheckListsEveryTableAndIndexLargestWasteFirst) {
    const CommandRun json = setup_->ffserver("check Fill --json --jobs 2");
    ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
    ASSERT_EQ(linesOf(json.out).size(), 4u) << json.out;
    const auto figures = figuresOf(json);
    // Every table and index of the fill, each table's own figure first.
    std::set<std::string> seen;
    std::string table;
    for (const auto& f : figures) {
        if (f.table != table) {
            EXPECT_EQ(f.index, -1) << f.table << " does not begin with its own figure";
            table = f.table;
        }
        seen.insert(objectOf(f.table, f.index));
        EXPECT_GE(f.size, 0) << objectOf(f.table, f.index);
        EXPECT_GE(f.reclaimable, 0) << objectOf(f.table, f.index);
        EXPECT_TRUE(f.method == "measured" || f.method == "sampled" || f.method == "estimated")
            << f.method;
    }
    EXPECT_EQ(seen, (std::set<std::string>{"Bloated pack", "Bloated index 1", "Bloated index 2",
                                           "Tidy pack", "Tidy index 1", "Plain pack", "Tiny pack",
                                           "Tiny index 1"}));
    // The known fill: two thirds deleted wastes far more than a compacted table.
    const Figure* bloated = find(figures, "Bloated", -1);
    const Figure* tidy = find(figures, "Tidy", -1);
    const Figure* tiny = find(figures, "Tiny", -1);
    ASSERT_TRUE(bloated && tidy && tiny);
    EXPECT_GT(share(*bloated), 40) << bloated->reclaimable << " of " << bloated->size;
    EXPECT_LT(share(*tidy), 15) << tidy->reclaimable << " of " << tidy->size;
    EXPECT_GT(bloated->size, 2 << 20);
    EXPECT_LT(tiny->size, 1 << 20);

    // The table form: a header, then one row per figure in falling reclaimable bytes (as the
    // JSON says them), each row's table and index where the header puts them.
    const CommandRun shown = setup_->ffserver("check Fill");
    ASSERT_EQ(shown.exitCode, 0) << shown.out << shown.err;
    const auto rows = linesOf(shown.out);
    ASSERT_EQ(rows.size(), figures.size() + 1) << shown.out;
    for (const char* column :
         {"TABLE", "INDEX", "SIZE", "RECLAIMABLE", "%", "METHOD", "LAST REBUILD", "LAST PACK"})
        EXPECT_NE(rows[0].find(column), std::string::npos) << rows[0];
    const std::size_t methodAt = rows[0].find("METHOD");
    std::int64_t previous = INT64_MAX;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        const std::string name = row.substr(0, row.find(' '));
        std::istringstream cells(row.substr(name.size()));
        std::string index;
        cells >> index;
        const Figure* f = find(figures, name, index == "-" ? -1 : std::stoll(index));
        ASSERT_NE(f, nullptr) << row;
        EXPECT_LE(f->reclaimable, previous) << shown.out;
        previous = f->reclaimable;
        EXPECT_EQ(row.substr(methodAt, f->method.size()), f->method) << shown.out;
        // Sizes read as people read them; a fresh fill was never rebuilt nor packed.
        EXPECT_TRUE(row.find(" kB") != std::string::npos || row.find(" MB") != std::string::npos ||
                    row.find(" bytes") != std::string::npos)
            << row;
        if (index == "-") {
            const auto first = row.find(" never ");
            ASSERT_NE(first, std::string::npos) << row;
            EXPECT_EQ(row.substr(row.size() - 6), " never") << row;
        }
    }

    // The server's task list has the checks as checks, with no index.
    const CommandRun tasks = setup_->ffserver("tasks");
    ASSERT_EQ(tasks.exitCode, 0) << tasks.err;
    int checks = 0;
    for (const auto& row : linesOf(tasks.out)) {
        std::istringstream cells(row);
        std::string id, alias, table, index, kind;
        cells >> id >> alias >> table >> index >> kind;
        EXPECT_NE(kind, "pack") << row;
        checks += index == "-" && kind == "check";
    }
    EXPECT_EQ(checks, 8) << tasks.out;

    // After a pack and a rebuild through the server, its run log gives the table's last ones.
    ASSERT_EQ(setup_->ffserver("rebuild Fill Tidy --pack").exitCode, 0);
    const CommandRun after = setup_->ffserver("check Fill Tidy --json");
    ASSERT_EQ(after.exitCode, 0) << after.err;
    ASSERT_EQ(linesOf(after.out).size(), 1u) << after.out;
    const Json tidyAfter = parseJson(linesOf(after.out)[0]);
    EXPECT_EQ(tidyAfter["table"].text, "Tidy");
    EXPECT_GT(tidyAfter["lastRebuild"].text.size(), 0u) << after.out;
    EXPECT_GT(tidyAfter["lastPack"].text.size(), 0u) << after.out;
    const CommandRun afterShown = setup_->ffserver("check Fill Tidy");
    EXPECT_EQ(afterShown.out.find("never"), std::string::npos) << afterShown.out;
}

// Which packs and rebuilds a threshold starts: exactly those whose figure (as `check` gives it
// before the run) crosses it; index 0 with its table; a skipped line or record for every
// other one. A packed table's indexes are chosen on its figures after the pack.
TEST_F(SpaceCommand, IfWastedStartsExactlyWhatCrossesTheThreshold) {
    const struct {
        const char* arguments;
        double percent;
        std::int64_t minBytes;
        bool pack;
        std::set<std::string> mustPack, mustNotPack; // known from the fill alone
        const char* reasonHas;                       // in every skipped record
    } cases[] = {
        {"--pack --if-wasted 30",
         30,
         1 << 20,
         true,
         {"Bloated", "Plain"},
         {"Tidy", "Tiny"},
         "below"},
        {"--pack --if-wasted 30,0", 30, 0, true, {"Bloated", "Plain"}, {"Tidy"}, "below"},
        // A table's size is its whole file, so no pack gives back all of it.
        {"--pack --if-wasted 100", 100, 1 << 20, true, {}, {"Bloated", "Tidy", "Plain"}, "below"},
        {"--pack --if-wasted 0,1G",
         0,
         std::int64_t{1} << 30,
         true,
         {},
         {"Bloated", "Tidy"},
         "below 1.0 GB"},
        {"--if-wasted 30", 30, 1 << 20, false, {}, {"Bloated", "Tidy", "Plain", "Tiny"}, "below"},
        {"--if-wasted 0,0", 0, 0, false, {}, {"Bloated", "Tidy", "Plain", "Tiny"}, "-"},
    };
    const CommandRun check = setup_->ffserver("check Fill --json");
    ASSERT_EQ(check.exitCode, 0) << check.err;
    const auto before = figuresOf(check);
    ASSERT_FALSE(before.empty());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Each case on the fill as made: a pack of another case would change its figures.
        setup_ = std::make_unique<AliasUnderTest>(Mode::Tcp, fillAlias(), "Fill");
        const CommandRun run =
            setup_->ffserver(std::string("rebuild Fill ") + c.arguments + " --json");
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        std::set<std::string> started, skipped, packed, indexed;
        for (const auto& line : linesOf(run.out)) {
            const auto record = parseObject(line);
            const Json whole = parseJson(line);
            const bool pack = record.at("kind") == "pack";
            const std::string object =
                objectOf(record.at("table"), pack ? -1 : number(record, "index"));
            EXPECT_EQ(record.count("kind"), 1u) << line;
            if (record.count("skipped")) {
                EXPECT_EQ(record.at("alias"), "Fill") << line;
                EXPECT_TRUE(skipped.insert(object).second) << "twice: " << line;
                EXPECT_NE(record.at("reason").find(c.reasonHas), std::string::npos) << line;
                // The record's own figure is why: it does not cross the threshold.
                const Figure own = figureOf(record.at("table"), whole["space"]);
                // Index 0 goes by the table's own figure.
                const std::int64_t index = pack ? -1 : number(record, "index");
                EXPECT_EQ(own.index, index == 0 ? -1 : index) << line;
                if (own.size >= 0 && own.reclaimable >= 0) {
                    EXPECT_FALSE(crosses(own, c.percent, c.minBytes)) << line;
                }
            } else {
                EXPECT_EQ(number(record, "result"), 0) << line;
                EXPECT_NE(record.at("kind"), "check") << "a check that went well is no record";
                EXPECT_TRUE(started.insert(object).second) << "twice: " << line;
                if (pack)
                    packed.insert(record.at("table"));
                else
                    indexed.insert(record.at("table"));
                EXPECT_FALSE(pack && indexed.count(record.at("table")))
                    << "a table's pack comes before its indexes: " << line;
            }
        }
        for (const auto& table : c.mustPack)
            EXPECT_EQ(packed.count(table), 1u) << table;
        for (const auto& table : c.mustNotPack)
            EXPECT_EQ(packed.count(table), 0u) << table;
        for (const auto& f : before) {
            const std::string object = objectOf(f.table, f.index);
            const Figure* table = find(before, f.table, -1);
            const bool tablePacked = c.pack && table && crosses(*table, c.percent, c.minBytes);
            if (f.index < 0) {
                // The table's own figure decides its pack (when asked for) and index 0.
                const bool crossed = crosses(f, c.percent, c.minBytes);
                if (c.pack) {
                    EXPECT_EQ(started.count(object), crossed ? 1u : 0u) << object;
                    EXPECT_EQ(skipped.count(object), crossed ? 0u : 1u) << object;
                } else {
                    EXPECT_EQ(started.count(object) + skipped.count(object), 0u) << object;
                }
                const std::string first = objectOf(f.table, 0);
                EXPECT_EQ(started.count(first), crossed ? 1u : 0u) << first;
                EXPECT_EQ(skipped.count(first), crossed ? 0u : 1u) << first;
            } else if (tablePacked) {
                // Chosen on the figures after the pack: accounted for once, either way.
                EXPECT_EQ(started.count(object) + skipped.count(object), 1u) << object;
            } else {
                const bool crossed = crosses(f, c.percent, c.minBytes);
                EXPECT_EQ(started.count(object), crossed ? 1u : 0u) << object;
                EXPECT_EQ(skipped.count(object), crossed ? 0u : 1u) << object;
            }
        }
    }
}

// Without --json the same choice reads as lines: each skipped one says why, with the figure.
TEST_F(SpaceCommand, SkippedLinesSayWhyEachWasLeftAlone) {
    const CommandRun run = setup_->ffserver("rebuild Fill --pack --if-wasted 30");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto lines = linesOf(run.out);
    const auto has = [&](const std::string& begins, const std::string& contains) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(begins, 0) == 0 && line.find(contains) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("Fill Tidy pack: skipped: ", " % wasted, below 30 %")) << run.out;
    EXPECT_TRUE(
        has("Fill Tidy index 0 (Sequential Access Index): skipped: ", " % wasted, below 30 %"))
        << run.out;
    EXPECT_TRUE(has("Fill Tiny pack: skipped: ", ", below ")) << run.out;
    EXPECT_TRUE(has("Fill Bloated pack: ", ", done")) << run.out;
    EXPECT_TRUE(has("Fill Plain index 0 (Sequential Access Index): ", ", done")) << run.out;
    for (const auto& line : lines)
        EXPECT_EQ(line.find(" check"), std::string::npos) << "checks that went well: " << line;
}

} // namespace ffserver::net::test

namespace ffserver::net::test {

// A check changes nothing, so one table that cannot be measured does not keep the others from
// being measured; the run says which failed and why, and ends with 1.
TEST_F(SpaceCommand, ACheckThatFailsDoesNotStopTheOthers) {
    std::ofstream(setup_->table("Broken"), std::ios::binary) << std::string(8192, '\xA5');
    const CommandRun json = setup_->ffserver("check Fill --json");
    EXPECT_EQ(json.exitCode, 1) << json.out << json.err;
    int tables = 0;
    int failures = 0;
    for (const auto& line : linesOf(json.out)) {
        const Json object = parseJson(line);
        if (object.has("figure")) {
            ++tables;
            EXPECT_NE(object["table"].text, "Broken") << line;
            continue;
        }
        ++failures;
        EXPECT_EQ(object["table"].text, "Broken") << line;
        EXPECT_EQ(object["kind"].text, "check") << line;
        EXPECT_NE(object["result"].integer(), 0) << line;
        EXPECT_EQ(object["reason"].text.rfind("alias Fill, table Broken", 0), 0u) << line;
    }
    EXPECT_EQ(tables, 4) << json.out;
    EXPECT_EQ(failures, 1) << json.out;

    const CommandRun shown = setup_->ffserver("check Fill");
    EXPECT_EQ(shown.exitCode, 1) << shown.err;
    EXPECT_NE(shown.out.find("Fill Broken check: "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\nBloated "), std::string::npos) << shown.out;
}

} // namespace ffserver::net::test
