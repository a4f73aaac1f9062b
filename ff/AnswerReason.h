// The reason that came with the latest answer of the calling thread. Private to ff/.
#pragma once

#include <cstdint>
#include <string>

namespace ff {

// Keeps `reason` as what the server said with the answer `code` that this thread has just
// received (a success clears it). Each transport calls it once per answer. Never throws but
// for memory.
void RememberAnswer(std::int32_t code, std::string reason);

} // namespace ff
