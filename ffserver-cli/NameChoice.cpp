// Exact first, then a unique case-insensitive match.
#include "ffserver-cli/NameChoice.h"

#include "util/Util.h"

namespace ffserver::cli {

// The exact pass returns before candidates are gathered, so a variant in other letter case cannot
// make an exact name ambiguous.
NameChoice chooseName(const std::vector<std::string>& names, const std::string& typed) {
    NameChoice choice;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == typed) {
            choice.index = i;
            return choice;
        }
    std::optional<std::size_t> only;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (util::equalsIgnoringAsciiCase(names[i], typed)) {
            // Holds the latest match, so it is meaningful only when there was exactly one.
            only = i;
            choice.candidates.push_back(names[i]);
        }
    // Candidates are kept only without a choice, hence the clearing here.
    if (choice.candidates.size() == 1) {
        choice.index = only;
        choice.candidates.clear();
    }
    return choice;
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Only the last name is preceded by " and "; an empty list gives an empty string.
        if (i > 0)
            out += i + 1 == names.size() ? " and " : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

} // namespace ffserver::cli
