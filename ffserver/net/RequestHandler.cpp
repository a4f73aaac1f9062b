// The request-handler table: one handler per request type, each a call into the engine.
#include "ffserver/net/RequestHandler.h"

#include "ffserver/engine/AliasStorage.h"
#include "util/Util.h"

#include <initializer_list>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace ffserver::net {

using namespace wire;

namespace {

// Keeps a task list within one frame: the oldest finished tasks go first. The unfinished
// ones are few (the engine bounds them) and always stay.
void fitInFrame(ListTasksAnswer& answer) {
    auto& tasks = answer.tasks;
    std::size_t size = kMessageHeadBytes + encodedSize(answer);
    for (auto it = tasks.begin(); size > kMaxPayloadBytes && it != tasks.end();) {
        if (!it->status.finished) {
            ++it;
            continue;
        }
        size -= encodedSize(*it);
        it = tasks.erase(it);
    }
}

// The longest name a request may carry (an alias, a table, an index, a listing's pattern): as
// long as a table name may be. A longer one is refused with a code before it reaches the
// engine, a log line or an answer that would repeat it.
constexpr std::size_t kMaxNameBytes = 255;
// The longest reason an answer carries, whatever the storage said: far below what one string
// of a frame may hold, so that an answer is never too long to be sent.
constexpr std::size_t kMaxReasonBytes = 8192;

// kOk, or `code` with a reason that says which name is too long (never the name itself).
Status checkNameLength(const std::string& name, const char* what,
                       ResultCode code = kInvalidRequest) {
    if (name.size() <= kMaxNameBytes)
        return kOk;
    return Status(code, std::string("the ") + what + " is " + std::to_string(name.size()) +
                            " bytes long; a name has at most " + std::to_string(kMaxNameBytes));
}

// The first failing check of `checks`, or kOk.
Status firstFailure(std::initializer_list<Status> checks) {
    for (const Status& check : checks)
        if (!check.ok())
            return check;
    return kOk;
}

// `reason` cut after kMaxReasonBytes, at the start of a UTF-8 character, saying how long it was.
std::string boundedReason(const std::string& reason) {
    if (reason.size() <= kMaxReasonBytes)
        return reason;
    std::size_t cut = kMaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80)
        --cut;
    return reason.substr(0, cut) + "... (" + std::to_string(reason.size()) + " bytes)";
}

// The one place where the engine's result becomes the answer's code and reason.
template <class Answer> Answer& answered(Answer& answer, const Status& result) {
    answer.result = result.code();
    answer.reason = boundedReason(result.reason());
    return answer;
}

} // namespace

RequestHandler::RequestHandler(ServerContext& context, ClientId client, const std::string& peer)
    : context_(context), engine_(context.engine), client_(client), peer_(peer) {}

template <wire::Request Request>
std::vector<std::uint8_t> RequestHandler::answerFrame(RequestHandler& handler,
                                                      const std::vector<std::uint8_t>& body) {
    using Answer = decltype(handler.answer(std::declval<const Request&>()));
    static_assert(std::is_same_v<Answer, typename Request::Answer>,
                  "a request's handler returns the answer the request names");
    return frameOf(handler.answer(Request::decode(body)));
}

RequestHandler::Entry RequestHandler::entryFor(MessageType type) {
    // Every request a logged-on peer may send; the logon steps are the connection's own.
    static constexpr Route kRoutes[] = {
        route<ListAliases>(), route<ListTables>(), route<OpenDatabase>(), route<CloseDatabase>(),
        route<OpenTable>(),   route<CloseTable>(), route<StartRebuild>(), route<StartPack>(),
        route<TaskStatus>(),  route<ListTasks>(),  route<CancelTask>(),   route<StartCheck>(),
        route<TaskFigures>(),
    };
    for (const Route& r : kRoutes)
        if (r.type == type)
            return r.entry;
    return nullptr;
}

bool RequestHandler::handles(MessageType type) {
    return entryFor(type) != nullptr;
}

std::vector<std::uint8_t> RequestHandler::answer(MessageType type,
                                                 const std::vector<std::uint8_t>& body) {
    const Entry entry = entryFor(type);
    if (!entry)
        throw std::invalid_argument("not a request: " +
                                    messageTypeName(static_cast<std::uint8_t>(type)));
    return entry(*this, body);
}

ListAliasesAnswer RequestHandler::answer(const ListAliases&) {
    ListAliasesAnswer a;
    answered(a, engine_.listAliases(a.names));
    return a;
}

ListTablesAnswer RequestHandler::answer(const ListTables& r) {
    ListTablesAnswer a;
    if (const Status rc = firstFailure(
            {checkNameLength(r.alias, "alias name"), checkNameLength(r.pattern, "table pattern")});
        !rc.ok())
        return answered(a, rc);
    answered(a, engine_.listTables(r.alias, r.pattern, r.withExtension, a.names));
    return a;
}

OpenDatabaseAnswer RequestHandler::answer(const OpenDatabase& r) {
    OpenDatabaseAnswer a;
    if (const Status rc = checkNameLength(r.alias, "alias name"); !rc.ok())
        return answered(a, rc);
    answered(a, engine_.openDatabase(client_, r.alias, a.database));
    return a;
}

CloseDatabaseAnswer RequestHandler::answer(const CloseDatabase& r) {
    CloseDatabaseAnswer a;
    answered(a, engine_.closeDatabase(client_, r.database));
    return a;
}

OpenTableAnswer RequestHandler::answer(const OpenTable& r) {
    OpenTableAnswer a;
    if (const Status rc = checkNameLength(r.table, "table name", kInvalidName); !rc.ok())
        return answered(a, rc);
    answered(a, engine_.openTable(client_, r.database, r.table, r.mode, r.timeoutMs, a.cursor,
                                  a.dictionary));
    return a;
}

CloseTableAnswer RequestHandler::answer(const CloseTable& r) {
    CloseTableAnswer a;
    answered(a, engine_.closeTable(client_, r.cursor));
    return a;
}

Status RequestHandler::mayUse(TaskId task, const char* action, const char* right) {
    if (role_ == UserRole::Admin)
        return kOk;
    const std::string owner = context_.taskOwners.ownerOf(task);
    if (!owner.empty() && util::equalsIgnoringAsciiCase(owner, user_))
        return kOk;
    // Whether the task exists is no secret (the ids are counted up), but its state is.
    RebuildStatus ignored;
    if (Status known = engine_.taskStatus(task, 0, ignored); known.code() == kObjectNotFound)
        return known;
    return Status(kNotPermitted,
                  "user '" + util::displayable(user_, 64) + "' (" + roleName(role_) + ") may not " +
                      action + " task " + std::to_string(task) +
                      (owner.empty() ? std::string(", which was started without a logon")
                                     : " of user '" + util::displayable(owner, 64) + "'") +
                      ": " + right + " needs the admin role");
}

void RequestHandler::noteStarted(const Status& result, TaskId task) {
    if (result.code() == kOk && !user_.empty())
        context_.taskOwners.record(task, user_);
}

StartRebuildAnswer RequestHandler::answer(const StartRebuild& r) {
    StartRebuildAnswer a;
    if (const Status rc = firstFailure({checkNameLength(r.table, "table name", kInvalidName),
                                        checkNameLength(r.indexName, "index name")});
        !rc.ok())
        return answered(a, rc);
    const Status started =
        engine_.startRebuildIndex(client_, r.database, r.table, r.indexNumber, r.indexName, a.task);
    noteStarted(started, a.task);
    answered(a, started);
    return a;
}

StartPackAnswer RequestHandler::answer(const StartPack& r) {
    StartPackAnswer a;
    if (const Status rc = checkNameLength(r.table, "table name", kInvalidName); !rc.ok())
        return answered(a, rc);
    PackOptions options;
    options.online = r.online;
    const Status started = engine_.startPack(client_, r.database, r.table, options, a.task);
    noteStarted(started, a.task);
    answered(a, started);
    return a;
}

StartCheckAnswer RequestHandler::answer(const StartCheck& r) {
    StartCheckAnswer a;
    if (const Status rc = checkNameLength(r.table, "table name", kInvalidName); !rc.ok())
        return answered(a, rc);
    const Status started = engine_.startCheck(client_, r.database, r.table, a.task);
    noteStarted(started, a.task);
    answered(a, started);
    return a;
}

TaskFiguresAnswer RequestHandler::answer(const TaskFigures& r) {
    TaskFiguresAnswer a;
    if (const Status may = mayUse(r.task, "read the figures of", "reading another user's figures");
        !may.ok())
        return answered(a, may);
    answered(a, engine_.taskFigures(r.task, a.space));
    return a;
}

TaskStatusAnswer RequestHandler::answer(const TaskStatus& r) {
    TaskStatusAnswer a;
    RebuildStatus status;
    if (const Status may = mayUse(r.task, "see", "seeing another user's task"); !may.ok()) {
        answered(a, may);
        a.status = status.encode();
        return a;
    }
    answered(a, engine_.taskStatus(r.task, r.waitMs, status));
    a.status = status.encode();
    return a;
}

// Only a peer that reached this handler may list or cancel: a logged-on user, or a loopback
// peer of a server without users. An operator's list holds its own tasks alone.
ListTasksAnswer RequestHandler::answer(const ListTasks&) {
    ListTasksAnswer a;
    answered(a, engine_.listTasks(a.tasks));
    if (role_ != UserRole::Admin)
        std::erase_if(a.tasks, [this](const TaskInfo& task) {
            return !util::equalsIgnoringAsciiCase(context_.taskOwners.ownerOf(task.id), user_);
        });
    fitInFrame(a);
    return a;
}

CancelTaskAnswer RequestHandler::answer(const CancelTask& r) {
    CancelTaskAnswer a;
    if (const Status may = mayUse(r.task, "cancel", "cancelling another user's task"); !may.ok()) {
        if (may.code() == kNotPermitted)
            context_.logLimited("refused", "refused: " + may.reason() + " (" + peer_ + ")");
        return answered(a, may);
    }
    answered(a, engine_.cancelTask(r.task));
    if (a.result == kOk)
        context_.logLimited("cancel",
                            "task " + std::to_string(r.task) + " cancelled by " +
                                (user_.empty() ? std::string("a loopback client without logon")
                                               : "user '" + util::logText(user_, 64) + "'") +
                                " (" + peer_ + ")");
    return a;
}

} // namespace ffserver::net
