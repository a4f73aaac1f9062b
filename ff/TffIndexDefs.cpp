// The index-definition collection.
#include "ff/TffIndexDefs.h"

namespace ff {

void TffIndexDefs::Clear() {
    if (!items_.empty())
        updated_ = false;
    items_.clear();
}

} // namespace ff
