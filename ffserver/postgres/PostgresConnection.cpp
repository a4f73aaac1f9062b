// A libpq connection.
#include "ffserver/postgres/PostgresConnection.h"

#include <cerrno>
#include <charconv>
#include <libpq-fe.h>
#include <poll.h>

namespace ffserver {

// Reads the leading digits, with an optional minus sign, and ignores the rest: "42" gives 42 and
// "12ab" gives 12. Empty text, text that starts otherwise and a number beyond 64 bits give 0,
// because from_chars then leaves the value alone.
std::int64_t parseInteger(const std::string& text) {
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

namespace {

std::string oneLine(const char* text) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    for (auto& c : line)
        if (c == '\n')
            c = ' ';
    return line;
}

// How long a cancelled statement may take to end.
constexpr std::chrono::seconds kCancelWait{15};

// A server's notice as one line: control characters escaped, so that a message cannot forge
// lines of our log.
std::string escapedLine(const char* text) {
    std::string line = oneLine(text);
    std::string out;
    // Unsigned, so that the shift below yields an index from 0 to 15; the byte 0x1b comes out as
    // \x1b. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    for (const unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// libpq's notice receiver: passes warnings (and worse) to the connection's sink.
void receiveNotice(void* arg, const PGresult* result) {
    const auto* sink = static_cast<const std::function<void(const std::string&)>*>(arg);
    if (!sink || !*sink || !result)
        return;
    // The unlocalised severity is compared, since the ordinary one is translated into the server's
    // language and would miss the names below.
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const std::string level = severity ? severity : "";
    if (level == "NOTICE" || level == "INFO" || level == "DEBUG" || level == "LOG")
        return;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    (*sink)("PostgreSQL " + (level.empty() ? std::string("notice") : level) +
            (state ? std::string(" (SQLSTATE ") + state + ")" : std::string()) + ": " +
            escapedLine(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)));
}

} // namespace

// Takes ownership of `result`; PQclear frees it, so the caller must not.
PostgresRows::PostgresRows(pg_result* result) : result_(result, PQclear) {}

int PostgresRows::size() const {
    return result_ ? PQntuples(result_.get()) : 0;
}

// SQL NULL and an empty string both come back as ""; isNull tells them apart.
std::string PostgresRows::text(int row, int column) const {
    if (!result_ || PQgetisnull(result_.get(), row, column))
        return {};
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

bool PostgresRows::isNull(int row, int column) const {
    return !result_ || PQgetisnull(result_.get(), row, column);
}

PostgresConnection::PostgresConnection(const std::string& conninfo) {
    // The address comes first and expands; what follows it overrides it, so every
    // connection names itself and none waits for ever on an unreachable server.
    const char* const keywords[] = {"dbname", "application_name", "connect_timeout", nullptr};
    const char* const values[] = {conninfo.c_str(), "corvane", "10", nullptr};
    // The last argument, 1, makes libpq expand the "dbname" value as a whole URI or keyword=value
    // string. The call blocks until the connection stands or has failed. A failed one still leaves
    // an object that holds the error message and must be finished.
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (!conn_) {
        error_ = {"", "out of memory", true};
        return;
    }
    // libpq would print every notice on standard error as it came; none goes there raw.
    PQsetNoticeReceiver(conn_, receiveNotice, nullptr);
    if (PQstatus(conn_) != CONNECTION_OK) {
        setErrorFromConnection();
        // libpq gives no SQLSTATE for a refused connection; the server's words for "no slot
        // left" (too_many_connections, 53300) are known and unlocalised in a refusal that
        // comes before the session's language is set.
        for (const char* full :
             {"too many connections for role",
              "too many connections for "
              "database",
              "sorry, too many clients already", "remaining connection slots are reserved"})
            if (error_.message.find(full) != std::string::npos) {
                error_.sqlstate = "53300";
                const auto fatal = error_.message.find("FATAL:");
                // Keeps the server's own words: "... failed: FATAL:  sorry, too many clients
                // already" becomes "sorry, too many clients already". Without "FATAL:" the whole
                // message stands.
                error_.primary =
                    fatal == std::string::npos ? error_.message : error_.message.substr(fatal + 6);
                while (!error_.primary.empty() && error_.primary.front() == ' ')
                    error_.primary.erase(0, 1);
            }
    }
}

// The connection is finished while the notice sink still exists, as members are destroyed after
// this body.
PostgresConnection::~PostgresConnection() {
    if (conn_)
        PQfinish(conn_);
}

void PostgresConnection::setNoticeSink(std::function<void(const std::string&)> sink) {
    if (!conn_)
        return;
    // libpq keeps the bare pointer handed over on the next line, so the function lives on the
    // heap, owned by this object. The old sink is gone once this line has run; the receiver must
    // be set again before libpq is used.
    noticeSink_ = std::make_unique<std::function<void(const std::string&)>>(std::move(sink));
    PQsetNoticeReceiver(conn_, receiveNotice, noticeSink_.get());
}

// Asks the socket without waiting and without sending anything, so a server that vanished silently
// is not noticed. Meant for the time between statements, when nothing should be arriving.
bool PostgresConnection::stillUp() {
    if (!ok())
        return false;
    // Something that came while no statement ran is the server's farewell or the end of
    // the socket: reading it (the farewell first, then the end) lets libpq see the loss.
    for (int look = 0; look < 3; ++look) {
        pollfd fd{PQsocket(conn_), POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0)
            break;
        if (!PQconsumeInput(conn_)) {
            setErrorFromConnection();
            return false;
        }
        // Notifications that came in are freed and dropped; otherwise they would pile up in libpq.
        while (PGnotify* note = PQnotifies(conn_))
            PQfreemem(note);
    }
    return ok();
}

std::string PostgresConnection::serverAddress() const {
    if (!ok())
        return {};
    const char* host = PQhost(conn_);
    const char* port = PQport(conn_);
    return std::string(host ? host : "") + ":" + (port ? port : "");
}

// Reports libpq's last known state and does not touch the network; stillUp looks at the socket.
bool PostgresConnection::ok() const {
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

// False inside an open or failed transaction as well as while a statement runs.
bool PostgresConnection::idle() const {
    return ok() && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

int PostgresConnection::backendPid() const {
    return conn_ ? PQbackendPID(conn_) : 0;
}

PostgresConnection::Endpoint PostgresConnection::endpoint() const {
    Endpoint where;
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
        return where;
    // libpq's strings belong to the connection and may be null, so each is copied, with null
    // becoming "".
    const auto text = [](const char* value) { return value ? std::string(value) : std::string(); };
    where.database = text(PQdb(conn_));
    where.user = text(PQuser(conn_));
    where.host = text(PQhost(conn_));
    where.hostaddr = text(PQhostaddr(conn_));
    where.port = text(PQport(conn_));
    return where;
}

// The fields that come with a statement's result are cleared, so that the SQLSTATE of an earlier
// failure does not cling to this one.
void PostgresConnection::setErrorFromConnection() {
    error_.sqlstate.clear();
    error_.primary.clear();
    error_.detail.clear();
    error_.message = oneLine(conn_ ? PQerrorMessage(conn_) : "no connection");
    error_.connectionBad = !ok();
}

bool PostgresConnection::takeResult(pg_result* result, std::optional<PostgresRows>& rows) {
    // Owned from the start, so the result is freed on the failure path too, after the error fields
    // have been copied out of it. On success it moves into `rows`.
    PostgresRows owned(result);
    const auto status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        rows.emplace(std::move(owned));
        return true;
    }
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    error_.sqlstate = state ? state : "";
    error_.message = oneLine(PQresultErrorMessage(result));
    error_.primary = oneLine(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
    error_.detail = oneLine(PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL));
    error_.connectionBad = !ok();
    if (error_.message.empty())
        error_.message = oneLine(PQerrorMessage(conn_));
    return false;
}

// An empty optional means failure, with the reason in error_; a statement that merely finds
// nothing returns rows of size 0.
std::optional<PostgresRows> PostgresConnection::query(const std::string& sql,
                                                      const std::vector<std::string>& params) {
    std::optional<PostgresRows> rows;
    if (!ok()) {
        setErrorFromConnection();
        return rows;
    }
    // These pointers lead into `params`, which outlives the blocking call below. A parameter
    // cannot be SQL NULL here, and it ends at its first zero byte.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params)
        values.push_back(p.c_str());
    // params[0] is $1 and so on. The null type list leaves the types to the server; the final 0
    // asks for results as text.
    pg_result* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0);
    if (!result) {
        setErrorFromConnection();
        return rows;
    }
    takeResult(result, rows);
    return rows;
}

// Sends the statement, then loops: read what has arrived, take finished results, call `tick` when
// it is due, sleep on the socket. When `tick` returns true the statement is cancelled, but the
// loop goes on until the server has ended it, since libpq accepts no new statement before the null
// result is read.
std::optional<PostgresRows> PostgresConnection::queryWatched(const std::string& sql,
                                                             std::chrono::milliseconds every,
                                                             const std::function<bool()>& tick) {
    std::optional<PostgresRows> rows;
    if (!ok() || !PQsendQuery(conn_, sql.c_str())) {
        setErrorFromConnection();
        return rows;
    }
    bool cancelled = false;
    bool failed = false;
    auto next = std::chrono::steady_clock::now() + every;
    std::chrono::steady_clock::time_point giveUp{};
    for (;;) {
        // A server that never ends a cancelled statement is not waited for: the connection
        // is dropped, which ends the statement on the server's side too.
        if (cancelled && std::chrono::steady_clock::now() > giveUp) {
            PQfinish(conn_);
            // Cleared so that the destructor does not finish it again and ok() reports false from
            // now on.
            conn_ = nullptr;
            error_ = {"", "the database server did not end the cancelled statement", true};
            return std::nullopt;
        }
        if (!PQconsumeInput(conn_)) {
            setErrorFromConnection();
            return std::nullopt;
        }
        // When libpq is not busy, PQgetResult returns without blocking; a null result marks the
        // end of the statement.
        if (!PQisBusy(conn_)) {
            pg_result* result = PQgetResult(conn_);
            if (!result)
                break;
            // Keep the first error; later results of the same statement say no more.
            std::optional<PostgresRows> got;
            if (!takeResult(result, got))
                failed = true;
            else if (!failed)
                rows = std::move(got);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= next) {
            next = now + every;
            // `tick` is still called after a cancel, but its answer no longer counts, so the
            // request is sent once and the deadline is not pushed back.
            if (tick && tick() && !cancelled) {
                cancelled = true;
                giveUp = now + kCancelWait;
                if (PGcancel* cancel = PQgetCancel(conn_)) {
                    char why[256];
                    // This merely asks the server to stop. The outcome arrives as a normal result:
                    // usually an error, or the rows if the statement finished first.
                    PQcancel(cancel, why, sizeof why);
                    PQfreeCancel(cancel);
                }
            }
            continue;
        }
        pollfd fd{PQsocket(conn_), POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
        // The cast rounds down, so 0.4 ms left would poll with 0 and spin; the added millisecond
        // prevents that. A signal (EINTR) just starts another round.
        if (::poll(&fd, 1, static_cast<int>(wait.count()) + 1) < 0 && errno != EINTR) {
            error_ = {"", "cannot wait for the database server", true};
            return std::nullopt;
        }
    }
    if (failed)
        return std::nullopt;
    return rows;
}

std::string PostgresConnection::quoteIdentifier(const std::string& name) const {
    if (!conn_)
        return {};
    // Wraps the name in double quotes and doubles those inside: my"table becomes "my""table". It
    // needs the connection because the client encoding decides where characters end; "" means
    // there is none or libpq refused the name.
    char* quoted = PQescapeIdentifier(conn_, name.c_str(), name.size());
    if (!quoted)
        return {};
    std::string out = quoted;
    PQfreemem(quoted);
    return out;
}

} // namespace ffserver
