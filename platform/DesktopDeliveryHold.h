// Holding back the desktop bus's messages for the windows' handlers while the GUI thread
// processes events for another purpose than its loop (redrawing during a long handler).
#pragma once

#include <functional>

class QObject;

namespace desktop {

// While at least one hold lives, a message that the bus hands to a window's handler (see
// DesktopWindow) is kept back instead of handled, so that a handler which processes events only
// to redraw its window answers no other process meanwhile: senders wait as they wait for a busy
// window. When the last hold ends, the kept messages are posted again, in their order, and are
// handled when the event loop next runs. GUI thread only; holds nest. Throws nothing.
class DesktopDeliveryHold {
public:
    DesktopDeliveryHold() noexcept;
    ~DesktopDeliveryHold();
    DesktopDeliveryHold(const DesktopDeliveryHold&) = delete;
    DesktopDeliveryHold& operator=(const DesktopDeliveryHold&) = delete;

    // For DesktopWindow: true when `deliver`, a delivery posted to `receiver` and now due, was
    // kept back by a hold (it will be posted to `receiver` again when the holds end); false when
    // no hold lives and the caller should deliver now. A receiver gone by then drops it.
    static bool KeepBack(QObject* receiver, const std::function<void()>& deliver);
};

} // namespace desktop
