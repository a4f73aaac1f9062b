// The reason of the latest answer, kept per thread: a client object is used by one thread at a
// time, and the code that a call returns reaches the result check on that same thread.
#include "ff/AnswerReason.h"

#include "ff/Check.h"

namespace ff {

namespace {

struct LatestAnswer {
    std::int32_t code = 0;
    std::string reason;
};

thread_local LatestAnswer latest;

} // namespace

void RememberAnswer(std::int32_t code, std::string reason) {
    latest.code = code;
    latest.reason = code == 0 ? std::string() : std::move(reason);
}

std::string ReasonFor(std::int32_t code) {
    return code != 0 && latest.code == code ? latest.reason : std::string();
}

} // namespace ff
