// The long-run alias of the tests: tables big enough that a rebuild or a pack runs long enough
// to be watched, cancelled or interrupted while it goes on.
#pragma once

#include <cstdint>
#include <filesystem>

namespace testing_support {

// Its shape: the demo alias's first two tables, "Orders" with kLongRunRows rows (before the
// demo's deletions) and four indexes, and the smaller "Invoices" with its own.
inline constexpr int kLongRunTables = 2;
inline constexpr std::int64_t kLongRunRows = 150000;

// Puts the long-run alias's table files into `dir` (made when missing), replacing files of
// the same names. The tables are written once per test process, at the first call (which
// blocks for a few seconds), and copied from then on. Thread-safe; throws std::runtime_error
// or std::filesystem::filesystem_error when they cannot be written or copied.
void copyLongRunAlias(const std::filesystem::path& dir);

} // namespace testing_support
