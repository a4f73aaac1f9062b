// UDP discovery on the client side, and the choice among the servers found.
#include "ff/ServerDiscovery.h"

#include "ff/ClientDialogsAccess.h"
#include "ff/EffDatabaseError.h"
#include "util/Util.h"
#include "wire/DiscoveryCodec.h"
#include "wire/ResultCodes.h"

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <map>
#include <poll.h>

namespace ff {

// Finds servers by sending a UDP query and gathering answers until a deadline, then narrows such a
// list to one server by name, by callback or by sort order. DiscoverServers makes the entries and
// ChooseServer takes them, so the two can run apart. Socket trouble gives an empty or shorter
// list; it is ChooseServer that turns having no candidate into an exception.
std::vector<FoundServer> DiscoverServers(const ClientConfig& config) {
    std::vector<FoundServer> found;
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    asio::error_code ec;
    const auto target = asio::ip::make_address_v4(config.discoveryAddress, ec);
    if (ec)
        return found;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec)
        return found;
    // The system refuses to send to a broadcast address unless the socket has this option.
    socket.set_option(asio::socket_base::broadcast(true), ec);
    const asio::ip::udp::endpoint endpoint(target, config.discoveryPort);
    const auto query = wire::encodeDiscoveryQuery();
    socket.send_to(asio::buffer(query), endpoint, 0, ec);
    if (ec)
        return found;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(config.discoveryWaitMs);
    bool resent = false;
    // With discoveryWaitMs at 1000, the first wait ends at 500, the query goes out again, and the
    // second wait runs to 1000.
    const auto resendAt = Clock::now() + std::chrono::milliseconds(config.discoveryWaitMs / 2);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        if (!resent && now >= resendAt) {
            // A second query covers a datagram lost on a busy network.
            socket.send_to(asio::buffer(query), endpoint, 0, ec);
            resent = true;
        }
        const auto until = resent ? deadline : resendAt;
        pollfd pfd{socket.native_handle(), POLLIN, 0};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // The cast to milliseconds rounds down, so with 0.4 ms left poll would get 0 and the loop
        // would spin; the extra one prevents that. A timeout or an error goes back to the top,
        // where the clock decides.
        if (::poll(&pfd, 1, static_cast<int>(ms) + 1) <= 0)
            continue;
        std::uint8_t buffer[512];
        asio::ip::udp::endpoint from;
        const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec)
            continue;
        wire::DiscoveryAnswer answer;
        if (!wire::decodeDiscoveryAnswer(buffer, n, answer))
            continue;
        // The address is the datagram's sender, but the port is the one stated inside the answer,
        // not the sender's UDP port.
        FoundServer server{answer.serverName, from.address().to_string(), answer.port};
        // A server that hears both queries answers twice. Address and port identify it, and the
        // entry from its first answer stays.
        const bool seen = std::any_of(found.begin(), found.end(), [&](const FoundServer& s) {
            return s.address == server.address && s.port == server.port;
        });
        if (!seen)
            found.push_back(server);
    }
    return found;
}

FoundServer ChooseServer(const std::vector<FoundServer>& all, const std::string& wanted) {
    std::vector<FoundServer> found;
    for (const auto& s : all)
        if (wanted.empty() || util::equalsIgnoringAsciiCase(s.name, wanted))
            found.push_back(s);
    if (found.empty())
        throw EffDatabaseError::FromCode(wire::kCannotConnect);
    if (found.size() == 1)
        return found.front();

    // Servers that share a name are told apart by where they answered from.
    std::map<std::string, int> count;
    // Names are counted exactly as spelled. Two servers called "Main" become "Main@ADDRESS:PORT"
    // each, while "Main" and "MAIN" count as different and keep their plain names.
    for (const auto& s : found)
        count[s.name]++;
    std::vector<std::pair<std::string, FoundServer>> named;
    for (const auto& s : found) {
        std::string label = s.name;
        if (count[s.name] > 1)
            label += "@" + s.address + ":" + std::to_string(s.port);
        named.emplace_back(label, s);
    }
    // Sorting makes the fallback below independent of which server happened to answer first.
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (const auto& n : named)
        names.push_back(n.first);
    if (auto callback = CurrentServerSelectionCallback()) {
        // A choice that equals none of the labels is treated like no choice and falls through to
        // the first label.
        if (auto choice = callback(names)) {
            for (const auto& n : named)
                if (n.first == *choice)
                    return n.second;
        }
    }
    return named.front().second;
}

} // namespace ff
