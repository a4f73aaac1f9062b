// Writing the demo tables into a PostgreSQL database.
#pragma once

#include "ffserver/engine/DemoTables.h"

#include <functional>
#include <string>

namespace ffserver {

// Writes the same demo tables (same names, row counts, deleted share and indexes) into the
// PostgreSQL database `conninfo` (a libpq URI or keyword=value string), in `schema`. Rows
// are made by the server itself; the deleted rows are left for VACUUM FULL to reclaim.
// Blocks for the whole write; `note` hears one line per table. Throws std::runtime_error
// with PostgreSQL's message on failure, also when a table of that name already exists.
void writeDemoDatabase(const std::string& conninfo, const std::string& schema,
                       const DemoOptions& options,
                       const std::function<void(const std::string&)>& note = {});

} // namespace ffserver
