// Keeps the bus's deliveries back while a hold lives, and posts them again after it.
#include "platform/DesktopDeliveryHold.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <utility>
#include <vector>

namespace desktop {

namespace {

struct Kept {
    QPointer<QObject> receiver;
    std::function<void()> deliver;
};

// GUI thread only, like the holds themselves.
int holds = 0;
std::vector<Kept>& KeptDeliveries() {
    static std::vector<Kept> kept;
    return kept;
}

} // namespace

DesktopDeliveryHold::DesktopDeliveryHold() noexcept {
    ++holds;
}

DesktopDeliveryHold::~DesktopDeliveryHold() {
    if (--holds > 0)
        return;
    std::vector<Kept> kept = std::exchange(KeptDeliveries(), {});
    for (Kept& k : kept) {
        if (k.receiver.isNull())
            continue;
        QObject* receiver = k.receiver.data();
        // A hold made again before the loop runs keeps it back once more.
        QMetaObject::invokeMethod(
            receiver,
            [receiver, deliver = std::move(k.deliver)] {
                if (!KeepBack(receiver, deliver))
                    deliver();
            },
            Qt::QueuedConnection);
    }
}

bool DesktopDeliveryHold::KeepBack(QObject* receiver, const std::function<void()>& deliver) {
    if (holds == 0)
        return false;
    try {
        KeptDeliveries().push_back({receiver, deliver});
    } catch (...) {
        // Without room to keep it, the message is handled now rather than lost.
        return false;
    }
    return true;
}

} // namespace desktop
