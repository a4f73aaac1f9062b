// The frame decoder and the message bodies, without sockets.
#include "wire/FrameDecoder.h"

#include "wire/Messages.h"

#include <gtest/gtest.h>

namespace wire {
namespace {

// Builds a frame's six header bytes with no body after them. The length goes lowest byte first and
// counts the version and type bytes, so header(10, ...) announces a body of 8 bytes.
std::vector<std::uint8_t> header(std::uint32_t length, std::uint8_t version, std::uint8_t type) {
    return {static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 24),
            version,
            type};
}

TEST(FrameDecoder, GoodFramesByteByByteAndSeveralAtOnce) {
    // This frame takes 14 bytes: 4 of length, version, type and two 4-byte fields. The empty
    // ListAliases frame adds 6, so the stream below holds 20.
    const auto a = frameOf(TaskStatus{7, 50});
    const auto b = frameOf(ListAliases{});
    std::vector<std::uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());

    FrameDecoder byByte;
    std::vector<Frame> frames;
    for (std::uint8_t byte : stream) {
        byByte.feed(&byte, 1);
        Frame f;
        // A frame can complete only on its last byte, so the loop body should run after bytes 14
        // and 20. A Bad result also ends the loop, and then the count of frames below fails.
        while (byByte.next(f) == FrameDecoder::Result::Good)
            frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, MessageType::TaskStatus);
    EXPECT_EQ(TaskStatus::decode(frames[0].body).task, 7);
    EXPECT_EQ(frames[1].type, MessageType::ListAliases);
    // Nothing may stay behind once both frames are taken, or the next frame would start at the
    // wrong byte.
    EXPECT_EQ(byByte.buffered(), 0u);

    // Both frames arrive in one feed. next() hands out one frame a call, so a caller has to repeat
    // it until NeedMore.
    FrameDecoder whole;
    whole.feed(stream.data(), stream.size());
    Frame f;
    EXPECT_EQ(whole.next(f), FrameDecoder::Result::Good);
    EXPECT_EQ(whole.next(f), FrameDecoder::Result::Good);
    EXPECT_EQ(whole.next(f), FrameDecoder::Result::NeedMore);
}

TEST(FrameDecoder, BadHeadersAreRefusedBeforeTheirBody) {
    const struct {
        // Just the six header bytes are fed for each case. A decoder that waited for the announced
        // body would answer NeedMore instead of Bad.
        std::vector<std::uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {header(kMaxPayloadBytes + 1, kProtocolVersion, 0x0C), "too long"},
        {header(0xFFFFFFFFu, kProtocolVersion, 0x0C), "too long"},
        {header(1, kProtocolVersion, 0x0C), "too short"},
        {header(10, kProtocolVersion + 1, 0x0C), "version"},
        {header(10, 2, 0x0C), "version"}, // a client of before online packs and figures
        {header(10, kProtocolVersion, 0x11), "unknown message type"},
        {header(10, kProtocolVersion, 0x00), "unknown message type"},
        {header(10, kProtocolVersion, 0x7F), "unknown message type"},
        {header(10, kProtocolVersion, 0xFF), "unknown message type"},
    };
    for (const auto& c : cases) {
        // A new decoder for each case, since a refusal is permanent and would hide the result of
        // the next header.
        FrameDecoder d;
        d.feed(c.bytes.data(), c.bytes.size());
        Frame f;
        EXPECT_EQ(d.next(f), FrameDecoder::Result::Bad) << c.reason;
        EXPECT_NE(d.error().find(c.reason), std::string::npos) << d.error();
        // Once bad, always bad.
        const auto good = frameOf(ListAliases{});
        // A well-formed frame after the refusal must not revive the decoder: once a header is
        // refused, the place where the next frame starts can't be relied on.
        d.feed(good.data(), good.size());
        EXPECT_EQ(d.next(f), FrameDecoder::Result::Bad);
    }
}

TEST(Messages, RoundTripsKeepEveryField) {
    OpenTableAnswer answer;
    answer.result = 0;
    answer.cursor = 9;
    answer.dictionary.fields = {{"OrderNo", "INTEGER"}, {"Name", "TEXT"}};
    // Covers both shapes of an index: number 0 with an empty name and no key fields, and a named
    // one whose key fields must come back in the same order.
    answer.dictionary.indexes = {{0, "", {}}, {1, "ByName", {"Name", "OrderNo"}}};
    const auto back = OpenTableAnswer::decode(answer.encode());
    EXPECT_EQ(back.cursor, 9u);
    ASSERT_EQ(back.dictionary.fields.size(), 2u);
    EXPECT_EQ(back.dictionary.fields[1].type, "TEXT");
    ASSERT_EQ(back.dictionary.indexes.size(), 2u);
    EXPECT_EQ(back.dictionary.indexes[1].keyFields, (std::vector<std::string>{"Name", "OrderNo"}));

    const auto table = OpenTable::decode(OpenTable{3, "Orders", OpenMode::Exclusive, 500}.encode());
    EXPECT_EQ(table.database, 3u);
    EXPECT_EQ(table.table, "Orders");
    EXPECT_EQ(table.mode, OpenMode::Exclusive);
    EXPECT_EQ(table.timeoutMs, 500);

    LogonChallenge challenge;
    challenge.opsLimit = 3;
    challenge.memLimit = 1u << 20;
    // The last byte of the salt and the first byte of the nonce are marked, so an array cut short
    // or shifted by a byte shows up.
    challenge.salt[15] = 0xAB;
    challenge.serverNonce[0] = 0xCD;
    const auto c = LogonChallenge::decode(challenge.encode());
    EXPECT_EQ(c.opsLimit, 3u);
    EXPECT_EQ(c.memLimit, 1u << 20);
    EXPECT_EQ(c.salt[15], 0xAB);
    EXPECT_EQ(c.serverNonce[0], 0xCD);

    TaskStatusAnswer status;
    // A negative result must survive the trip as a signed value, and byte 28 is the last of the
    // 29-byte status record.
    status.result = -5;
    status.status[28] = 1;
    const auto s = TaskStatusAnswer::decode(status.encode());
    EXPECT_EQ(s.result, -5);
    EXPECT_EQ(s.status[28], 1);
}

TEST(Messages, MalformedBodiesThrow) {
    // The body is 14 bytes: 4 + 4 for "Demo", 4 + 1 for "*", and the flag as its last byte. The
    // first three cases rely on the flag being last.
    auto body = ListTables{"Demo", "*", true}.encode();
    const struct {
        std::function<void()> decode;
        const char* why;
    } cases[] = {
        {[&] {
             // Drops the flag, so both strings still decode and the body runs out at the last
             // field.
             ListTables::decode({body.begin(), body.end() - 1});
         },
         "ends early"},
        {[&] {
             auto longer = body;
             // Every field decodes here, yet one byte is left over: a body must be used up
             // exactly.
             longer.push_back(0);
             ListTables::decode(longer);
         },
         "too many"},
        {[&] {
             auto flag = body;
             // A flag byte is 0 or 1; another value is refused rather than read as true.
             flag.back() = 2;
             ListTables::decode(flag);
         },
         "flag"},
        {[&] {
             // One past the longest wait allowed; the next case tries the other side, a negative
             // wait.
             TaskStatus::decode(TaskStatus{1, kMaxStatusWaitMs + 1}.encode());
         },
         "wait"},
        {[&] {
             TaskStatus::decode(TaskStatus{1, -1}.encode());
         },
         "wait"},
        {[&] {
             auto open = OpenTable{1, "T", OpenMode::ReadOnly, 0}.encode();
             // The mode follows the 4-byte database number, the 4-byte length of the name and its
             // single letter "T", which puts it at offset 9.
             open[4 + 4 + 1] = 7; // the mode byte
             OpenTable::decode(open);
         },
         "mode"},
        {[&] {
             OpenTable::decode(OpenTable{1, "T", OpenMode::ReadOnly, -1}.encode());
         },
         "limit"},
        {[&] {
             // A string announcing more bytes than the body holds.
             WireWriter w;
             w.u32(0xFFFFFFF0u);
             OpenDatabase::decode(w.data());
         },
         "too long"},
        {[&] {
             // A list announcing more items than could fit.
             WireWriter w;
             w.i32(0);
             w.str("");
             // The zero result and empty string before it are valid, so the count is what fails:
             // 50000 names need at least 4 bytes each for their lengths, and no bytes are left.
             w.u32(50000);
             ListAliasesAnswer::decode(w.data());
         },
         "count"},
    };
    for (const auto& c : cases) {
        // Only a ProtocolError counts as a refusal. Any other exception escapes the loop and fails
        // the test, while a body that decodes is recorded as a failure and the next case still
        // runs.
        try {
            c.decode();
            ADD_FAILURE() << c.why;
        } catch (const ProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace wire

namespace wire {
namespace {

// Before logon a frame is refused on its announced size for its type, from the six header
// bytes alone; a frame within its type's limit passes, and lifting the limit restores the
// protocol's own maximum.
TEST(FrameDecoder, PerTypeLimitIsCheckedFromTheHeader) {
    FrameDecoder d;
    // The limit must be set before the bytes it should apply to are decoded. This Hello has a
    // payload of 13 bytes (2 + 4 + 7), well within the 1030 allowed for its type.
    d.limitPayloads(&maxPayloadBeforeLogon);
    const auto hello = frameOf(Hello{"corvane"});
    d.feed(hello.data(), hello.size());
    Frame f;
    EXPECT_EQ(d.next(f), FrameDecoder::Result::Good);
    // The length bytes read 0x00100000, which is 1048576 and far above the limit for a Hello. No
    // body follows, so the refusal rests on the header.
    const std::vector<std::uint8_t> header = {0x00, 0x00, 0x10, 0x00, kProtocolVersion, 0x01};
    d.feed(header.data(), header.size());
    EXPECT_EQ(d.next(f), FrameDecoder::Result::Bad);
    EXPECT_NE(d.error().find("too long for Hello"), std::string::npos) << d.error();

    FrameDecoder lifted;
    lifted.limitPayloads(&maxPayloadBeforeLogon);
    // A null limit removes the one set just before. The header refused above is then acceptable,
    // and the decoder merely waits for its body.
    lifted.limitPayloads(nullptr);
    lifted.feed(header.data(), header.size());
    EXPECT_EQ(lifted.next(f), FrameDecoder::Result::NeedMore);
}

} // namespace
} // namespace wire
