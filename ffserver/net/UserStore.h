// The users who may log on, kept in the server's users file as salted slow hashes.
//
// File format, one user a line: name:opslimit:memlimit:salt:storedkey:serverkey:role, salt
// and keys in lower-case hex, role "operator" or "admin". A line without the role (a file
// written before users had roles) is an admin's, so that such a file keeps every right it
// gave. Lines starting with '#' and empty lines are ignored. Nothing in the file lets anyone
// log on without the password. Written with mode 0600.
#pragma once

#include "ffserver/net/UserRole.h"
#include "wire/Logon.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ffserver::net {

struct UserRecord {
    std::string name;
    std::uint64_t opsLimit = 0;
    std::uint64_t memLimit = 0;
    wire::Salt salt{};
    wire::Key storedKey{};
    wire::Key serverKey{};
    UserRole role = UserRole::Admin;
};

class UserStore {
public:
    // Reads `file`; a missing file (or an empty path) is an empty store. Throws
    // std::runtime_error naming the file and line when it is malformed.
    static UserStore load(const std::filesystem::path& file);
    // Writes through a temporary file and a rename, mode 0600. Throws std::runtime_error.
    void save(const std::filesystem::path& file) const;

    bool empty() const { return users_.empty(); }
    std::vector<std::string> names() const;
    // The user of that name, ignoring ASCII case; nullptr when there is none. Looks at every
    // user whichever it finds, so that the time taken says nothing of the name.
    const UserRecord* find(const std::string& name) const;
    // The work limits most users of the file have (the defaults for an empty store): what a
    // logon start for a name that is not here answers, so that it looks like one that is.
    std::pair<std::uint64_t, std::uint64_t> typicalLimits() const;
    // Adds or replaces a user, hashing the password with a fresh salt (slow). Throws
    // std::invalid_argument for a name that is empty, longer than 64 bytes or holds ':',
    // whitespace or control characters, or for an empty password.
    void add(const std::string& name, const std::string& password, std::uint64_t opsLimit,
             std::uint64_t memLimit, UserRole role = UserRole::Operator);
    // Gives the user of that name (ignoring case) `role`; false when there is none.
    bool setRole(const std::string& name, UserRole role);
    // Whether a user of that name (ignoring case) was removed.
    bool remove(const std::string& name);

    static bool validName(const std::string& name);

private:
    std::vector<UserRecord> users_;
};

} // namespace ffserver::net
