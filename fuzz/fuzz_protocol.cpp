// libFuzzer target: the client/server protocol's frame decoder and every message decoder,
// and the discovery datagram decoders. Anything may be refused; nothing may crash, hang or
// read outside its input.
#include "wire/DiscoveryCodec.h"
#include "wire/FrameDecoder.h"
#include "wire/Messages.h"

#include <cstddef>
#include <cstdint>

using namespace wire;

namespace {

template <class M> void decodeAs(const std::vector<std::uint8_t>& body) {
    // ProtocolError is the decoders' way to refuse a body, so it ends the attempt quietly. Any
    // other exception leaves this function and libFuzzer reports it as a crash.
    try {
        const M m = M::decode(body);
        // What decodes must encode again to a body of the same meaning, of the size its field
        // list counts.
        const std::vector<std::uint8_t> again = m.encode();
        // encodedSize and encode work out the length separately, so a field handled in only one of
        // them shows up here. The trap, unlike an assert, also fires in builds with NDEBUG.
        if (encodedSize(m) != again.size())
            __builtin_trap();
        (void)M::decode(again);
    } catch (const ProtocolError&) {
    }
}

// There is no default case: a type value outside the enumeration falls through the switch and its
// body is ignored. A new message type needs its own case here, or its decoder is not exercised.
void decodeBody(MessageType type, const std::vector<std::uint8_t>& body) {
    switch (type) {
    case MessageType::Hello:
        return decodeAs<Hello>(body);
    case MessageType::LogonStart:
        return decodeAs<LogonStart>(body);
    case MessageType::LogonProof:
        return decodeAs<LogonProof>(body);
    case MessageType::ListAliases:
        return decodeAs<ListAliases>(body);
    case MessageType::ListTables:
        return decodeAs<ListTables>(body);
    case MessageType::OpenDatabase:
        return decodeAs<OpenDatabase>(body);
    case MessageType::CloseDatabase:
        return decodeAs<CloseDatabase>(body);
    case MessageType::OpenTable:
        return decodeAs<OpenTable>(body);
    case MessageType::CloseTable:
        return decodeAs<CloseTable>(body);
    case MessageType::StartRebuild:
        return decodeAs<StartRebuild>(body);
    case MessageType::StartPack:
        return decodeAs<StartPack>(body);
    case MessageType::TaskStatus:
        return decodeAs<TaskStatus>(body);
    case MessageType::ListTasks:
        return decodeAs<ListTasks>(body);
    case MessageType::CancelTask:
        return decodeAs<CancelTask>(body);
    case MessageType::StartCheck:
        return decodeAs<StartCheck>(body);
    case MessageType::TaskFigures:
        return decodeAs<TaskFigures>(body);
    case MessageType::HelloAnswer:
        return decodeAs<HelloAnswer>(body);
    case MessageType::LogonChallenge:
        return decodeAs<LogonChallenge>(body);
    case MessageType::LogonAnswer:
        return decodeAs<LogonAnswer>(body);
    case MessageType::ListAliasesAnswer:
        return decodeAs<ListAliasesAnswer>(body);
    case MessageType::ListTablesAnswer:
        return decodeAs<ListTablesAnswer>(body);
    case MessageType::OpenDatabaseAnswer:
        return decodeAs<OpenDatabaseAnswer>(body);
    case MessageType::CloseDatabaseAnswer:
        return decodeAs<CloseDatabaseAnswer>(body);
    case MessageType::OpenTableAnswer:
        return decodeAs<OpenTableAnswer>(body);
    case MessageType::CloseTableAnswer:
        return decodeAs<CloseTableAnswer>(body);
    case MessageType::StartRebuildAnswer:
        return decodeAs<StartRebuildAnswer>(body);
    case MessageType::StartPackAnswer:
        return decodeAs<StartPackAnswer>(body);
    case MessageType::TaskStatusAnswer:
        return decodeAs<TaskStatusAnswer>(body);
    case MessageType::ListTasksAnswer:
        return decodeAs<ListTasksAnswer>(body);
    case MessageType::CancelTaskAnswer:
        return decodeAs<CancelTaskAnswer>(body);
    case MessageType::StartCheckAnswer:
        return decodeAs<StartCheckAnswer>(body);
    case MessageType::TaskFiguresAnswer:
        return decodeAs<TaskFiguresAnswer>(body);
    }
}

} // namespace

// The same bytes serve twice, first as one datagram for the discovery decoders and then as a
// protocol stream. The frame decoder is made afresh on each call, so a finding can be reproduced
// from its input alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DiscoveryAnswer answer;
    (void)decodeDiscoveryQuery(data, size);
    (void)decodeDiscoveryAnswer(data, size, answer);

    // The stream arrives in pieces of varying size, as from a socket.
    FrameDecoder decoder;
    std::size_t offset = 0;
    // The first byte picks the first piece's size, 1 to 7, so the input itself steers how the
    // stream is split. The size test keeps an empty input from reading data[0].
    std::size_t piece = size > 0 ? (data[0] % 7) + 1 : 1;
    while (offset < size) {
        // The last piece is cut to what is left, so feed is not handed bytes beyond the input.
        const std::size_t n = std::min(piece, size - offset);
        decoder.feed(data + offset, n);
        offset += n;
        // The size stays within 1..17 and so is never 0, which would stop offset from advancing.
        // Starting from 1 it runs 4, 13, 6, 2, 7 and so on, so frame headers and bodies get split
        // at many different places.
        piece = piece * 3 % 17 + 1;
        Frame frame;
        FrameDecoder::Result result;
        // One piece can complete several short frames, so the decoder is drained before more is
        // fed. A result that is neither Good nor Bad goes back for the next piece.
        while ((result = decoder.next(frame)) == FrameDecoder::Result::Good)
            decodeBody(frame.type, frame.body);
        // After Bad the rest of the input is dropped, and the run still counts as a normal one,
        // since refusing a stream is allowed.
        if (result == FrameDecoder::Result::Bad)
            break;
    }
    return 0;
}
