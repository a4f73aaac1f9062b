// The failure of decoding a message body.
#pragma once

#include <stdexcept>

namespace wire {

// A body that does not decode: too short, too long, or a value out of its range. what()
// says which value and why, for the log.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace wire
