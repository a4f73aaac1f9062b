// What every connection of one server shares: the engine, the users, the admission books,
// the throttle, the log.
#pragma once

#include "ffserver/Engine.h"
#include "ffserver/net/ConnectionAdmission.h"
#include "ffserver/net/FailureThrottle.h"
#include "ffserver/net/UserStore.h"
#include "wire/Logon.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ffserver::net {

struct ServerContext {
    ServerContext(Engine& e, UserStore u, std::string name, AdmissionLimits limits)
        : engine(e), serverName(std::move(name)), admission(limits),
          users_(std::make_shared<const UserStore>(std::move(u))) {}

    // The users as they are now. A connection keeps the store it got for its whole logon,
    // so a change of the users file never pulls a record from under it. Thread-safe.
    std::shared_ptr<const UserStore> users() const {
        std::lock_guard lock(usersMutex_);
        return users_;
    }
    // Puts another set of users in place for the logons that start from now on. Thread-safe.
    void replaceUsers(UserStore users) {
        auto fresh = std::make_shared<const UserStore>(std::move(users));
        std::lock_guard lock(usersMutex_);
        users_ = std::move(fresh);
    }

    Engine& engine;
    std::string serverName;
    ConnectionAdmission admission;
    FailureThrottle throttle;
    // Answers challenges for unknown users with a salt derived from this, so that a probe
    // cannot tell a known user name from an unknown one.
    Key secret{};
    // A stranger must have logged on within this time of connecting, however it spends it.
    std::chrono::milliseconds logonDeadline{std::chrono::seconds(120)};
    // Thread-safe; one line a call.
    std::function<void(const std::string&)> log;

private:
    mutable std::mutex usersMutex_;
    std::shared_ptr<const UserStore> users_;
};

} // namespace ffserver::net
