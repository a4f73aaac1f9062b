// The frame stream decoder.
#include "wire/FrameDecoder.h"

namespace wire {

// Turns a byte stream that may be cut anywhere into whole frames. feed() appends to one buffer;
// next() reads at start_ and moves it past each frame it hands out, so one feed() can yield
// several frames and next() is to be called until it stops returning Good. fail() is the one way
// into the bad state.
void FrameDecoder::feed(const std::uint8_t* data, std::size_t size) {
    if (bad_ || size == 0)
        return;
    // Drop consumed bytes before growing, so the buffer stays about one frame long.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 64 * 1024) {
        // Erasing shifts the unread tail to the front, so it waits until over 64 KiB is consumed.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

FrameDecoder::Result FrameDecoder::fail(std::string reason) {
    bad_ = true;
    error_ = std::move(reason);
    buffer_.clear();
    start_ = 0;
    return Result::Bad;
}

FrameDecoder::Result FrameDecoder::next(Frame& frame) {
    if (bad_)
        return Result::Bad;
    const std::size_t avail = buffer_.size() - start_;
    if (avail < kFrameHeaderBytes)
        return Result::NeedMore;
    const std::uint8_t* p = buffer_.data() + start_;
    // Little-endian. The length counts the version and type bytes as well as the body, but not its
    // own four bytes.
    const std::uint32_t length =
        static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    if (length < kMessageHeadBytes)
        return fail("frame too short (" + std::to_string(length) + " bytes)");
    if (length > kMaxPayloadBytes)
        return fail("frame too long (" + std::to_string(length) + " bytes)");
    if (avail >= kFrameHeaderBytes + 1 && p[4] != kProtocolVersion)
        return fail("unsupported protocol version " + std::to_string(p[4]));
    if (avail >= kFrameHeaderBytes + 2 && !isKnownMessageType(p[5]))
        return fail("unknown message type " + messageTypeName(p[5]));
    if (avail >= kFrameHeaderBytes + 2 && limit_ && length > limit_(p[5]))
        return fail("frame too long for " + messageTypeName(p[5]) + " here (" +
                    std::to_string(length) + " bytes, at most " + std::to_string(limit_(p[5])) +
                    ")");
    // start_ has not moved, so the next call reads this same header and repeats the checks above.
    if (avail < kFrameHeaderBytes + length)
        return Result::NeedMore;
    frame.type = static_cast<MessageType>(p[5]);
    frame.body.assign(p + kFrameHeaderBytes + kMessageHeadBytes, p + kFrameHeaderBytes + length);
    start_ += kFrameHeaderBytes + length;
    return Result::Good;
}

} // namespace wire
