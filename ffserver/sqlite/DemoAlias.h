// Writing a demo alias: tables of different sizes with indexes and deleted rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace ffserver {

struct DemoOptions {
    int tables = 6;                // how many tables; past six the kinds repeat, numbered
    std::int64_t rows = 1000000;   // rows written into the largest table, before deletion
    double deletedFraction = 0.25; // share of rows deleted again, so that pack has work
};

// Writes the demo tables into `directory` (made when missing), each through a temporary
// file renamed into place. The first table ("Orders") has `rows` rows and four indexes; the
// others are smaller with one to three indexes, and one ("AuditLog") has no index of its
// own. Blocks for the whole write; `note` hears one line per table. Throws
// std::runtime_error naming the file on failure, also when a table file already exists.
void writeDemoAlias(const std::filesystem::path& directory, const DemoOptions& options,
                    const std::function<void(const std::string&)>& note = {});

// Writes the same demo tables (same names, row counts, deleted share and indexes) into the
// PostgreSQL database `conninfo` (a libpq URI or keyword=value string), in `schema`. Rows
// are made by the server itself; the deleted rows are left for VACUUM FULL to reclaim.
// Blocks for the whole write; `note` hears one line per table. Throws std::runtime_error
// with PostgreSQL's message on failure, also when a table of that name already exists.
void writeDemoDatabase(const std::string& conninfo, const std::string& schema,
                       const DemoOptions& options,
                       const std::function<void(const std::string&)>& note = {});

} // namespace ffserver
