// Opening and closing a client component.
#include "ff/TffDBListItem.h"

namespace ff {

void TffDBListItem::SetActive(bool active) {
    if (active == active_)
        return;
    if (active) {
        DoOpen();
        active_ = true;
    } else {
        // Closed first, so that a cascade that comes back here finds it closed.
        active_ = false;
        DoClose();
    }
}

} // namespace ff
