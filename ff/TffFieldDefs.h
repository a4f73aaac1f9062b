// A table's field definitions, as read from its data dictionary.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ff {

struct TffFieldDef {
    std::string Name;
    std::string DataType; // the server's declared type, e.g. "INTEGER"
};

// An ordered collection with an out-of-date mark: a table reads its definitions anew from
// the server when they are out of date. A new collection is out of date.
class TffFieldDefs {
public:
    std::size_t Count() const { return items_.size(); }
    const TffFieldDef& operator[](std::size_t i) const { return items_.at(i); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    // Empties the collection; one that held entries is thereby marked out of date.
    void Clear();
    void Add(TffFieldDef def) { items_.push_back(std::move(def)); }
    // Whether the entries are up to date with the server.
    bool Updated() const { return updated_; }
    void SetUpdated(bool updated) { updated_ = updated; }

private:
    std::vector<TffFieldDef> items_;
    bool updated_ = false;
};

} // namespace ff
