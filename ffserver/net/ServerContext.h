// What every connection of one server shares: the engine, the users, the throttle, the log.
#pragma once

#include "ffserver/Engine.h"
#include "ffserver/net/FailureThrottle.h"
#include "ffserver/net/Logon.h"
#include "ffserver/net/UserStore.h"

#include <functional>
#include <string>

namespace ffserver::net {

struct ServerContext {
    Engine& engine;
    UserStore users;
    std::string serverName;
    FailureThrottle throttle;
    // Answers challenges for unknown users with a salt derived from this, so that a probe
    // cannot tell a known user name from an unknown one.
    Key secret{};
    // Thread-safe; one line a call.
    std::function<void(const std::string&)> log;
};

} // namespace ffserver::net
