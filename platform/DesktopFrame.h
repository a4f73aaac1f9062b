// The bytes of the desktop bus: a message frame and its answer. Pure code without Qt or I/O, so
// that the decoders can be fuzzed and tested without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace desktop {

// A message to one window. A Send frame is answered with an Answer of the same seq; a Post
// frame is not answered.
struct Frame {
    enum class Kind : std::uint8_t { Send = 1, Post = 2 };
    Kind kind = Kind::Send;
    std::uint32_t seq = 0;
    std::uint64_t window = 0;
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    // The sender's desktop activation token ("x11:<startup id>" or "wayland:<token>"), so that
    // the receiver may come forward on the sender's behalf; empty when the sender had none.
    std::string activationToken;
};

struct Answer {
    std::uint32_t seq = 0;
    std::int64_t result = 0;
};

inline constexpr std::size_t kFrameHeaderSize = 40;
inline constexpr std::size_t kAnswerSize = 20;
// An activation token longer than this, or with bytes outside printable ASCII, is not sent.
inline constexpr std::size_t kMaxActivationTokenLength = 1024;

enum class DecodeStatus { Good, Bad, NeedMore };

// The bytes of `frame`. A token that is too long or not printable ASCII is left out.
std::string encodeFrame(const Frame& frame);
std::string encodeAnswer(const Answer& answer);

// Decodes one frame from the front of `bytes`. Good: `frame` is filled and `consumed` is its
// length. NeedMore: `bytes` is a valid beginning. Bad: not a frame of ours (wrong magic, version
// or kind, or a token that is too long or not printable); the connection should be dropped.
// Throws nothing.
DecodeStatus decodeFrame(std::string_view bytes, Frame& frame, std::size_t& consumed);
DecodeStatus decodeAnswer(std::string_view bytes, Answer& answer);

} // namespace desktop
