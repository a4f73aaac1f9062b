// Writing a demo alias: tables of different sizes with indexes and deleted rows.
#pragma once

#include "ffserver/engine/DemoTables.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace ffserver {

// Writes the demo tables into `directory` (made when missing), each through a temporary
// file renamed into place. The first table ("Orders") has `rows` rows and four indexes; the
// others are smaller with one to three indexes, and one ("AuditLog") has no index of its
// own. Blocks for the whole write; `note` hears one line per table. Throws
// std::runtime_error naming the file on failure, also when a table file already exists.
void writeDemoAlias(const std::filesystem::path& directory, const DemoOptions& options,
                    const std::function<void(const std::string&)>& note = {});

} // namespace ffserver
