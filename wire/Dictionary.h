// A table's data dictionary as the server hands it to a client: fields and indexes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wire {

struct FieldDef {
    std::string name;
    std::string type; // the declared SQL type, e.g. "INTEGER", "TEXT"
};

struct IndexDef {
    std::int32_t number = 0; // 0 is the sequential access index
    std::string name;        // empty for index 0: the client names it
    std::vector<std::string> keyFields;
};

// A table's fields, and its indexes in number order, index 0 first.
struct Dictionary {
    std::vector<FieldDef> fields;
    std::vector<IndexDef> indexes;
};

} // namespace wire
