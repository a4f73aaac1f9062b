// A top-level window published on the desktop bus: found by enumeration, reached by send and post.
#pragma once

#include "platform/DesktopFrame.h"
#include "platform/DesktopWindowList.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QObject;

namespace desktop {

// One message as the window's handler sees it. The handler sets `result`; a sender of a Send
// frame receives it.
struct Message {
    std::uint32_t msg = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::int64_t result = 0;
};

// Publishes a window record with the class name given, listens on its Unix socket endpoint and
// holds the flock that marks it alive, all for the object's lifetime. The endpoint is served by a
// thread of the bus's own: it answers the messages given a fixed answer (setFixedAnswer) at once,
// whatever the owner's GUI thread is doing, and hands every other message to the handler on the
// thread that made the object (the GUI thread), only while that thread runs an event loop; a busy
// or stopped owner therefore leaves those senders waiting, as a sent message waits for a busy
// window. Connections from another user are refused (SO_PEERCRED). Needs a QCoreApplication.
// Make, use and destroy it on one thread (the GUI thread); setFixedAnswer may be called from any.
class DesktopWindow {
public:
    using Handler = std::function<void(Message&)>;
    using ErrorSink = std::function<void(std::exception_ptr)>;
    // Message number -> the answer the bus gives it (see setFixedAnswer).
    using FixedAnswers = std::map<std::uint32_t, std::int64_t>;

    // Publishes the window on this process's desktop (desktopDirectory()), with `fixedAnswers`
    // in force from the first message on. `handler` is called for every message that reaches
    // the window without a fixed answer; it may throw: a sender still gets its answer (the
    // result set so far), and the exception then goes to the error sink. Throws OSError when the
    // window cannot be published or its thread cannot start, or EINVAL for a class name that is
    // empty, longer than 255 bytes or holds a newline or NUL.
    DesktopWindow(std::string className, Handler handler, const FixedAnswers& fixedAnswers = {});
    // Withdraws the record and the endpoint and stops the bus thread; senders still waiting get
    // no answer (their connection closes). Throws nothing.
    ~DesktopWindow();
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    WindowId id() const { return id_; }
    const std::string& className() const { return className_; }

    // From now on a sent message numbered `msg` is answered with `result` by the bus thread,
    // without the handler, so that it is answered while the GUI thread is busy. For an answer
    // that never changes (an identification). A posted one still goes to the handler. `msg` 0 is
    // ignored: no message is ever numbered 0. Thread-safe; throws nothing but std::bad_alloc.
    void setFixedAnswer(std::uint32_t msg, std::int64_t result);

    // Receives what the handler throws, after the sender has had its answer. The default writes
    // the exception's message to stderr.
    void setErrorSink(ErrorSink sink);

private:
    struct Bus;

    void deliver(int fd, const Frame& frame);

    std::string className_;
    Handler handler_;
    ErrorSink errorSink_;
    std::filesystem::path dir_;
    WindowId id_ = 0;
    std::shared_ptr<Bus> bus_;
    QObject* receiver_ = nullptr; // lives on the GUI thread; frames for the handler go through it
};

} // namespace desktop
