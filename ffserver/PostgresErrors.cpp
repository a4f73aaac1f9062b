// SQLSTATE to result code.
#include "ffserver/PostgresErrors.h"

namespace ffserver {

// Tests the exact codes first, so their meaning never depends on the step. The step matters only
// for connection trouble: 08006 gives kCannotConnect while Connecting and kConnectionLost while
// Working, but 57P03 gives kCannotConnect at either step.
ResultCode mapPostgresError(const PostgresError& error, PostgresStep step, bool stopping) {
    const std::string& s = error.sqlstate;
    if (s == "57014") // query_canceled: ours when the engine stops, otherwise someone else's
        return stopping ? kServerShuttingDown : kTaskFailed;
    if (s == "42P01")
        return kNoSuchTable;
    if (s == "42704") // undefined_object: the index went away
        return kNoSuchIndex;
    if (s == "42501")
        return kAccessDenied;
    if (s == "55P03")
        return kTableLocked;
    const bool connectionClass = s.rfind("08", 0) == 0;
    const bool serverGoing = s == "57P01" || s == "57P02" || s == "57P03";
    // An empty SQLSTATE counts as connection trouble only with connectionBad set; otherwise it
    // falls through to kTaskFailed.
    if (s.empty() || connectionClass || serverGoing) {
        if (!s.empty() || error.connectionBad)
            return step == PostgresStep::Connecting || s == "57P03" ? kCannotConnect
                                                                    : kConnectionLost;
    }
    if (stopping && error.connectionBad)
        return kServerShuttingDown;
    return kTaskFailed;
}

} // namespace ffserver
