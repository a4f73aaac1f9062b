// The application object.
#include "framework/TApplication.h"

#include "framework/FormFont.h"
#include "framework/TForm.h"

#include <QCursor>
#include <cstdio>
#include <stdexcept>

namespace framework {

namespace {
TApplication* theApplication = nullptr;
}

TApplication::TApplication(int& argc, char** argv)
    : QApplication(argc, argv), presenter_(std::make_unique<MessageBoxPresenter>()) {
    if (theApplication != nullptr)
        throw std::logic_error("An application object already exists");
    theApplication = this;
    QApplication::setFont(FormFont());
}

TApplication::~TApplication() {
    while (QApplication::overrideCursor() != nullptr)
        QApplication::restoreOverrideCursor();
    if (theApplication == this)
        theApplication = nullptr;
}

TApplication* TApplication::Instance() noexcept {
    return theApplication;
}

QString TApplication::Title() const {
    return title_;
}

void TApplication::SetTitle(const QString& title) {
    // Not Qt's applicationDisplayName: Qt would append it to the title bar of every other
    // window (dialogs included), changing their captions. Desktops show the main window's
    // caption for the program, and that caption is the title.
    title_ = title;
}

QString ExceptionMessage(std::exception_ptr error) noexcept {
    try {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        } catch (...) {
            return QStringLiteral("Unknown exception");
        }
    } catch (...) {
        return {};
    }
}

void TApplication::ShowException(std::exception_ptr error) noexcept {
    ShowErrorMessage(ExceptionMessage(error));
}

void TApplication::ShowErrorMessage(const QString& message) noexcept {
    try {
        presenter_->Present(title_, ErrorBoxText(message));
    } catch (...) {
        std::fputs("error box could not be shown\n", stderr);
    }
}

std::unique_ptr<ErrorPresenter>
TApplication::SetErrorPresenter(std::unique_ptr<ErrorPresenter> presenter) {
    if (!presenter)
        presenter = std::make_unique<MessageBoxPresenter>();
    std::swap(presenter, presenter_);
    return presenter;
}

TCursor TApplication::Cursor() const noexcept {
    return cursor_;
}

void TApplication::SetCursor(TCursor cursor) {
    if (cursor == TCursor::HourGlass) {
        if (QApplication::overrideCursor() == nullptr)
            QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        else
            QApplication::changeOverrideCursor(QCursor(Qt::WaitCursor));
    } else {
        while (QApplication::overrideCursor() != nullptr)
            QApplication::restoreOverrideCursor();
    }
    cursor_ = cursor;
}

void TApplication::ProcessMessages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::ProcessPaintMessages() {
    // Qt keeps input (close requests included) in the window system's queue under
    // ExcludeUserInputEvents, so it is neither delivered here nor lost; it reaches the form
    // later in its order, or is dropped with the rest of the input of a run.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                    QEventLoop::ExcludeSocketNotifiers |
                                    QEventLoop::X11ExcludeTimers);
}

void TApplication::FormCreated(TForm* form) noexcept {
    if (mainForm_ == nullptr)
        mainForm_ = form;
}

void TApplication::FormDestroyed(TForm* form) noexcept {
    if (mainForm_ == form)
        mainForm_ = nullptr;
}

int TApplication::Run(TForm& mainForm) {
    mainForm.show();
    return exec();
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowException(std::current_exception());
        return false;
    }
}

TApplication& Application() {
    if (theApplication == nullptr)
        throw std::logic_error("There is no application object");
    return *theApplication;
}

} // namespace framework
