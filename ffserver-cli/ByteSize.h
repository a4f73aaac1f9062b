// Byte counts as people type and read them: "8M", "1G" on the command line, "12.4 MB" in a
// table. Units are powers of 1024, as PostgreSQL's pg_size_pretty counts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ffserver::cli {

// A size such as "0", "4096", "512k", "8M", "8MB", "1G" or "2T" (letter case ignored, an
// optional "B" after the unit), in bytes; empty for anything else, also for a negative or a
// fractional figure or one past 2^62. Never throws but for memory.
std::optional<std::int64_t> parseByteSize(std::string_view text);

// "0 bytes", "812 bytes", "12 kB", "3.4 MB", "120 MB", "1.2 GB": three significant figures at
// most; "?" for a negative count (not known). Never throws but for memory.
std::string humanBytes(std::int64_t bytes);

} // namespace ffserver::cli
