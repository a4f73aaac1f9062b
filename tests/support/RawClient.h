// A raw protocol client for tests: frames as bytes on a TCP connection, without the client
// library, from any loopback address.
#pragma once

#include "wire/FrameDecoder.h"
#include "wire/Messages.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

// One TCP connection to a server on loopback, from the loopback address `from` (other
// addresses than 127.0.0.1 stand for other peers). Blocking calls with a 10 s guard; they
// throw std::runtime_error when the server does not answer or closes. Not thread-safe.
class RawClient {
public:
    // Connects at once; throws std::runtime_error when it cannot.
    explicit RawClient(std::uint16_t port, const std::string& from = "127.0.0.1",
                       const std::string& to = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends all of `bytes`; false when the server has closed the connection.
    bool sendBytes(const std::vector<std::uint8_t>& bytes);
    // Sends what the socket takes now without waiting; the bytes it took.
    std::size_t sendSome(const std::vector<std::uint8_t>& bytes);
    // Sends the request's frame and reads the answer frame, which must be an `Answer`.
    template <class Answer, class Request> Answer call(const Request& request) {
        if (!sendBytes(wire::frameOf(request)))
            throw std::runtime_error("the server closed the connection");
        const wire::Frame frame = readFrame();
        if (frame.type != Answer::kType)
            throw std::runtime_error("unexpected answer " +
                                     wire::messageTypeName(static_cast<std::uint8_t>(frame.type)));
        return Answer::decode(frame.body);
    }
    // The next frame from the server.
    wire::Frame readFrame();
    // Whether the server closes the connection within `within` (reading and dropping what
    // it sends meanwhile).
    bool closedByServer(std::chrono::milliseconds within = std::chrono::seconds(10));

private:
    int fd_ = -1;
    wire::FrameDecoder decoder_;
};

} // namespace testing_support
