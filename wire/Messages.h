// The typed requests and answers of the protocol. Each message lists its fields once, in
// wire order; its body encoding follows from that list (FieldCodec.h).
//
// encode() gives the body; decode(body) reads a whole body and throws ProtocolError when it
// is malformed, too short, too long or holds a value out of range. Answers all start with
// the request's result code; an answer to a logged-on request follows it with the reason
// (what the failure concerns and the database's own word), empty on success.
//
// Each request names its answer (`Request::Answer`); both the client's call and the server's
// handler are typed by it, so a request paired with the wrong answer does not compile.
#pragma once

#include "wire/Dictionary.h"
#include "wire/FieldCodec.h"
#include "wire/Handles.h"
#include "wire/Protocol.h"
#include "wire/ProtocolError.h"
#include "wire/RebuildStatus.h"
#include "wire/ResultCodes.h"
#include "wire/SpaceFigures.h"
#include "wire/TaskInfo.h"

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {

using Nonce = std::array<std::uint8_t, 32>;
using Salt = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;

// The longest wait a status request may carry: a larger one does not decode, and the client
// never asks more (nor lets its configuration ask more). The engine bounds the wait of its
// in-process callers separately.
inline constexpr std::int32_t kMaxStatusWaitMs = 1000;
// The longest open wait a request may carry.
inline constexpr std::int32_t kMaxOpenTimeoutMs = 10 * 60 * 1000;

// The fields of the shared types that travel inside answers.
template <class V> void fields(V& v, FieldDef& f) {
    v(f.name, f.type);
}
template <class V> void fields(V& v, IndexDef& i) {
    v(i.number, i.name, i.keyFields);
}
template <class V> void fields(V& v, Dictionary& d) {
    v(d.fields, d.indexes);
}
template <class V> void fields(V& v, SpaceFigure& f) {
    v(f.indexNumber, f.name, f.sizeBytes, f.reclaimableBytes, f.deadBytes, f.freeBytes,
      f.usedPermille, f.method, f.measuredUnixMs);
}
template <class V> void fields(V& v, TableSpace& s) {
    v(s.table, s.figures, s.note, s.lastRebuildUnixMs, s.lastPackUnixMs);
}
template <class V> void fields(V& v, TaskInfo& t) {
    v(t.id, t.alias, t.table, t.indexNumber, t.indexName, t.startedUnixMs, t.sizeBefore,
      t.sizeAfter, t.status, t.reason, t.online, t.lockHeldMs, t.spaceBefore, t.spaceAfter);
}

// The answers, named by their requests before they are defined.
struct HelloAnswer;
struct LogonChallenge;
struct LogonAnswer;
struct ListAliasesAnswer;
struct ListTablesAnswer;
struct OpenDatabaseAnswer;
struct CloseDatabaseAnswer;
struct OpenTableAnswer;
struct CloseTableAnswer;
struct StartRebuildAnswer;
struct StartPackAnswer;
struct TaskStatusAnswer;
struct ListTasksAnswer;
struct CancelTaskAnswer;
struct StartCheckAnswer;
struct TaskFiguresAnswer;

// kType, and encode()/decode() through the message's field list.
#define WIRE_MESSAGE(Name)                                                                         \
    static constexpr MessageType kType = MessageType::Name;                                        \
    std::vector<std::uint8_t> encode() const {                                                     \
        return encodeBody(*this);                                                                  \
    }                                                                                              \
    static Name decode(const std::vector<std::uint8_t>& body) {                                    \
        return decodeBody<Name>(body);                                                             \
    }

struct Hello {
    using Answer = HelloAnswer;
    std::string clientName;
    WIRE_MESSAGE(Hello)
    template <class V> void fields(V& v) { v(clientName); }
};
struct HelloAnswer {
    ResultCode result = 0;
    std::string serverName;
    bool logonRequired = false;
    WIRE_MESSAGE(HelloAnswer)
    template <class V> void fields(V& v) { v(result, serverName, logonRequired); }
};
struct LogonStart {
    using Answer = LogonChallenge;
    std::string userName;
    Nonce clientNonce{};
    WIRE_MESSAGE(LogonStart)
    template <class V> void fields(V& v) { v(userName, clientNonce); }
};
struct LogonChallenge {
    ResultCode result = 0;
    Salt salt{};
    std::uint64_t opsLimit = 0;
    std::uint64_t memLimit = 0;
    Nonce serverNonce{};
    WIRE_MESSAGE(LogonChallenge)
    template <class V> void fields(V& v) { v(result, salt, opsLimit, memLimit, serverNonce); }
};
struct LogonProof {
    using Answer = LogonAnswer;
    Key proof{};
    WIRE_MESSAGE(LogonProof)
    template <class V> void fields(V& v) { v(proof); }
};
struct LogonAnswer {
    ResultCode result = 0;
    Key serverSignature{}; // proves to the client that the server knows its keys
    WIRE_MESSAGE(LogonAnswer)
    template <class V> void fields(V& v) { v(result, serverSignature); }
};
struct ListAliases {
    using Answer = ListAliasesAnswer;
    WIRE_MESSAGE(ListAliases)
    template <class V> void fields(V&) {}
};
struct ListAliasesAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    std::vector<std::string> names;
    WIRE_MESSAGE(ListAliasesAnswer)
    template <class V> void fields(V& v) { v(result, reason, names); }
};
struct ListTables {
    using Answer = ListTablesAnswer;
    std::string alias;
    std::string pattern;
    bool withExtension = false;
    WIRE_MESSAGE(ListTables)
    template <class V> void fields(V& v) { v(alias, pattern, withExtension); }
};
struct ListTablesAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    std::vector<std::string> names;
    WIRE_MESSAGE(ListTablesAnswer)
    template <class V> void fields(V& v) { v(result, reason, names); }
};
struct OpenDatabase {
    using Answer = OpenDatabaseAnswer;
    std::string alias;
    WIRE_MESSAGE(OpenDatabase)
    template <class V> void fields(V& v) { v(alias); }
};
struct OpenDatabaseAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    DatabaseHandle database = 0;
    WIRE_MESSAGE(OpenDatabaseAnswer)
    template <class V> void fields(V& v) { v(result, reason, database); }
};
struct CloseDatabase {
    using Answer = CloseDatabaseAnswer;
    DatabaseHandle database = 0;
    WIRE_MESSAGE(CloseDatabase)
    template <class V> void fields(V& v) { v(database); }
};
struct CloseDatabaseAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    WIRE_MESSAGE(CloseDatabaseAnswer)
    template <class V> void fields(V& v) { v(result, reason); }
};
struct OpenTable {
    using Answer = OpenTableAnswer;
    DatabaseHandle database = 0;
    std::string table;
    OpenMode mode = OpenMode::SharedReadWrite;
    std::int32_t timeoutMs = 0;
    WIRE_MESSAGE(OpenTable)
    template <class V> void fields(V& v) {
        v(database, table, mode, inRange(timeoutMs, 0, kMaxOpenTimeoutMs, "open time limit"));
    }
};
struct OpenTableAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    CursorHandle cursor = 0;
    Dictionary dictionary;
    WIRE_MESSAGE(OpenTableAnswer)
    template <class V> void fields(V& v) { v(result, reason, cursor, dictionary); }
};
struct CloseTable {
    using Answer = CloseTableAnswer;
    CursorHandle cursor = 0;
    WIRE_MESSAGE(CloseTable)
    template <class V> void fields(V& v) { v(cursor); }
};
struct CloseTableAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    WIRE_MESSAGE(CloseTableAnswer)
    template <class V> void fields(V& v) { v(result, reason); }
};
// `indexName` is the name the client listed at `indexNumber` (empty for index 0, or when the
// client listed nothing): the server rebuilds that index, wherever the catalogue has moved it
// since, or fails naming it, and never another one.
struct StartRebuild {
    using Answer = StartRebuildAnswer;
    DatabaseHandle database = 0;
    std::string table;
    std::int32_t indexNumber = 0;
    std::string indexName;
    WIRE_MESSAGE(StartRebuild)
    template <class V> void fields(V& v) { v(database, table, indexNumber, indexName); }
};
struct StartRebuildAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    TaskId task = -1;
    WIRE_MESSAGE(StartRebuildAnswer)
    template <class V> void fields(V& v) { v(result, reason, task); }
};
// `online`: keep the table readable and writable while it is packed (a storage that cannot
// refuses the task with why). The alias's own setting may make a pack online without it.
struct StartPack {
    using Answer = StartPackAnswer;
    DatabaseHandle database = 0;
    std::string table;
    bool online = false;
    WIRE_MESSAGE(StartPack)
    template <class V> void fields(V& v) { v(database, table, online); }
};
struct StartPackAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    TaskId task = -1;
    WIRE_MESSAGE(StartPackAnswer)
    template <class V> void fields(V& v) { v(result, reason, task); }
};
struct TaskStatus {
    using Answer = TaskStatusAnswer;
    TaskId task = 0;
    std::int32_t waitMs = 0;
    WIRE_MESSAGE(TaskStatus)
    template <class V> void fields(V& v) {
        v(task, inRange(waitMs, 0, kMaxStatusWaitMs, "status wait"));
    }
};
struct TaskStatusAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    std::array<std::uint8_t, RebuildStatus::kEncodedSize> status{}; // the 29-byte record
    WIRE_MESSAGE(TaskStatusAnswer)
    template <class V> void fields(V& v) { v(result, reason, status); }
};
struct ListTasks {
    using Answer = ListTasksAnswer;
    WIRE_MESSAGE(ListTasks)
    template <class V> void fields(V&) {}
};
struct ListTasksAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    std::vector<TaskInfo> tasks;
    WIRE_MESSAGE(ListTasksAnswer)
    template <class V> void fields(V& v) { v(result, reason, tasks); }
};
struct CancelTask {
    using Answer = CancelTaskAnswer;
    TaskId task = 0;
    WIRE_MESSAGE(CancelTask)
    template <class V> void fields(V& v) { v(task); }
};
struct CancelTaskAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    WIRE_MESSAGE(CancelTaskAnswer)
    template <class V> void fields(V& v) { v(result, reason); }
};

// Starts a task that measures the table's space figures and changes nothing; TaskStatus
// follows it as any task, TaskFigures gives its figures once it has finished.
struct StartCheck {
    using Answer = StartCheckAnswer;
    DatabaseHandle database = 0;
    std::string table;
    WIRE_MESSAGE(StartCheck)
    template <class V> void fields(V& v) { v(database, table); }
};
struct StartCheckAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    TaskId task = -1;
    WIRE_MESSAGE(StartCheckAnswer)
    template <class V> void fields(V& v) { v(result, reason, task); }
};
// The figures a finished check task measured.
struct TaskFigures {
    using Answer = TaskFiguresAnswer;
    TaskId task = 0;
    WIRE_MESSAGE(TaskFigures)
    template <class V> void fields(V& v) { v(task); }
};
struct TaskFiguresAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    TableSpace space;
    WIRE_MESSAGE(TaskFiguresAnswer)
    template <class V> void fields(V& v) { v(result, reason, space); }
};

#undef WIRE_MESSAGE

// Whether `Answer` is the answer to `Request`: the type the request names, and on the wire
// the request's type with the high bit set.
template <class Request, class Answer>
concept AnswerOf = std::same_as<typename Request::Answer, Answer> &&
                   Answer::kType == answerTypeOf(Request::kType);

// A request: a message that names its answer, paired as above (a type without an Answer is
// not a request).
template <class R>
concept Request = AnswerOf<R, typename R::Answer>;

// Every request of the protocol, in type order.
template <class... R> struct RequestList {};
using Requests = RequestList<Hello, LogonStart, LogonProof, ListAliases, ListTables, OpenDatabase,
                             CloseDatabase, OpenTable, CloseTable, StartRebuild, StartPack,
                             TaskStatus, ListTasks, CancelTask, StartCheck, TaskFigures>;

template <class... R> constexpr bool allPaired(RequestList<R...>) {
    return (Request<R> && ...);
}
static_assert(allPaired(Requests{}), "every request names the answer of its type");

// A frame holding `message`.
template <class M> std::vector<std::uint8_t> frameOf(const M& message) {
    return encodeFrame(M::kType, message.encode());
}

} // namespace wire
