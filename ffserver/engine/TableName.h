// Checking table names from clients, and matching them against listing patterns.
#pragma once

#include "ffserver/engine/WireNames.h"

#include <string>

namespace ffserver {

// kOk when `name` may name a table file inside an alias directory; kInvalidName when it is
// empty, longer than 255 bytes, "." or "..", or holds a path separator ('/' or '\\'), "..",
// a NUL or a control character. Never throws.
ResultCode validateTableName(const std::string& name);

// Whether `name` matches `pattern`: '*' any run of characters, '?' one character, letter case
// ignored; an empty pattern matches everything. Never throws.
bool matchesTablePattern(const std::string& name, const std::string& pattern);

} // namespace ffserver
