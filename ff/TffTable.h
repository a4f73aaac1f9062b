// The table component.
#pragma once

#include "ff/TffBaseTable.h"

namespace ff {

// A table component as the window code places it; all behaviour is TffBaseTable's.
class TffTable : public TffBaseTable {
public:
    TffTable() = default;
};

} // namespace ff
