// Replacing a small file's contents in one step, so that a crash leaves the old file or the
// new one, never a mix.
#pragma once

#include <filesystem>
#include <string>

namespace ffserver {

// Writes `text` to a fresh temporary file beside `file` (never through a link, never a
// leftover file of that name), syncs it and renames it over `file`. The new file keeps the
// owner, group and mode of the regular file it replaces (the owner as far as the caller may
// give it away); a new file gets mode 0600. Blocks on the file system. Throws
// std::runtime_error naming the file and the system's reason; the temporary file is gone
// again on every failure.
void replaceFileContents(const std::filesystem::path& file, const std::string& text);

} // namespace ffserver
