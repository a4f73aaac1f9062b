// The result check and the client's texts for result codes.
#pragma once

#include <cstdint>
#include <string>

namespace ff {

// Client-side result codes, beyond the server's (wire/ResultCodes.h, shared numbering).
// The client's text for a result code, e.g. 8712 -> "Could not find object.". Never throws.
std::string ResultText(std::int32_t code);

// The result check: returns when `code` is 0, otherwise throws EffDatabaseError carrying the
// code, with the message "FlashFiler: <text> [$<hex>/<decimal>]". Does not block.
void Check(std::int32_t code);

} // namespace ff
