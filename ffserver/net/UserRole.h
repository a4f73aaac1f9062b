// What a user of the users file may do at the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ffserver::net {

// An operator starts tasks, sees and cancels the tasks it started and reads their figures.
// An admin may also see and cancel every user's tasks. A peer without a logon (a server
// without users, reached over loopback) has every right, as an admin has.
enum class UserRole { Operator, Admin };

// "operator" or "admin". Throws nothing.
const char* roleName(UserRole role) noexcept;
// The role that `text` names ("operator", "admin", either case); nothing for anything else.
std::optional<UserRole> parseRole(std::string_view text);

} // namespace ffserver::net
