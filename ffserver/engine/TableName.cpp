// Table name checks and listing patterns.
#include "ffserver/engine/TableName.h"

#include "util/Util.h"

namespace ffserver {

// Checks that a table name is 1 to 255 bytes long and free of path parts and control characters,
// and matches names against patterns with ? and *, ignoring ASCII letter case.
ResultCode validateTableName(const std::string& name) {
    if (name.empty() || name.size() > 255)
        return kInvalidName;
    if (name.find("..") != std::string::npos || name == ".")
        return kInvalidName;
    for (const char c : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the 0x20 test
        // without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '/' || c == '\\')
            return kInvalidName;
    }
    return kOk;
}

bool matchesTablePattern(const std::string& name, const std::string& pattern) {
    if (pattern.empty())
        return true;
    // Iterative wildcard match with one backtrack point: linear in practice, no recursion.
    std::size_t n = 0, p = 0, starP = std::string::npos, starN = 0;
    auto same = [](char a, char b) { return util::asciiLower(a) == util::asciiLower(b); };
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string::npos) {
            // Lets the latest star swallow one more character and retries: for "abcbd" and "a*bd",
            // starN goes from 1 to 3 before "bd" fits.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace ffserver
