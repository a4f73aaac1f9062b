// The demo tables that every storage's demo writer makes: their names, columns, indexes and
// sizes, so that a demo looks the same in a directory and in a database.
#pragma once

#include <cstdint>
#include <vector>

namespace ffserver {

// How large a demo is.
struct DemoOptions {
    int tables = 6;                // how many tables; past six the kinds repeat, numbered
    std::int64_t rows = 1000000;   // rows written into the largest table, before deletion
    double deletedFraction = 0.25; // share of rows deleted again, so that pack has work
};

// How a demo column is filled.
enum class DemoFill { Key, Number, Money, Date, Word, Phrase, Flag };

struct DemoColumn {
    const char* name;
    const char* type;
    DemoFill fill;
};

struct DemoTableKind {
    const char* name;
    double share; // of the largest table's rows
    std::vector<DemoColumn> columns;
    std::vector<std::vector<const char*>> indexes; // key fields of each index, in order
};

// The kinds of demo table, the largest ("Orders") first. Never throws.
const std::vector<DemoTableKind>& demoTableKinds();

} // namespace ffserver
