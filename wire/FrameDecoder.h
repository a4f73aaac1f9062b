// The bounded, incremental decoder of the frame stream: good, bad or need-more.
#pragma once

#include "wire/Protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {

// Feed it bytes as they arrive; take frames out with next(). It never holds more than one
// frame's worth of bytes beyond what it was fed, and it refuses a frame as soon as its
// header shows it is bad (too long, too short, wrong version, unknown type), before its body
// arrives. Once bad, it stays bad. Not thread-safe.
class FrameDecoder {
public:
    enum class Result { Good, Bad, NeedMore };
    // The largest payload allowed for a frame type.
    using PayloadLimit = std::uint32_t (*)(std::uint8_t type);

    // From now on a frame whose announced payload is larger than `limit(type)` is bad, as
    // soon as its type byte has arrived (nullptr: only the protocol's own maximum applies).
    void limitPayloads(PayloadLimit limit) { limit_ = limit; }

    // Appends received bytes.
    void feed(const std::uint8_t* data, std::size_t size);
    // Good: `frame` holds the next frame. NeedMore: feed more. Bad: error() says why.
    Result next(Frame& frame);
    const std::string& error() const { return error_; }
    // Bytes fed but not yet taken out as frames.
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    Result fail(std::string reason);
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    PayloadLimit limit_ = nullptr;
    bool bad_ = false;
    std::string error_;
};

} // namespace wire
