// Turns a logged-on peer's request into its answer through the engine.
#pragma once

#include "ffserver/engine/Engine.h"
#include "ffserver/net/ServerContext.h"
#include "wire/Messages.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ffserver::net {

// The requests a peer may send once it is past the logon, each answered by one handler
// found by its message type. Knows nothing of sockets or frames on the way in; the
// connection reads the frames and sends the answers. Not thread-safe: one per connection.
class RequestHandler {
public:
    // Answers for `client`, a client of `context.engine`; `peer` names it in the log. Both
    // must outlive the handler.
    RequestHandler(ServerContext& context, ClientId client, const std::string& peer);

    // Names the user who logged on, for the log of what the connection asks for (a cancel);
    // without one the log says the client had no logon.
    void setUser(const std::string& user) { user_ = user; }

    // Whether `type` is a request this handler answers.
    static bool handles(MessageType type);

    // The answer frame to a request of `type` with `body`: blocks while the engine works on
    // it (an open waiting for a lock, a status long poll). Throws ProtocolError when the body
    // does not decode, std::invalid_argument when handles(type) is false.
    std::vector<std::uint8_t> answer(MessageType type, const std::vector<std::uint8_t>& body);

private:
    ListAliasesAnswer answer(const ListAliases& request);
    ListTablesAnswer answer(const ListTables& request);
    OpenDatabaseAnswer answer(const OpenDatabase& request);
    CloseDatabaseAnswer answer(const CloseDatabase& request);
    OpenTableAnswer answer(const OpenTable& request);
    CloseTableAnswer answer(const CloseTable& request);
    StartRebuildAnswer answer(const StartRebuild& request);
    StartPackAnswer answer(const StartPack& request);
    TaskStatusAnswer answer(const TaskStatus& request);
    ListTasksAnswer answer(const ListTasks& request);
    CancelTaskAnswer answer(const CancelTask& request);

    // One row of the table: decodes the body as Request and frames the answer to it.
    template <class Request>
    static std::vector<std::uint8_t> answerFrame(RequestHandler& handler,
                                                 const std::vector<std::uint8_t>& body);
    using Entry = std::vector<std::uint8_t> (*)(RequestHandler&, const std::vector<std::uint8_t>&);
    struct Route {
        MessageType type;
        Entry entry;
    };
    template <class Request> static constexpr Route route() {
        return {Request::kType, &answerFrame<Request>};
    }
    // The handler of `type`; nullptr for anything but a request of the table.
    static Entry entryFor(MessageType type);

    ServerContext& context_;
    Engine& engine_;
    const ClientId client_;
    const std::string& peer_;
    std::string user_;
};

} // namespace ffserver::net
