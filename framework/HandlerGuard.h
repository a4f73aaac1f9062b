// The handler guard: runs event handlers so that what they throw is shown in the error box
// and never unwinds through Qt.
#pragma once

#include <QObject>
#include <exception>
#include <utility>

namespace framework {

// Shows the exception in the application's error box; without an application object it is
// printed on stderr. Never throws.
void ReportException(std::exception_ptr error) noexcept;

// Runs `handler()`. An exception it throws is reported (ReportException) and swallowed.
// Returns true when the handler ended normally. Blocks as long as the handler does, and
// while the error box is shown.
template <typename Handler> bool RunGuarded(Handler&& handler) noexcept {
    try {
        std::forward<Handler>(handler)();
        return true;
    } catch (...) {
        ReportException(std::current_exception());
        return false;
    }
}

// Connects `signal` of `sender` to the event handler `handler` of `receiver` (signature
// void(QObject* sender)), through the guard. The handler is given `sender`, whatever the
// signal carries. The connection goes when either object goes.
template <typename Sender, typename Signal, typename Receiver>
QMetaObject::Connection ConnectHandler(Sender* sender, Signal signal, Receiver* receiver,
                                       void (Receiver::*handler)(QObject*)) {
    QObject* senderObject = sender;
    return QObject::connect(sender, signal, receiver, [senderObject, receiver, handler] {
        RunGuarded([&] { (receiver->*handler)(senderObject); });
    });
}

// Connects `signal` of `sender` to any callable, through the guard, in the context of
// `context` (the connection goes with it). The callable receives the signal's arguments
// when it takes them.
template <typename Sender, typename Signal, typename Callable>
QMetaObject::Connection ConnectGuarded(Sender* sender, Signal signal, QObject* context,
                                       Callable callable) {
    return QObject::connect(sender, signal, context,
                            [callable = std::move(callable)](auto&&... args) mutable {
                                RunGuarded([&] { callable(args...); });
                            });
}

} // namespace framework
