// What every connection of one server shares: the engine, the users, the admission books,
// the throttle, the log.
#pragma once

#include "ffserver/engine/Engine.h"
#include "ffserver/net/ConnectionAdmission.h"
#include "ffserver/net/FailureThrottle.h"
#include "ffserver/net/LogRateLimit.h"
#include "ffserver/net/TaskOwners.h"
#include "ffserver/net/UserStore.h"
#include "util/Clock.h"
#include "wire/Logon.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ffserver::net {

struct ServerContext {
    // `time` (not owned) must outlive the context: the logon deadlines, the throttle, the
    // admission books and the log's rates go by it.
    ServerContext(Engine& e, UserStore u, std::string name, AdmissionLimits limits,
                  const util::Clock& time)
        : engine(e), serverName(std::move(name)), admission(limits, time), clock(time),
          throttle(std::chrono::milliseconds(250), std::chrono::seconds(8), time), taskOwners(e),
          users_(std::make_shared<const UserStore>(std::move(u))) {}

    // The users as they are now. A connection keeps the store it got for its whole logon,
    // so a change of the users file never pulls a record from under it. Thread-safe.
    std::shared_ptr<const UserStore> users() const {
        std::lock_guard lock(usersMutex_);
        return users_;
    }
    // Puts another set of users in place for the logons that start from now on; false, and
    // the users stay, when `users` is empty and there are users now: serving without logon
    // is decided at start only, never by a users file that was emptied or went. Thread-safe.
    bool replaceUsers(UserStore users) {
        auto fresh = std::make_shared<const UserStore>(std::move(users));
        std::lock_guard lock(usersMutex_);
        if (fresh->empty() && !users_->empty())
            return false;
        users_ = std::move(fresh);
        return true;
    }

    Engine& engine;
    std::string serverName;
    ConnectionAdmission admission;
    const util::Clock& clock;
    FailureThrottle throttle;
    // Who started each task, for what the users without the admin role may see and cancel.
    TaskOwners taskOwners;
    // Answers challenges for unknown users with a salt derived from this, so that a probe
    // cannot tell a known user name from an unknown one.
    wire::Key secret{};
    // A stranger must have logged on within this time of connecting, however it spends it.
    std::chrono::milliseconds logonDeadline{std::chrono::seconds(120)};
    // Thread-safe; one line a call.
    std::function<void(const std::string&)> log;

    // Logs `line` unless lines of its `cause` (a fixed word: "connected", "closed", ...)
    // came too often of late; the next line of that cause that is logged says how many were
    // left out. Each cause has a budget of its own, so that a flood of connects does not
    // silence logons or cancels. Thread-safe.
    void logLimited(const std::string& cause, const std::string& line) {
        LogRateLimit* limit = nullptr;
        {
            std::lock_guard lock(limitsMutex_);
            auto& slot = logLimits_[cause];
            if (!slot)
                slot = std::make_unique<LogRateLimit>(20, 200, clock);
            limit = slot.get();
        }
        if (const auto passed = limit->pass(line); !passed.empty() && log)
            log(passed);
    }

private:
    std::mutex limitsMutex_;
    std::map<std::string, std::unique_ptr<LogRateLimit>> logLimits_;
    mutable std::mutex usersMutex_;
    std::shared_ptr<const UserStore> users_;
};

} // namespace ffserver::net
