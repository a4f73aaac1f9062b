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

class QSocketNotifier;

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
// holds the flock that marks it alive, all for the object's lifetime. Messages are delivered on
// the thread that made the object (the GUI thread), and only while that thread runs an event
// loop (QSocketNotifier); a busy or stopped owner therefore leaves senders waiting, as a sent
// message waits for a busy window. Connections from another user are refused (SO_PEERCRED).
// Needs a QCoreApplication. Not thread-safe: use it on its own thread only.
class DesktopWindow {
public:
    using Handler = std::function<void(Message&)>;
    using ErrorSink = std::function<void(std::exception_ptr)>;

    // Publishes the window on this process's desktop (desktopDirectory()). `handler` is called
    // for every message that reaches the window; it may throw: a sender still gets its answer
    // (the result set so far), and the exception then goes to the error sink. Throws OSError when
    // the window cannot be published, or EINVAL for a class name that is empty, longer than 255
    // bytes or holds a newline or NUL.
    DesktopWindow(std::string className, Handler handler);
    // Withdraws the record and the endpoint. Throws nothing.
    ~DesktopWindow();
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    WindowId id() const { return id_; }
    const std::string& className() const { return className_; }

    // Receives what the handler throws, after the sender has had its answer. The default writes
    // the exception's message to stderr.
    void setErrorSink(ErrorSink sink);

private:
    struct Connection;

    void acceptConnections();
    void readConnection(int fd);
    void closeConnection(int fd);
    void dispatch(int fd, const Frame& frame);

    std::string className_;
    Handler handler_;
    ErrorSink errorSink_;
    std::filesystem::path dir_;
    WindowId id_ = 0;
    int lockFd_ = -1;
    int listenFd_ = -1;
    QSocketNotifier* listenNotifier_ = nullptr;
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::shared_ptr<bool> alive_;
};

} // namespace desktop
