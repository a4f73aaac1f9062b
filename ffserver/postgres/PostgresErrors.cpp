// SQLSTATE to result code.
#include "ffserver/postgres/PostgresErrors.h"

#include "util/Util.h"

namespace ffserver {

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
    // too_many_connections: the cluster, the role or the database has no slot left for us
    // (said by the server, or by our pool before it would take one of the last ones).
    if (s == "53300")
        return kNoFreeConnection;
    const bool connectionClass = s.rfind("08", 0) == 0;
    const bool serverGoing = s == "57P01" || s == "57P02" || s == "57P03";
    if (s.empty() || connectionClass || serverGoing) {
        if (!s.empty() || error.connectionBad)
            return step == PostgresStep::Connecting || s == "57P03" ? kCannotConnect
                                                                    : kConnectionLost;
    }
    if (stopping && error.connectionBad)
        return kServerShuttingDown;
    return kTaskFailed;
}

std::string postgresReason(const PostgresError& error) {
    std::string reason = "PostgreSQL: ";
    if (error.primary.empty()) {
        reason += error.message.empty() ? "no answer from the database server" : error.message;
    } else {
        reason += error.primary;
        if (!error.detail.empty())
            reason += " (" + error.detail + ")";
    }
    // libpq indents its hints with a tab and pads "FATAL:  "; the reason is one line of plain
    // text with single spaces.
    std::string spaced;
    for (const char c : reason) {
        const char shown = c == '\t' || c == '\n' ? ' ' : c;
        if (shown != ' ' || spaced.empty() || spaced.back() != ' ')
            spaced += shown;
    }
    return withoutPasswords(std::move(spaced));
}

std::string withoutPasswords(std::string text) {
    const std::string lowered = util::asciiLowered(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // password = value, or password='quoted value'
        if (lowered.compare(i, 8, "password") == 0) {
            std::size_t j = i + 8;
            while (j < text.size() && text[j] == ' ')
                ++j;
            if (j < text.size() && text[j] == '=') {
                ++j;
                while (j < text.size() && text[j] == ' ')
                    ++j;
                if (j < text.size() && text[j] == '\'') {
                    for (++j; j < text.size() && text[j] != '\''; ++j)
                        if (text[j] == '\\')
                            ++j;
                    ++j;
                } else {
                    while (j < text.size() && text[j] != ' ' && text[j] != '&' && text[j] != '"')
                        ++j;
                }
                out += "password=***";
                i = std::min(j, text.size());
                continue;
            }
        }
        // scheme://user:password@host
        if (text.compare(i, 3, "://") == 0) {
            const std::size_t end = text.find_first_of("/?# \"", i + 3);
            const std::size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
            if (at != std::string::npos && at > i + 3) {
                const std::size_t colon = text.find(':', i + 3);
                if (colon != std::string::npos && colon < at) {
                    out += text.substr(i, colon + 1 - i) + "***";
                    i = at;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

} // namespace ffserver
