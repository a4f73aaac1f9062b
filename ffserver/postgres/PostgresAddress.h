// PostgreSQL database addresses as an alias gives them: a libpq URI or keyword=value string.
#pragma once

#include <string>

namespace ffserver {

// Whether an alias value names a PostgreSQL database rather than a directory: a
// postgresql:// or postgres:// URI, or a libpq "keyword=value" string (e.g. service=Sales).
// Never throws.
bool isDatabaseAddress(const std::string& value);

// Why `address` cannot be a PostgreSQL alias's database, or empty when it can: libpq must
// parse it, and it must hold no password (libpq's ~/.pgpass, PGPASSFILE, service file or
// peer authentication supply that). Never throws; the text never repeats the address.
std::string checkDatabaseAddress(const std::string& address);

} // namespace ffserver
