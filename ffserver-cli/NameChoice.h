// How a name typed on the command line picks one of the names a server lists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ffserver::cli {

// What a typed name matched among a listing's names.
struct NameChoice {
    // The position of the chosen name; empty when none or several fit.
    std::optional<std::size_t> index;
    // With no choice: the names that equal the typed one but for letter case (none: there is
    // no such name; two or more: it is ambiguous).
    std::vector<std::string> candidates;
};

// A name spelt exactly as typed wins; otherwise the one name that equals it ignoring ASCII
// letter case. Tables "CaseT" and "caset": "caset" picks caset, "CASET" picks none and names
// both. Never throws but for memory.
NameChoice chooseName(const std::vector<std::string>& names, const std::string& typed);

// "'CaseT' and 'caset'", "'a', 'b' and 'c'": the candidates for a message.
std::string quotedList(const std::vector<std::string>& names);

} // namespace ffserver::cli
