// Frame encoding and the message-type table.
#include "wire/Protocol.h"

#include "wire/Messages.h"

#include <cstdio>
#include <stdexcept>

namespace wire {

bool isKnownMessageType(std::uint8_t type) {
    const std::uint8_t base = type & 0x7F;
    return base >= static_cast<std::uint8_t>(MessageType::Hello) &&
           base <= static_cast<std::uint8_t>(MessageType::TaskFigures);
}

std::uint32_t maxPayloadBeforeLogon(std::uint8_t type) {
    // The head and the message's fixed fields, and room for what its strings may hold.
    const auto fixed = [](auto message) {
        return kMessageHeadBytes + static_cast<std::uint32_t>(encodedSize(message));
    };
    switch (static_cast<MessageType>(type)) {
    case MessageType::Hello:
        return fixed(Hello{}) + 1024; // the client's name
    case MessageType::LogonStart:
        return fixed(LogonStart{}) + 256; // a user name (at most 64 bytes when valid)
    case MessageType::LogonProof:
        return fixed(LogonProof{});
    default:
        // Any other frame is refused before logon anyway; let a small one through to say so.
        return kMessageHeadBytes + 64;
    }
}

std::string messageTypeName(std::uint8_t type) {
    static const char* const names[] = {
        "Hello",         "LogonStart", "LogonProof", "ListAliases",  "ListTables", "OpenDatabase",
        "CloseDatabase", "OpenTable",  "CloseTable", "StartRebuild", "StartPack",  "TaskStatus",
        "ListTasks",     "CancelTask", "StartCheck", "TaskFigures"};
    if (!isKnownMessageType(type)) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02X", type);
        return buf;
    }
    std::string name = names[(type & 0x7F) - 1];
    return (type & 0x80) ? name + "Answer" : name;
}

std::vector<std::uint8_t> encodeFrame(MessageType type, const std::vector<std::uint8_t>& body) {
    if (body.size() + kMessageHeadBytes > kMaxPayloadBytes)
        throw std::length_error("message too long for one frame");
    const auto length = static_cast<std::uint32_t>(body.size() + kMessageHeadBytes);
    std::vector<std::uint8_t> out;
    out.reserve(kFrameHeaderBytes + length);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    out.push_back(kProtocolVersion);
    out.push_back(static_cast<std::uint8_t>(type));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace wire
