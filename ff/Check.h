// The result check and the client's texts for result codes.
#pragma once

#include <cstdint>
#include <string>

namespace ff {

// Client-side result codes, beyond the server's (wire/ResultCodes.h, shared numbering).
// The client's text for a result code, e.g. 8712 -> "Could not find object.". Never throws.
std::string ResultText(std::int32_t code);

// The reason the server gave with the latest answer that this thread received, when that
// answer's code is `code` (what the failure concerns and the database's own words, e.g.
// "alias Sales, table orders: PostgreSQL: ..."); "" otherwise and for 0. Never throws but for
// memory.
std::string ReasonFor(std::int32_t code);

// The result check: returns when `code` is 0, otherwise throws EffDatabaseError carrying the
// code, with the message "FlashFiler: <text> [$<hex>/<decimal>]" and, on the lines after it,
// ReasonFor(code) when there is one. Does not block.
void Check(std::int32_t code);

} // namespace ff
