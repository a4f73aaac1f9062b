// The wire protocol between the client and ffserver: frames, message types and limits.
//
// A frame is a 4-byte little-endian payload length, then the payload: one version byte, one
// message-type byte and the message body. Integers are little-endian; a string is a 4-byte
// length and that many bytes; a list is a 4-byte count and its items. The client sends one
// request and waits for its answer (type | 0x80), so a connection never has two requests
// in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {

// 2: answers carry a failure's reason after the result code, and the task list its tasks'.
// 3: packs may be online; tasks carry their space figures; check tasks and their figures.
inline constexpr std::uint8_t kProtocolVersion = 3;
inline constexpr std::size_t kFrameHeaderBytes = 4;
// The version and type bytes that open every payload, before the message body.
inline constexpr std::uint32_t kMessageHeadBytes = 2;
// The largest payload either side accepts; a longer announced length is refused at once.
inline constexpr std::uint32_t kMaxPayloadBytes = 1u << 20;
// The longest string and the longest list inside a body.
inline constexpr std::uint32_t kMaxStringBytes = 64u * 1024u;
inline constexpr std::uint32_t kMaxListItems = 100000;

enum class MessageType : std::uint8_t {
    Hello = 0x01,
    LogonStart = 0x02,
    LogonProof = 0x03,
    ListAliases = 0x04,
    ListTables = 0x05,
    OpenDatabase = 0x06,
    CloseDatabase = 0x07,
    OpenTable = 0x08,
    CloseTable = 0x09,
    StartRebuild = 0x0A,
    StartPack = 0x0B,
    TaskStatus = 0x0C,
    ListTasks = 0x0D,
    CancelTask = 0x0E,
    StartCheck = 0x0F,
    TaskFigures = 0x10,
    // answers: the request's type with the high bit set
    HelloAnswer = 0x81,
    LogonChallenge = 0x82,
    LogonAnswer = 0x83,
    ListAliasesAnswer = 0x84,
    ListTablesAnswer = 0x85,
    OpenDatabaseAnswer = 0x86,
    CloseDatabaseAnswer = 0x87,
    OpenTableAnswer = 0x88,
    CloseTableAnswer = 0x89,
    StartRebuildAnswer = 0x8A,
    StartPackAnswer = 0x8B,
    TaskStatusAnswer = 0x8C,
    ListTasksAnswer = 0x8D,
    CancelTaskAnswer = 0x8E,
    StartCheckAnswer = 0x8F,
    TaskFiguresAnswer = 0x90,
};

// The largest payload a peer that has not logged on may announce for a frame of `type`:
// enough for a hello or a logon step, so that a stranger cannot make the server hold much.
std::uint32_t maxPayloadBeforeLogon(std::uint8_t type);

// Whether `type` is one of the types above.
bool isKnownMessageType(std::uint8_t type);
// The answer type of a request type.
constexpr MessageType answerTypeOf(MessageType request) {
    return static_cast<MessageType>(static_cast<std::uint8_t>(request) | 0x80);
}
// A readable name for logs, e.g. "TaskStatus"; "0x5F" for unknown types.
std::string messageTypeName(std::uint8_t type);

// One decoded frame: its type and its body bytes.
struct Frame {
    MessageType type{};
    std::vector<std::uint8_t> body;
};

// The complete bytes of a frame of `type` with `body`. Throws std::length_error when the
// body is too long for one frame.
std::vector<std::uint8_t> encodeFrame(MessageType type, const std::vector<std::uint8_t>& body);

} // namespace wire
