// The typed requests and answers of the protocol, each with its body encoding.
//
// encode() gives the body; decode(body) reads a whole body and throws ProtocolError when it
// is malformed, too short, too long or holds a value out of range. Answers all start with
// the request's result code.
#pragma once

#include "wire/Dictionary.h"
#include "wire/Handles.h"
#include "wire/Protocol.h"
#include "wire/ProtocolError.h"
#include "wire/RebuildStatus.h"
#include "wire/ResultCodes.h"
#include "wire/TaskInfo.h"
#include "wire/WireReader.h"
#include "wire/WireWriter.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ffserver::net {

using Nonce = std::array<std::uint8_t, 32>;
using Salt = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;

#define FFNET_MESSAGE(Name)                                                                        \
    static constexpr MessageType kType = MessageType::Name;                                        \
    std::vector<std::uint8_t> encode() const;                                                      \
    static Name decode(const std::vector<std::uint8_t>& body);

struct Hello {
    std::string clientName;
    FFNET_MESSAGE(Hello)
};
struct HelloAnswer {
    ResultCode result = 0;
    std::string serverName;
    bool logonRequired = false;
    FFNET_MESSAGE(HelloAnswer)
};
struct LogonStart {
    std::string userName;
    Nonce clientNonce{};
    FFNET_MESSAGE(LogonStart)
};
struct LogonChallenge {
    ResultCode result = 0;
    Salt salt{};
    std::uint64_t opsLimit = 0;
    std::uint64_t memLimit = 0;
    Nonce serverNonce{};
    FFNET_MESSAGE(LogonChallenge)
};
struct LogonProof {
    Key proof{};
    FFNET_MESSAGE(LogonProof)
};
struct LogonAnswer {
    ResultCode result = 0;
    Key serverSignature{}; // proves to the client that the server knows its keys
    FFNET_MESSAGE(LogonAnswer)
};
struct ListAliases {
    FFNET_MESSAGE(ListAliases)
};
struct ListAliasesAnswer {
    ResultCode result = 0;
    std::vector<std::string> names;
    FFNET_MESSAGE(ListAliasesAnswer)
};
struct ListTables {
    std::string alias;
    std::string pattern;
    bool withExtension = false;
    FFNET_MESSAGE(ListTables)
};
struct ListTablesAnswer {
    ResultCode result = 0;
    std::vector<std::string> names;
    FFNET_MESSAGE(ListTablesAnswer)
};
struct OpenDatabase {
    std::string alias;
    FFNET_MESSAGE(OpenDatabase)
};
struct OpenDatabaseAnswer {
    ResultCode result = 0;
    DatabaseHandle database = 0;
    FFNET_MESSAGE(OpenDatabaseAnswer)
};
struct CloseDatabase {
    DatabaseHandle database = 0;
    FFNET_MESSAGE(CloseDatabase)
};
struct CloseDatabaseAnswer {
    ResultCode result = 0;
    FFNET_MESSAGE(CloseDatabaseAnswer)
};
struct OpenTable {
    DatabaseHandle database = 0;
    std::string table;
    OpenMode mode = OpenMode::SharedReadWrite;
    std::int32_t timeoutMs = 0;
    FFNET_MESSAGE(OpenTable)
};
struct OpenTableAnswer {
    ResultCode result = 0;
    CursorHandle cursor = 0;
    Dictionary dictionary;
    FFNET_MESSAGE(OpenTableAnswer)
};
struct CloseTable {
    CursorHandle cursor = 0;
    FFNET_MESSAGE(CloseTable)
};
struct CloseTableAnswer {
    ResultCode result = 0;
    FFNET_MESSAGE(CloseTableAnswer)
};
struct StartRebuild {
    DatabaseHandle database = 0;
    std::string table;
    std::int32_t indexNumber = 0;
    FFNET_MESSAGE(StartRebuild)
};
struct StartRebuildAnswer {
    ResultCode result = 0;
    TaskId task = -1;
    FFNET_MESSAGE(StartRebuildAnswer)
};
struct StartPack {
    DatabaseHandle database = 0;
    std::string table;
    FFNET_MESSAGE(StartPack)
};
struct StartPackAnswer {
    ResultCode result = 0;
    TaskId task = -1;
    FFNET_MESSAGE(StartPackAnswer)
};
struct TaskStatus {
    TaskId task = 0;
    std::int32_t waitMs = 0;
    FFNET_MESSAGE(TaskStatus)
};
struct TaskStatusAnswer {
    ResultCode result = 0;
    std::array<std::uint8_t, RebuildStatus::kEncodedSize> status{}; // the 29-byte record
    FFNET_MESSAGE(TaskStatusAnswer)
};

struct ListTasks {
    FFNET_MESSAGE(ListTasks)
};
struct ListTasksAnswer {
    ResultCode result = 0;
    std::vector<TaskInfo> tasks;
    FFNET_MESSAGE(ListTasksAnswer)
};
struct CancelTask {
    TaskId task = 0;
    FFNET_MESSAGE(CancelTask)
};
struct CancelTaskAnswer {
    ResultCode result = 0;
    FFNET_MESSAGE(CancelTaskAnswer)
};

#undef FFNET_MESSAGE

// The longest wait a status request may ask of the server, and the longest open wait.
inline constexpr std::int32_t kMaxStatusWaitMs = 1000;
inline constexpr std::int32_t kMaxOpenTimeoutMs = 10 * 60 * 1000;

// A frame holding `message`.
template <class M> std::vector<std::uint8_t> frameOf(const M& message) {
    return encodeFrame(M::kType, message.encode());
}

} // namespace ffserver::net
