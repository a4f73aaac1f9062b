// Tests of the bus's frame and answer encoding, without sockets.
#include "platform/DesktopFrame.h"

#include <gtest/gtest.h>

using desktop::DecodeStatus;
using desktop::Frame;

// Exercises the byte encoding of frames and answers purely in memory, passing encoded strings back
// to the decoders. The decoders tell three outcomes apart: Good for a complete item, NeedMore for
// a valid but cut one, and Bad for bytes that no further input could repair.
TEST(DesktopFrame, RoundTripAndEveryPrefixNeedsMore) {
    // The wide values, set high bits and negative lParam would expose a truncated field or a lost
    // sign.
    Frame frame{Frame::Kind::Post,     0xDEADBEEF, 0x0123456789ABCDEFULL,  0xC001,
                0xFFFFFFFFFFFFFFFFULL, -2,         "x11:launcher_TIME1234"};
    const std::string bytes = desktop::encodeFrame(frame);
    ASSERT_EQ(bytes.size(), desktop::kFrameHeaderSize + frame.activationToken.size());
    // Every length from empty to one byte short must ask for more.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        Frame out;
        std::size_t used = 0;
        EXPECT_EQ(desktop::decodeFrame(std::string_view(bytes).substr(0, n), out, used),
                  DecodeStatus::NeedMore)
            << n;
    }
    Frame out;
    std::size_t used = 0;
    ASSERT_EQ(desktop::decodeFrame(bytes + "trailing", out, used), DecodeStatus::Good);
    // The count excludes "trailing", so a caller can tell where the next frame would begin.
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(out.kind, frame.kind);
    EXPECT_EQ(out.seq, frame.seq);
    EXPECT_EQ(out.window, frame.window);
    EXPECT_EQ(out.message, frame.message);
    EXPECT_EQ(out.wParam, frame.wParam);
    EXPECT_EQ(out.lParam, frame.lParam);
    EXPECT_EQ(out.activationToken, frame.activationToken);

    desktop::Answer answer;
    // This result needs more than 32 bits and is negative.
    const std::string answerBytes = desktop::encodeAnswer({7, -123456789012LL});
    ASSERT_EQ(desktop::decodeAnswer(answerBytes, answer), DecodeStatus::Good);
    EXPECT_EQ(answer.seq, 7u);
    EXPECT_EQ(answer.result, -123456789012LL);
    EXPECT_EQ(desktop::decodeAnswer(answerBytes.substr(0, 19), answer), DecodeStatus::NeedMore);
}

TEST(DesktopFrame, UnsendableTokensAreLeftOut) {
    // An unsuitable token costs only itself: the frame still decodes as Good, with an empty token.
    for (const std::string& token : {std::string("has space"), std::string("nl\n"),
                                     std::string(desktop::kMaxActivationTokenLength + 1, 'a')}) {
        Frame frame;
        frame.activationToken = token;
        Frame out;
        std::size_t used = 0;
        ASSERT_EQ(desktop::decodeFrame(desktop::encodeFrame(frame), out, used), DecodeStatus::Good);
        EXPECT_EQ(out.activationToken, "");
    }
}

TEST(DesktopFrame, ForeignBytesAreBad) {
    const std::string good = desktop::encodeFrame(Frame{});
    struct Case {
        const char* what;
        std::size_t offset;
        char value;
    } cases[] = {
        {"magic", 0, 'X'},    {"version", 4, 9},           {"kind zero", 5, 0},
        {"kind three", 5, 3}, {"token too long", 7, 0x7F}, // length 0x7F00
    };
    // Each case spoils one byte of a fresh copy, so the named field alone explains the result.
    for (const auto& c : cases) {
        std::string bytes = good;
        bytes[c.offset] = c.value;
        Frame out;
        std::size_t used = 0;
        EXPECT_EQ(desktop::decodeFrame(bytes, out, used), DecodeStatus::Bad) << c.what;
    }
    std::string badToken = good;
    // The length's low byte is at offset 6, so the header now announces one token byte. The
    // appended control character completes the frame, which must then fail for its content.
    badToken[6] = 1;
    badToken += '\x01';
    Frame out;
    std::size_t used = 0;
    EXPECT_EQ(desktop::decodeFrame(badToken, out, used), DecodeStatus::Bad);
    desktop::Answer answer;
    // Twenty bytes are enough to judge an answer, so a frame's start is Bad here and not NeedMore.
    EXPECT_EQ(desktop::decodeAnswer(good.substr(0, 20), answer), DecodeStatus::Bad);
}
