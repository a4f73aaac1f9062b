// The field-definition collection.
#include "ff/TffFieldDefs.h"

namespace ff {

void TffFieldDefs::Clear() {
    if (!items_.empty())
        updated_ = false;
    items_.clear();
}

} // namespace ff
