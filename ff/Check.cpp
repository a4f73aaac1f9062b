// The result check and the texts for result codes.
#include "ff/Check.h"

#include "ff/EffDatabaseError.h"
#include "wire/ResultCodes.h"

namespace ff {

std::string ResultText(std::int32_t code) {
    // Client and server share one numbering, so the server's table is the client's too.
    return wire::resultText(code);
}

void Check(std::int32_t code) {
    if (code != 0)
        throw EffDatabaseError::FromCode(code, ReasonFor(code));
}

} // namespace ff
