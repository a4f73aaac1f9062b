// The demo tables in a PostgreSQL database, made by the server itself.
#include "ffserver/postgres/PostgresDemo.h"

#include "ffserver/postgres/PostgresConnection.h"

#include <algorithm>
#include <stdexcept>

namespace ffserver {

namespace {

// The PostgreSQL type of a demo column, and the SQL that makes its value for row `g`
// (random() is seeded per table, so the same options give the same demo).
const char* postgresType(DemoFill fill) {
    // Dates, words and phrases all fall to the default and are stored as text; postgresValue has
    // to give an expression that fits the type chosen here.
    switch (fill) {
    case DemoFill::Key:
    case DemoFill::Number:
        return "bigint";
    case DemoFill::Money:
        return "double precision";
    case DemoFill::Flag:
        return "integer";
    default:
        return "text";
    }
}

// Returns SQL text, not a value: the server evaluates it anew for each row g of generate_series,
// so no row data passes through this process.
std::string postgresValue(DemoFill fill, std::int64_t rows) {
    // Takes the first 4 to 8 hex digits of a hash and capitalises them.
    const std::string word = "initcap(substr(md5(random()::text), 1, 4 + (random() * 4)::int))";
    switch (fill) {
    case DemoFill::Key:
        return "g";
    // The division is in whole numbers: with 10 rows it gives 3, so the values run from 1 to 4.
    case DemoFill::Number:
        return "1 + (random() * " + std::to_string(rows / 3) + ")::bigint";
    case DemoFill::Money:
        return "round((random() * 10000)::numeric, 2)::double precision";
    case DemoFill::Date:
        return "to_char(date '2018-01-01' + (random() * 2900)::int, 'YYYY-MM-DD')";
    case DemoFill::Word:
        return word;
    case DemoFill::Phrase:
        return word + " || ' ' || " + word + " || ' ' || (random() * 100000)::int";
    case DemoFill::Flag:
        return "(random() < 0.5)::int";
    }
    // Keeps the select list as long as the column list for a fill without a case above.
    return "NULL";
}

void writePostgresTable(PostgresConnection& db, const std::string& schema, const std::string& name,
                        const DemoTableKind& kind, std::int64_t rows, double deletedFraction,
                        std::uint64_t seed) {
    // Turns a failed statement into an exception, which skips the COMMIT below, so a table that
    // failed part way is never committed.
    const auto run = [&](const std::string& sql, const std::vector<std::string>& params = {}) {
        if (!db.query(sql, params))
            throw std::runtime_error("table " + name + ": " + db.error().message);
    };
    const std::string table = db.quoteIdentifier(schema) + "." + db.quoteIdentifier(name);
    std::string create = "CREATE TABLE " + table + " (";
    std::string select = "SELECT ";
    // Both lists are built in one loop because the INSERT names no columns: values meet columns by
    // position alone.
    for (std::size_t i = 0; i < kind.columns.size(); ++i) {
        if (i) {
            create.append(", ");
            select.append(", ");
        }
        create.append(db.quoteIdentifier(kind.columns[i].name))
            .append(" ")
            .append(postgresType(kind.columns[i].fill));
        select.append(postgresValue(kind.columns[i].fill, rows));
    }
    run("BEGIN");
    run(create + ")");
    // setseed acts on the session, so it must run on this connection before the INSERT. Seed 7
    // becomes 0.07; seeds 100 apart give the same sequence.
    run("SELECT setseed($1)", {std::to_string(static_cast<double>(seed % 100) / 100.0)});
    run("INSERT INTO " + table + " " + select + " FROM generate_series(1, $1::bigint) AS g",
        {std::to_string(rows)});
    if (deletedFraction > 0) {
        // Turns the share into a step: 0.25 gives 4, which deletes keys 1, 5, 9 and so on. Shares
        // under 0.01 count as 0.01, a step of 100.
        const auto every = static_cast<std::int64_t>(1.0 / std::max(deletedFraction, 0.01));
        const std::string key = db.quoteIdentifier(kind.columns[0].name);
        run("DELETE FROM " + table + " WHERE " + key + " % $1::bigint = 1",
            {std::to_string(every)});
    }
    int number = 0;
    for (const auto& keys : kind.indexes) {
        // An index on one column is named after it, others by their place among all the table's
        // indexes: a second index with two keys on T becomes T_Index2.
        std::string sql =
            "CREATE INDEX " +
            db.quoteIdentifier(
                name + "_" +
                (keys.size() == 1 ? std::string(keys[0]) : "Index" + std::to_string(number + 1))) +
            " ON " + table + " (";
        for (std::size_t k = 0; k < keys.size(); ++k)
            sql += (k ? ", " : "") + db.quoteIdentifier(keys[k]);
        run(sql + ")");
        ++number;
    }
    run("COMMIT");
    // Runs after the COMMIT, so a failure here is still thrown but leaves the table in place.
    run("ANALYZE " + table);
}

} // namespace

void writeDemoDatabase(const std::string& conninfo, const std::string& schema,
                       const DemoOptions& options,
                       const std::function<void(const std::string&)>& note) {
    if (options.tables < 1 || options.rows < 1)
        throw std::runtime_error("the demo needs at least one table and one row");
    PostgresConnection db(conninfo);
    if (!db.ok())
        throw std::runtime_error("cannot connect to the database: " + db.error().message);
    const auto& kinds = demoTableKinds();
    for (int t = 0; t < options.tables; ++t) {
        const auto& kind = kinds[static_cast<std::size_t>(t) % kinds.size()];
        std::string name = kind.name;
        // Once every kind has been used, names get a round number: with 5 kinds, table 5 repeats
        // the first kind with the suffix 2, table 10 with 3.
        if (t >= static_cast<int>(kinds.size()))
            name += std::to_string(t / static_cast<int>(kinds.size()) + 1);
        const auto rows = std::max<std::int64_t>(
            10, static_cast<std::int64_t>(static_cast<double>(options.rows) * kind.share));
        // The seed depends only on the table's position, so asking for more tables doesn't change
        // the seeds of the earlier ones.
        writePostgresTable(db, schema, name, kind, rows, options.deletedFraction,
                           static_cast<std::uint64_t>(t) + 1);
        if (note)
            note(name + ": " + std::to_string(rows) + " rows written, " +
                 std::to_string(kind.indexes.size()) + " indexes");
    }
}

} // namespace ffserver
