// Publishes a form on the desktop bus and routes bus messages to its handlers.
#include "instance/FormPublication.h"

#include "framework/HandlerGuard.h"
#include "framework/TForm.h"
#include "instance/ApplicationForward.h"
#include "platform/DesktopActivation.h"
#include "platform/DesktopError.h"

#include <QCoreApplication>
#include <QWindow>
#include <cstdio>

namespace PrevInst {

std::unique_ptr<desktop::DesktopWindow>
PublishForm(framework::TForm& form, const desktop::DesktopWindow::FixedAnswers& fixedAnswers) {
    const std::string className = form.WindowClassName().toStdString();
    auto window = std::make_unique<desktop::DesktopWindow>(
        className,
        [&form](desktop::Message& message) {
            framework::TMessage m{message.msg, static_cast<std::uintptr_t>(message.wParam),
                                  static_cast<std::intptr_t>(message.lParam), 0};
            form.Dispatch(m);
            message.result = m.Result;
        },
        fixedAnswers);
    window->setErrorSink([](std::exception_ptr error) { framework::ReportException(error); });
    // The class must be on the native window before it is first mapped.
    form.winId();
    desktop::setX11ClassName(form.windowHandle(), className);
    WatchActiveForm();
    return window;
}

namespace {

// Holds the publication as a child of the form, so that it goes with the form.
class Publication : public QObject {
public:
    Publication(QObject* parent, std::unique_ptr<desktop::DesktopWindow> window)
        : QObject(parent), window_(std::move(window)) {}

private:
    std::unique_ptr<desktop::DesktopWindow> window_;
};

} // namespace

bool TryPublishForm(framework::TForm& form,
                    const desktop::DesktopWindow::FixedAnswers& fixedAnswers) {
    try {
        new Publication(&form, PublishForm(form, fixedAnswers));
        return true;
    } catch (const desktop::OSError& e) {
        std::fprintf(stderr, "%s: a later start will not find this window: %s\n",
                     qPrintable(QCoreApplication::applicationName()), e.what());
        return false;
    }
}

} // namespace PrevInst
