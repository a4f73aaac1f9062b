// Publishing a form on the desktop bus, so that other processes find it by its class name and
// reach its message handlers.
#pragma once

#include "platform/DesktopWindow.h"

#include <memory>

namespace framework {
class TForm;
}

namespace PrevInst {

// Publishes `form` on the desktop bus under its window class name (TForm::WindowClassName), also
// as its X11 WM_CLASS. The bus itself answers the messages of `fixedAnswers`, from the first one
// on and also while the form's loop is busy (desktop::DesktopWindow::setFixedAnswer). Messages
// reach form.Dispatch on the GUI thread while its loop runs; what a handler throws is shown in the
// error box after the sender has had its answer. Starts WatchActiveForm. The form must outlive the
// returned object; destroy it to withdraw the form. Throws desktop::OSError when the bus cannot be
// used.
std::unique_ptr<desktop::DesktopWindow>
PublishForm(framework::TForm& form, const desktop::DesktopWindow::FixedAnswers& fixedAnswers = {});

// PublishForm for the form's lifetime, for the main window's creation handler: the publication
// is owned by the form (a child object) and withdrawn when the form is destroyed. When the bus
// cannot be used, says why on stderr and returns false, since the program works without it (only
// a later start will not find it). Throws nothing but std::bad_alloc.
bool TryPublishForm(framework::TForm& form,
                    const desktop::DesktopWindow::FixedAnswers& fixedAnswers = {});

} // namespace PrevInst
