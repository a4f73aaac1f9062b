// A table's index definitions, in index-number order, as read from its data dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ff {

struct TffIndexDef {
    std::int32_t Number = 0;         // the server's index number; 0 is the sequential access index
    std::string Name;                // "Sequential Access Index" for index 0
    std::vector<std::string> Fields; // key fields, by field name
};

// As TffFieldDefs: ordered, with an out-of-date mark; a new collection is out of date.
class TffIndexDefs {
public:
    std::size_t Count() const { return items_.size(); }
    const TffIndexDef& operator[](std::size_t i) const { return items_.at(i); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    // Empties the collection; one that held entries is thereby marked out of date.
    void Clear();
    void Add(TffIndexDef def) { items_.push_back(std::move(def)); }
    bool Updated() const { return updated_; }
    void SetUpdated(bool updated) { updated_ = updated; }

private:
    std::vector<TffIndexDef> items_;
    bool updated_ = false;
};

} // namespace ff
