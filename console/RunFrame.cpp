// The frame around every rebuild run.
#include "console/RunFrame.h"

#include "framework/TApplication.h"
#include "framework/TForm.h"

RunFrame::RunFrame(framework::TForm& form, std::initializer_list<QWidget*> controls)
    : form_(form), controls_(controls) {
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
}

RunFrame::~RunFrame() {
    Restore();
}

void RunFrame::Restore() noexcept {
    for (QWidget* control : controls_)
        control->setEnabled(true);
    framework::Application().SetCursor(framework::TCursor::Default);
    form_.SetEnabled(true);
}
