// Reading, writing and changing the users file.
#include "ffserver/net/UserStore.h"

#include "util/Util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace ffserver::net {

namespace {

// Succeeds just when `s` decodes to exactly N bytes, so a shortened or padded salt or key is
// refused. `out` stays untouched on failure.
template <std::size_t N> bool fromHex(const std::string& s, std::array<std::uint8_t, N>& out) {
    const auto bytes = util::fromHex(s);
    if (!bytes || bytes->size() != N)
        return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

bool parseU64(const std::string& s, std::uint64_t& v) {
    // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the loop below cannot
    // overflow. Signs and spaces fail the digit test.
    if (s.empty() || s.size() > 19)
        return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

} // namespace

// The rules protect the file format: ':' separates fields and a line break would end the entry.
// The length counts bytes, not characters.
bool UserStore::validName(const std::string& name) {
    if (name.empty() || name.size() > 64)
        return false;
    // Unsigned, so that the bytes of a UTF-8 letter (0x80 and up) do not turn negative and fail
    // the test against the space.
    for (unsigned char c : name)
        if (c <= ' ' || c == ':' || c == 0x7F)
            return false;
    return true;
}

UserStore UserStore::load(const std::filesystem::path& file) {
    UserStore store;
    if (file.empty())
        return store;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        // Just a file that does not exist counts as an empty store. Any other failure throws, so
        // that an unreadable file is not mistaken for one without users.
        if (errno == ENOENT)
            return store;
        throw std::runtime_error("cannot read users file " + file.string() + ": " +
                                 std::strerror(errno));
    }
    // A FIFO would block the reader, a device has no end.
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("cannot read users file " + file.string() +
                                 ": not a regular file");
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read users file " + file.string());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before comments and blank lines are skipped, so that the number in an error
        // matches the line in an editor.
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> parts;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, ':'))
            parts.push_back(part);
        // The record starts with the role Admin, which a line of six fields keeps; a seventh field
        // replaces it.
        UserRecord r;
        if (parts.size() == 7) {
            const auto role = parseRole(parts[6]);
            if (!role)
                throw std::runtime_error(file.string() + ":" + std::to_string(number) +
                                         ": unknown role '" + util::displayable(parts[6], 32) +
                                         "' (operator or admin)");
            r.role = *role;
        }
        // The field count is tested first because && stops there, which keeps the indexes up to
        // parts[5] in range. The limits are judged last, once both have been parsed.
        bool ok = (parts.size() == 6 || parts.size() == 7) && validName(parts[0]) &&
                  parseU64(parts[1], r.opsLimit) && parseU64(parts[2], r.memLimit) &&
                  fromHex(parts[3], r.salt) && fromHex(parts[4], r.storedKey) &&
                  fromHex(parts[5], r.serverKey) && wire::limitsAcceptable(r.opsLimit, r.memLimit);
        if (!ok)
            throw std::runtime_error(file.string() + ":" + std::to_string(number) +
                                     ": malformed user entry");
        r.name = parts[0];
        store.users_.push_back(r);
    }
    return store;
}

// Rebuilds the whole text from memory: comments of the old file are lost, and an entry read
// without a role is written with "admin" spelled out.
void UserStore::save(const std::filesystem::path& file) const {
    std::string text =
        "# Corvane ffserver users: name:opslimit:memlimit:salt:storedkey:serverkey:role\n";
    for (const auto& u : users_) {
        text += u.name + ":" + std::to_string(u.opsLimit) + ":" + std::to_string(u.memLimit) + ":" +
                util::toHex(u.salt.data(), u.salt.size()) + ":" +
                util::toHex(u.storedKey.data(), u.storedKey.size()) + ":" +
                util::toHex(u.serverKey.data(), u.serverKey.size()) + ":" + roleName(u.role) + "\n";
    }
    util::replaceFileContents(file, text, util::FileAccess::OwnerOnly);
}

std::vector<std::string> UserStore::names() const {
    std::vector<std::string> out;
    for (const auto& u : users_)
        out.push_back(u.name);
    return out;
}

const UserRecord* UserStore::find(const std::string& name) const {
    const UserRecord* found = nullptr;
    // The name is compared before `found` is looked at; the other way round, && would skip the
    // comparisons after a match. Of two equal names the first wins.
    for (const auto& u : users_)
        if (util::equalsIgnoringAsciiCase(u.name, name) && !found)
            found = &u;
    return found;
}

std::pair<std::uint64_t, std::uint64_t> UserStore::typicalLimits() const {
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> counts;
    std::pair<std::uint64_t, std::uint64_t> best{wire::defaultOpsLimit(), wire::defaultMemLimit()};
    int bestCount = 0;
    for (const auto& u : users_) {
        // A pair takes the lead by exceeding the best count so far, so on a tie the first to reach
        // it stays. For limits A, B, B: A leads with 1, B draws level, then leads with 2.
        const int n = ++counts[{u.opsLimit, u.memLimit}];
        if (n > bestCount) {
            bestCount = n;
            best = {u.opsLimit, u.memLimit};
        }
    }
    return best;
}

// Changes the record in memory; the file keeps the old role until save is called.
bool UserStore::setRole(const std::string& name, UserRole role) {
    for (auto& u : users_)
        if (util::equalsIgnoringAsciiCase(u.name, name)) {
            u.role = role;
            return true;
        }
    return false;
}

void UserStore::add(const std::string& name, const std::string& password, std::uint64_t opsLimit,
                    std::uint64_t memLimit, UserRole role) {
    if (!validName(name))
        throw std::invalid_argument("invalid user name '" + name +
                                    "': 1 to 64 characters, no ':', spaces or control characters");
    if (password.empty())
        throw std::invalid_argument("the password must not be empty");
    UserRecord r;
    r.name = name;
    r.opsLimit = opsLimit;
    r.memLimit = memLimit;
    r.role = role;
    wire::randomBytes(r.salt.data(), r.salt.size());
    const wire::DerivedKeys keys = wire::deriveKeys(password, r.salt, opsLimit, memLimit);
    r.storedKey = keys.storedKey;
    r.serverKey = keys.serverKey;
    // Comes after the checks and the hashing, so a refused name or password leaves the old entry
    // in place. Adding "Anna" replaces "anna", and the new entry goes to the end. Pointers from an
    // earlier find are no longer valid.
    remove(name);
    users_.push_back(r);
}

bool UserStore::remove(const std::string& name) {
    for (auto it = users_.begin(); it != users_.end(); ++it)
        if (util::equalsIgnoringAsciiCase(it->name, name)) {
            users_.erase(it);
            return true;
        }
    return false;
}

} // namespace ffserver::net
