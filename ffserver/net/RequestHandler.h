// Turns a logged-on peer's request into its answer through the engine.
#pragma once

#include "ffserver/engine/Engine.h"
#include "ffserver/net/ServerContext.h"
#include "ffserver/net/UserRole.h"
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

    // Names the user who logged on and its role: the tasks it starts are booked as its own,
    // an operator sees and cancels only those, and the log of what the connection asks for
    // (a cancel) names it. Without a user (a server without users) the peer has every right
    // and the log says the client had no logon.
    void setUser(const std::string& user, UserRole role) {
        user_ = user;
        role_ = role;
    }

    // Whether `type` is a request this handler answers.
    static bool handles(wire::MessageType type);

    // The answer frame to a request of `type` with `body`: blocks while the engine works on
    // it (an open waiting for a lock, a status long poll). Throws ProtocolError when the body
    // does not decode, std::invalid_argument when handles(type) is false.
    std::vector<std::uint8_t> answer(wire::MessageType type, const std::vector<std::uint8_t>& body);

private:
    // One handler per request; each returns the answer its request names (answerFrame checks).
    wire::ListAliasesAnswer answer(const wire::ListAliases& request);
    wire::ListTablesAnswer answer(const wire::ListTables& request);
    wire::OpenDatabaseAnswer answer(const wire::OpenDatabase& request);
    wire::CloseDatabaseAnswer answer(const wire::CloseDatabase& request);
    wire::OpenTableAnswer answer(const wire::OpenTable& request);
    wire::CloseTableAnswer answer(const wire::CloseTable& request);
    wire::StartRebuildAnswer answer(const wire::StartRebuild& request);
    wire::StartPackAnswer answer(const wire::StartPack& request);
    wire::TaskStatusAnswer answer(const wire::TaskStatus& request);
    wire::ListTasksAnswer answer(const wire::ListTasks& request);
    wire::CancelTaskAnswer answer(const wire::CancelTask& request);
    wire::StartCheckAnswer answer(const wire::StartCheck& request);
    wire::TaskFiguresAnswer answer(const wire::TaskFigures& request);

    // kOk when the peer may do `action` to `task` (its own task, or any for an admin);
    // kObjectNotFound for a task the engine does not know; else kNotPermitted with a reason
    // that names the user, its role, the task, its owner and the right that is missing.
    Status mayUse(TaskId task, const char* action, const char* right);
    // Books a task that was started well as the peer's own.
    void noteStarted(const Status& result, TaskId task);

    // One row of the table: decodes the body as Request and frames the answer to it, which
    // must be the one Request names.
    template <wire::Request Request>
    static std::vector<std::uint8_t> answerFrame(RequestHandler& handler,
                                                 const std::vector<std::uint8_t>& body);
    using Entry = std::vector<std::uint8_t> (*)(RequestHandler&, const std::vector<std::uint8_t>&);
    struct Route {
        wire::MessageType type;
        Entry entry;
    };
    template <wire::Request Request> static constexpr Route route() {
        return {Request::kType, &answerFrame<Request>};
    }
    // The handler of `type`; nullptr for anything but a request of the table.
    static Entry entryFor(wire::MessageType type);

    ServerContext& context_;
    Engine& engine_;
    const ClientId client_;
    const std::string& peer_;
    std::string user_;
    UserRole role_ = UserRole::Admin;
};

} // namespace ffserver::net
