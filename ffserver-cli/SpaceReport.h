// The table `ffserver check` prints: every table's and index's size and what a pack or a
// rebuild would give back, largest waste first.
#pragma once

#include "wire/SpaceFigures.h"

#include <cstdio>
#include <string>
#include <vector>

namespace ffserver::cli {

// Prints one row per table and per index of `tables` to `out`, largest reclaimable bytes
// first (unknown ones last), columns lined up in terminal columns: TABLE, INDEX ("-" for the
// table's own row, else "number name"), SIZE, RECLAIMABLE, % (of the size), METHOD, and for
// the table's row its LAST REBUILD and LAST PACK (UTC, "never" when the run log has none).
// Then each distinct note of the storages once, as "note: ...". Never throws but for memory.
void printSpaceTable(const std::vector<wire::TableSpace>& tables, std::FILE* out);

} // namespace ffserver::cli
