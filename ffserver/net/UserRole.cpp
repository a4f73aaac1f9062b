// The names of the users' roles.
#include "ffserver/net/UserRole.h"

#include "util/Util.h"

namespace ffserver::net {

const char* roleName(UserRole role) noexcept {
    return role == UserRole::Admin ? "admin" : "operator";
}

// Compares against what roleName writes, so both directions share one spelling; a new role must
// join this loop and roleName to be read back.
std::optional<UserRole> parseRole(std::string_view text) {
    for (UserRole role : {UserRole::Operator, UserRole::Admin})
        if (util::equalsIgnoringAsciiCase(text, roleName(role)))
            return role;
    return std::nullopt;
}

} // namespace ffserver::net
