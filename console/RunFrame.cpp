// The frame around every rebuild run.
#include "console/RunFrame.h"

#include "framework/TApplication.h"
#include "framework/TForm.h"
#include "platform/DesktopDeliveryHold.h"

namespace {
// Often enough that an uncovered window looks drawn at once; rarely enough that the run's
// back-to-back polling barely notices.
constexpr qint64 kRepaintIntervalMs = 15;
} // namespace

RunFrame::RunFrame(framework::TForm& form, QWidget* starter,
                   std::initializer_list<QWidget*> controls)
    : form_(form), starter_(starter), controls_(controls) {
    try {
        form_.SetEnabled(false);
        framework::Application().SetCursor(framework::TCursor::HourGlass);
        for (QWidget* control : controls_)
            control->setEnabled(false);
    } catch (...) {
        // A destructor does not run for a half-made object; the clean-up must all the same.
        Restore();
        throw;
    }
    sinceRepaint_.start();
}

RunFrame::~RunFrame() {
    Restore();
}

void RunFrame::Repaint() {
    if (sinceRepaint_.elapsed() < kRepaintIntervalMs)
        return;
    // A second start's hand-over waits for the end of the run, as it would without this.
    const desktop::DesktopDeliveryHold hold;
    framework::Application().ProcessPaintMessages();
    sinceRepaint_.restart();
}

void RunFrame::Restore() noexcept {
    for (QWidget* control : controls_)
        control->setEnabled(true);
    framework::Application().SetCursor(framework::TCursor::Default);
    form_.SetEnabled(true);
    // Disabling the focused button moved the focus on; it comes back, so that Enter repeats
    // the run and Tab goes on from the button.
    if (starter_ && starter_->isEnabled() && starter_->isVisible())
        starter_->setFocus(Qt::OtherFocusReason);
}
