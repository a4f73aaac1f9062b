// The users who may log on, kept in the server's users file as salted slow hashes.
//
// File format, one user a line: name:opslimit:memlimit:salt:storedkey:serverkey, the last
// three in lower-case hex. Lines starting with '#' and empty lines are ignored. Nothing in
// the file lets anyone log on without the password. Written with mode 0600.
#pragma once

#include "wire/Logon.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ffserver::net {

struct UserRecord {
    std::string name;
    std::uint64_t opsLimit = 0;
    std::uint64_t memLimit = 0;
    wire::Salt salt{};
    wire::Key storedKey{};
    wire::Key serverKey{};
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
    // The user of that name, ignoring case; nullptr when there is none.
    const UserRecord* find(const std::string& name) const;
    // Adds or replaces a user, hashing the password with a fresh salt (slow). Throws
    // std::invalid_argument for a name that is empty, longer than 64 bytes or holds ':',
    // whitespace or control characters, or for an empty password.
    void add(const std::string& name, const std::string& password, std::uint64_t opsLimit,
             std::uint64_t memLimit);
    // Whether a user of that name (ignoring case) was removed.
    bool remove(const std::string& name);

    static bool validName(const std::string& name);

private:
    std::vector<UserRecord> users_;
};

} // namespace ffserver::net
