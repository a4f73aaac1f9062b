// The typed requests and answers of the protocol. Each message lists its fields once, in
// wire order; its body encoding follows from that list (FieldCodec.h).
//
// encode() gives the body; decode(body) reads a whole body and throws ProtocolError when it
// is malformed, too short, too long or holds a value out of range. Answers all start with
// the request's result code; an answer to a logged-on request follows it with the reason
// (what the failure concerns and the database's own word), empty on success.
#pragma once

#include "wire/Dictionary.h"
#include "wire/FieldCodec.h"
#include "wire/Handles.h"
#include "wire/Protocol.h"
#include "wire/ProtocolError.h"
#include "wire/RebuildStatus.h"
#include "wire/ResultCodes.h"
#include "wire/TaskInfo.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ffserver::net {

using Nonce = std::array<std::uint8_t, 32>;
using Salt = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;

// The longest wait a status request may ask of the server, and the longest open wait.
inline constexpr std::int32_t kMaxStatusWaitMs = 1000;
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
template <class V> void fields(V& v, TaskInfo& t) {
    v(t.id, t.alias, t.table, t.indexNumber, t.indexName, t.startedUnixMs, t.sizeBefore,
      t.sizeAfter, t.status, t.reason);
}

// kType, and encode()/decode() through the message's field list.
#define FFNET_MESSAGE(Name)                                                                        \
    static constexpr MessageType kType = MessageType::Name;                                        \
    std::vector<std::uint8_t> encode() const {                                                     \
        return encodeBody(*this);                                                                  \
    }                                                                                              \
    static Name decode(const std::vector<std::uint8_t>& body) {                                    \
        return decodeBody<Name>(body);                                                             \
    }

struct Hello {
    std::string clientName;
    FFNET_MESSAGE(Hello)
    template <class V> void fields(V& v) { v(clientName); }
};
struct HelloAnswer {
    ResultCode result = 0;
    std::string serverName;
    bool logonRequired = false;
    FFNET_MESSAGE(HelloAnswer)
    template <class V> void fields(V& v) { v(result, serverName, logonRequired); }
};
struct LogonStart {
    std::string userName;
    Nonce clientNonce{};
    FFNET_MESSAGE(LogonStart)
    template <class V> void fields(V& v) { v(userName, clientNonce); }
};
struct LogonChallenge {
    ResultCode result = 0;
    Salt salt{};
    std::uint64_t opsLimit = 0;
    std::uint64_t memLimit = 0;
    Nonce serverNonce{};
    FFNET_MESSAGE(LogonChallenge)
    template <class V> void fields(V& v) { v(result, salt, opsLimit, memLimit, serverNonce); }
};
struct LogonProof {
    Key proof{};
    FFNET_MESSAGE(LogonProof)
    template <class V> void fields(V& v) { v(proof); }
};
struct LogonAnswer {
    ResultCode result = 0;
    Key serverSignature{}; // proves to the client that the server knows its keys
    FFNET_MESSAGE(LogonAnswer)
    template <class V> void fields(V& v) { v(result, serverSignature); }
};
struct ListAliases {
    FFNET_MESSAGE(ListAliases)
    template <class V> void fields(V&) {}
};
struct ListAliasesAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    std::vector<std::string> names;
    FFNET_MESSAGE(ListAliasesAnswer)
    template <class V> void fields(V& v) { v(result, reason, names); }
};
struct ListTables {
    std::string alias;
    std::string pattern;
    bool withExtension = false;
    FFNET_MESSAGE(ListTables)
    template <class V> void fields(V& v) { v(alias, pattern, withExtension); }
};
struct ListTablesAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    std::vector<std::string> names;
    FFNET_MESSAGE(ListTablesAnswer)
    template <class V> void fields(V& v) { v(result, reason, names); }
};
struct OpenDatabase {
    std::string alias;
    FFNET_MESSAGE(OpenDatabase)
    template <class V> void fields(V& v) { v(alias); }
};
struct OpenDatabaseAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    DatabaseHandle database = 0;
    FFNET_MESSAGE(OpenDatabaseAnswer)
    template <class V> void fields(V& v) { v(result, reason, database); }
};
struct CloseDatabase {
    DatabaseHandle database = 0;
    FFNET_MESSAGE(CloseDatabase)
    template <class V> void fields(V& v) { v(database); }
};
struct CloseDatabaseAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    FFNET_MESSAGE(CloseDatabaseAnswer)
    template <class V> void fields(V& v) { v(result, reason); }
};
struct OpenTable {
    DatabaseHandle database = 0;
    std::string table;
    OpenMode mode = OpenMode::SharedReadWrite;
    std::int32_t timeoutMs = 0;
    FFNET_MESSAGE(OpenTable)
    template <class V> void fields(V& v) {
        v(database, table, mode, inRange(timeoutMs, 0, kMaxOpenTimeoutMs, "open time limit"));
    }
};
struct OpenTableAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    CursorHandle cursor = 0;
    Dictionary dictionary;
    FFNET_MESSAGE(OpenTableAnswer)
    template <class V> void fields(V& v) { v(result, reason, cursor, dictionary); }
};
struct CloseTable {
    CursorHandle cursor = 0;
    FFNET_MESSAGE(CloseTable)
    template <class V> void fields(V& v) { v(cursor); }
};
struct CloseTableAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    FFNET_MESSAGE(CloseTableAnswer)
    template <class V> void fields(V& v) { v(result, reason); }
};
// `indexName` is the name the client listed at `indexNumber` (empty for index 0, or when the
// client listed nothing): the server rebuilds that index, wherever the catalogue has moved it
// since, or fails naming it, and never another one.
struct StartRebuild {
    DatabaseHandle database = 0;
    std::string table;
    std::int32_t indexNumber = 0;
    std::string indexName;
    FFNET_MESSAGE(StartRebuild)
    template <class V> void fields(V& v) { v(database, table, indexNumber, indexName); }
};
struct StartRebuildAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    TaskId task = -1;
    FFNET_MESSAGE(StartRebuildAnswer)
    template <class V> void fields(V& v) { v(result, reason, task); }
};
struct StartPack {
    DatabaseHandle database = 0;
    std::string table;
    FFNET_MESSAGE(StartPack)
    template <class V> void fields(V& v) { v(database, table); }
};
struct StartPackAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    TaskId task = -1;
    FFNET_MESSAGE(StartPackAnswer)
    template <class V> void fields(V& v) { v(result, reason, task); }
};
struct TaskStatus {
    TaskId task = 0;
    std::int32_t waitMs = 0;
    FFNET_MESSAGE(TaskStatus)
    template <class V> void fields(V& v) {
        v(task, inRange(waitMs, 0, kMaxStatusWaitMs, "status wait"));
    }
};
struct TaskStatusAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    std::array<std::uint8_t, RebuildStatus::kEncodedSize> status{}; // the 29-byte record
    FFNET_MESSAGE(TaskStatusAnswer)
    template <class V> void fields(V& v) { v(result, reason, status); }
};
struct ListTasks {
    FFNET_MESSAGE(ListTasks)
    template <class V> void fields(V&) {}
};
struct ListTasksAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    std::vector<TaskInfo> tasks;
    FFNET_MESSAGE(ListTasksAnswer)
    template <class V> void fields(V& v) { v(result, reason, tasks); }
};
struct CancelTask {
    TaskId task = 0;
    FFNET_MESSAGE(CancelTask)
    template <class V> void fields(V& v) { v(task); }
};
struct CancelTaskAnswer {
    ResultCode result = 0;
    std::string reason; // why it failed, for a person; "" on success
    FFNET_MESSAGE(CancelTaskAnswer)
    template <class V> void fields(V& v) { v(result, reason); }
};

#undef FFNET_MESSAGE

// A frame holding `message`.
template <class M> std::vector<std::uint8_t> frameOf(const M& message) {
    return encodeFrame(M::kType, message.encode());
}

} // namespace ffserver::net
