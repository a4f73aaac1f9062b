// PostgreSQL database addresses: telling them from directories and checking them by libpq's
// rules.
#include "ffserver/postgres/PostgresAddress.h"

#include "util/Util.h"

#include <algorithm>
#include <cstring>
#include <libpq-fe.h>
#include <set>

namespace ffserver {

namespace {

bool startsWithIgnoringCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           util::equalsIgnoringAsciiCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

// `text` with %XX escapes decoded and ASCII letters in lower case: how libpq reads a URI's
// parts, whatever case its writer chose.
std::string folded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && util::hexDigitValue(text[i + 1]) >= 0 &&
            util::hexDigitValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(util::hexDigitValue(text[i + 1]) * 16 +
                                            util::hexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return util::asciiLowered(out);
}

// Whether `address` carries a password anywhere, in any spelling libpq or a nested address
// (a URI given as dbname=) could take one: a password keyword or query parameter, or a URI
// with user:password@.
bool holdsPassword(const std::string& address) {
    const std::string text = folded(address);
    for (auto at = text.find("password"); at != std::string::npos;
         at = text.find("password", at + 1)) {
        auto after = at + 8;
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t'))
            ++after;
        if (after < text.size() && text[after] == '=')
            return true;
    }
    for (auto at = text.find("://"); at != std::string::npos; at = text.find("://", at + 1)) {
        const auto start = at + 3;
        const auto end = text.find_first_of("/?# ", start);
        const std::string authority =
            text.substr(start, end == std::string::npos ? end : end - start);
        const auto userEnd = authority.rfind('@');
        if (userEnd != std::string::npos &&
            authority.substr(0, userEnd).find(':') != std::string::npos)
            return true;
    }
    return false;
}

// libpq's message about an address it could not read, without any part of the address: a
// quoted piece stays only when it is one of libpq's keywords.
std::string withoutAddressParts(std::string why) {
    std::set<std::string> keywords;
    if (PQconninfoOption* defaults = PQconndefaults()) {
        for (const PQconninfoOption* o = defaults; o->keyword; ++o)
            keywords.insert(o->keyword);
        PQconninfoFree(defaults);
    }
    std::string out;
    for (std::size_t at = 0; at < why.size();) {
        const auto open = why.find('"', at);
        const auto close = open == std::string::npos ? open : why.find('"', open + 1);
        if (close == std::string::npos) {
            out += why.substr(at);
            break;
        }
        out += why.substr(at, open - at);
        const std::string quoted = why.substr(open + 1, close - open - 1);
        out += keywords.count(util::asciiLowered(quoted)) || quoted == "=" || quoted == "]"
                   ? "\"" + quoted + "\""
                   : std::string("(part of the address)");
        at = close + 1;
    }
    return out;
}

} // namespace

bool isDatabaseAddress(const std::string& value) {
    if (startsWithIgnoringCase(value, "postgresql://") ||
        startsWithIgnoringCase(value, "postgres://"))
        return true;
    // libpq's "keyword=value ...": the first word is letters and '_' before '=' (libpq wants
    // lower case, but a directory is never made of what merely misspells a keyword).
    const auto equals = value.find('=');
    if (equals == std::string::npos)
        return false;
    const std::string_view first = util::trimmed(std::string_view(value).substr(0, equals));
    return !first.empty() && std::all_of(first.begin(), first.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
}

std::string checkDatabaseAddress(const std::string& address) {
    if (!isDatabaseAddress(address))
        return "not a postgresql:// URI or a libpq keyword=value string";
    const std::string noPassword =
        "it holds a password; give it through ~/.pgpass, PGPASSFILE, a service file or "
        "peer authentication instead";
    if (holdsPassword(address))
        return noPassword;
    if (address.find('\0') != std::string::npos)
        return "it holds a NUL byte";
    if ((startsWithIgnoringCase(address, "postgresql://") ||
         startsWithIgnoringCase(address, "postgres://")) &&
        address.rfind("postgresql://", 0) != 0 && address.rfind("postgres://", 0) != 0)
        return "libpq reads only a lower-case postgresql:// or postgres:// scheme";
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(address.c_str(), &error);
    if (!options) {
        std::string why = error ? error : "out of memory";
        PQfreemem(error);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        // libpq quotes the address, or pieces of it, back; a malformed one may still hold a
        // password.
        return "libpq cannot read it: " + withoutAddressParts(why);
    }
    std::string why;
    for (const PQconninfoOption* o = options; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val)
            why = noPassword;
    PQconninfoFree(options);
    return why;
}

} // namespace ffserver
