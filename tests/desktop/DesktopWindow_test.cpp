// Tests of published windows with real processes: enumeration, class names, send and post,
// delivery only while the loop runs, dead and stopped owners, separate desktops, other users.
#include "platform/Desktop.h"
#include "platform/DesktopChannel.h"
#include "platform/DesktopDirectory.h"
#include "tests/desktop/ChildProcess.h"
#include "tests/desktop/TestDesktop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testutil::ChildProcess;

namespace {

constexpr std::uint32_t kPlainMessage = 0x0400;

struct Helper {
    std::unique_ptr<ChildProcess> process;
    desktop::WindowId id = 0;
};

Helper startHelper(const std::string& className, long long answer,
                   const ChildProcess::Options& options = {}) {
    Helper h;
    h.process = std::make_unique<ChildProcess>(
        DESKTOP_WINDOW_HELPER,
        std::vector<std::string>{"--class", className, "--answer", std::to_string(answer)},
        options);
    const auto ready = h.process->waitForLine("ready ", 10s);
    EXPECT_TRUE(ready.has_value()) << h.process->transcript();
    if (ready)
        h.id = std::stoull(ready->substr(6));
    return h;
}

std::vector<desktop::WindowId> windows() {
    std::vector<desktop::WindowId> ids;
    desktop::enumWindows([&](desktop::WindowId id) {
        ids.push_back(id);
        return true;
    });
    return ids;
}

std::string className(desktop::WindowId id) {
    char buf[256];
    const auto n = desktop::getClassName(id, buf, sizeof buf);
    return std::string(buf, n);
}

} // namespace

TEST(DesktopWindows, EnumeratedInPublicationOrderWithClassNames) {
    testutil::TestDesktop td;
    EXPECT_TRUE(windows().empty());
    Helper a = startHelper("FirstClass", 1);
    Helper b = startHelper("SecondClass", 2);
    EXPECT_EQ(windows(), (std::vector<desktop::WindowId>{a.id, b.id}));
    EXPECT_EQ(className(a.id), "FirstClass");
    EXPECT_EQ(className(b.id), "SecondClass");
    char small[5];
    EXPECT_EQ(desktop::getClassName(b.id, small, sizeof small), 4u);
    EXPECT_STREQ(small, "Seco");
    // Stopping the walk early.
    int visited = 0;
    EXPECT_FALSE(desktop::enumWindows([&](desktop::WindowId) { return ++visited < 1; }));
    EXPECT_EQ(visited, 1);
}

TEST(DesktopWindows, SendIsAnsweredAndPostIsDelivered) {
    testutil::TestDesktop td;
    Helper h = startHelper("Answering", 0);
    ::setenv("DESKTOP_STARTUP_ID", "launcher-1_TIME4242", 1);

    std::int64_t result = -1;
    ASSERT_TRUE(desktop::sendMessageTimeout(h.id, kPlainMessage, 11, -12, 5s, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(h.process->readLine(5s), std::string("msg 1024 11 -12"));

    ASSERT_TRUE(desktop::postMessage(h.id, kPlainMessage + 1, 21, 22));
    EXPECT_EQ(h.process->readLine(5s), std::string("msg 1025 21 22"));

    // The identification query of the helper carries its answer; the restore names the sender's
    // activation token.
    const auto getId = desktop::registerWindowMessage("wm_KTAppGetID");
    const auto restore = desktop::registerWindowMessage("wm_KTAppRestore");
    EXPECT_EQ(desktop::sendMessage(h.id, getId, 0, 0), 0);
    EXPECT_EQ(h.process->readLine(5s), std::string("getid"));
    ASSERT_TRUE(desktop::postMessage(h.id, restore, 0, 0));
    EXPECT_EQ(h.process->readLine(5s), std::string("restore token=x11:launcher-1_TIME4242"));
}

TEST(DesktopWindows, KilledOwnerIsDroppedWhateverItsPid) {
    testutil::TestDesktop td;
    Helper dead = startHelper("Victim", 1);
    Helper alive = startHelper("Survivor", 2);
    dead.process->signal(SIGKILL);
    ASSERT_TRUE(dead.process->wait(5s).has_value());
    // Make the dead record name a live pid: liveness must come from the lock, not the pid.
    const auto dir = desktop::desktopDirectory();
    const auto rec = desktop::windowRecordPath(dir, dead.id);
    desktop::writeWindowRecord(dir, {dead.id, "Victim", ::getpid()});

    EXPECT_EQ(windows(), std::vector<desktop::WindowId>{alive.id});
    EXPECT_FALSE(std::filesystem::exists(rec));
    EXPECT_FALSE(std::filesystem::exists(desktop::windowSocketPath(dir, dead.id)));
    EXPECT_FALSE(std::filesystem::exists(desktop::windowLockPath(dir, dead.id)));
    EXPECT_EQ(desktop::sendMessage(dead.id, kPlainMessage, 0, 0), 0);
    EXPECT_FALSE(desktop::postMessage(dead.id, kPlainMessage, 0, 0));
}

TEST(DesktopWindows, StoppedOwnerIsWaitedForABoundedTime) {
    testutil::TestDesktop td;
    Helper h = startHelper("Sleeper", 7);
    h.process->signal(SIGSTOP);
    std::int64_t result = -1;
    desktop::setLastError(0);
    EXPECT_FALSE(desktop::sendMessageTimeout(h.id, kPlainMessage, 0, 0, 300ms, &result));
    EXPECT_EQ(desktop::getLastError(), ETIMEDOUT);
    EXPECT_EQ(result, -1);
    // A stopped window is still alive: it stays listed.
    EXPECT_EQ(windows(), std::vector<desktop::WindowId>{h.id});
    // Once it runs again it handles what was queued meanwhile.
    h.process->signal(SIGCONT);
    EXPECT_EQ(h.process->readLine(5s), std::string("msg 1024 0 0"));
}

TEST(DesktopWindows, WaitWhileAliveEndsWithTheAnswerOrTheOwnersEndNotAClock) {
    testutil::TestDesktop td;
    Helper h = startHelper("Sleeper", 7);
    h.process->signal(SIGSTOP);
    std::atomic<bool> done{false};
    bool answered = true;
    std::thread sender([&] {
        std::int64_t ignored = 0;
        answered = desktop::sendMessageWhileAlive(h.id, kPlainMessage, 0, 0, &ignored);
        done = true;
    });
    // Well past the bounded wait of a plain send: a stopped owner is still alive. The desktop's
    // waits run on the real clock, so only real time shows that this one has no bound.
    std::this_thread::sleep_for(desktop::kSendTimeout + 500ms);
    EXPECT_FALSE(done) << "the wait ended while the owner was alive";
    h.process->signal(SIGKILL);
    sender.join();
    EXPECT_FALSE(answered);

    Helper live = startHelper("Answering", 0);
    std::int64_t result = -1;
    EXPECT_TRUE(desktop::sendMessageWhileAlive(live.id, kPlainMessage, 3, 0, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(live.process->readLine(5s), std::string("msg 1024 3 0"));
}

TEST(DesktopWindows, EachDisplayHasItsOwnDesktop) {
    testutil::TestDesktop td;
    Helper one = startHelper("OnDisplayOne", 1);
    ::setenv("DISPLAY", (td.display() + "7").c_str(), 1);
    EXPECT_TRUE(windows().empty());
    ::setenv("DISPLAY", (td.display() + ".0").c_str(), 1); // the same display, screen 0
    EXPECT_EQ(windows(), std::vector<desktop::WindowId>{one.id});
}

TEST(DesktopWindows, AnotherUserCannotConnect) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as nobody";
    testutil::TestDesktop td;
    Helper h = startHelper("Guarded", 1);
    const auto dir = desktop::desktopDirectory();
    const auto socketPath = desktop::windowSocketPath(dir, h.id);

    // A child as nobody writes a frame straight to the socket, bypassing the sender's own check:
    // 0 when it cannot connect, 1 when it connects but gets no answer, 2 when it is answered.
    auto tryAsNobody = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(9);
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
            if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                ::_exit(0);
            desktop::Frame frame;
            frame.window = h.id;
            frame.message = kPlainMessage;
            const std::string bytes = desktop::encodeFrame(frame);
            [[maybe_unused]] auto n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            pollfd p{s, POLLIN, 0};
            char buf[32];
            const bool answered = ::poll(&p, 1, 2000) == 1 && ::read(s, buf, sizeof buf) > 0;
            ::_exit(answered ? 2 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    // The private directory keeps nobody out.
    EXPECT_EQ(tryAsNobody(), 0);

    // With every directory opened up by mistake, the window's own peer check still refuses.
    for (auto p = socketPath.parent_path(); p != td.runtimeDir().parent_path(); p = p.parent_path())
        ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0);
    EXPECT_EQ(tryAsNobody(), 1); // it reaches the socket...
    h.process->drain(300ms);
    EXPECT_EQ(h.process->transcript().find("msg "), std::string::npos)
        << "the window handled a frame of another user";

    // The sending side refuses an endpoint of another user as well.
    const auto foreignDir = td.runtimeDir() / "foreign";
    ASSERT_EQ(::mkdir(foreignDir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(foreignDir.c_str(), 0777), 0);
    const auto foreignSocket = foreignDir / "sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t listener = ::fork();
    if (listener == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(9);
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, foreignSocket.c_str(), sizeof addr.sun_path - 1);
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0)
            ::_exit(8);
        [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
        for (;;) {
            const int c = ::accept(s, nullptr, nullptr);
            // Answer anything with a well-formed answer to seq 0.
            const std::string answer = desktop::encodeAnswer({0, 99});
            [[maybe_unused]] auto m = ::write(c, answer.data(), answer.size());
        }
    }
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    desktop::Frame frame;
    desktop::setLastError(0);
    EXPECT_FALSE(desktop::sendFrame(foreignSocket, frame, 2s).has_value());
    EXPECT_EQ(desktop::getLastError(), EPERM);
    ::kill(listener, SIGKILL);
    ::waitpid(listener, nullptr, 0);
}

// In-process: the window's handler runs on this thread, and only while the loop runs.
TEST(DesktopWindowInProcess, HandledOnlyWhileTheLoopRunsAndHandlerErrorsStillAnswer) {
    testutil::TestDesktop td;
    int argc = 1;
    char name[] = "desktop_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    std::thread::id handlerThread;
    std::vector<std::string> errors;
    desktop::DesktopWindow window("InProcess", [&](desktop::Message& m) {
        handlerThread = std::this_thread::get_id();
        m.result = static_cast<std::int64_t>(m.wParam) * 2;
        if (m.lParam == -1)
            throw desktop::OSError(ENOENT);
    });
    window.setErrorSink([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            errors.push_back(x.what());
        }
    });

    // No loop runs: the sender waits its bound and gets nothing.
    std::atomic<bool> answered{false};
    std::thread early([&] {
        std::int64_t r = 0;
        answered = desktop::sendMessageTimeout(window.id(), kPlainMessage, 1, 0, 300ms, &r);
    });
    early.join();
    EXPECT_FALSE(answered);

    auto sendWhileLooping = [&](std::uint64_t w, std::int64_t l) {
        std::int64_t result = -1;
        std::atomic<bool> done{false};
        bool ok = false;
        std::thread sender([&] {
            ok = desktop::sendMessageTimeout(window.id(), kPlainMessage, w, l, 5s, &result);
            done = true;
        });
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (done)
                loop.quit();
        });
        poll.start(5);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        sender.join();
        return ok ? result : -1;
    };
    EXPECT_EQ(sendWhileLooping(21, 0), 42);
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    EXPECT_TRUE(errors.empty());

    // A throwing handler: the sender still has its answer, then the error goes to the sink.
    EXPECT_EQ(sendWhileLooping(5, -1), 10);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Code: 2."), std::string::npos) << errors[0];
}

// In-process: a fixed answer comes from the bus's own thread while the owner's thread is busy;
// everything else still waits for the owner's loop.
TEST(DesktopWindowInProcess, FixedAnswerComesWhileTheOwnersThreadIsBusy) {
    testutil::TestDesktop td;
    int argc = 1;
    char name[] = "desktop_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    constexpr std::uint32_t kIdentify = kPlainMessage + 7;
    int handled = 0;
    desktop::DesktopWindow window("Busy", [&](desktop::Message& m) {
        ++handled;
        m.result = 5;
    });
    window.setFixedAnswer(kIdentify, 0x4B545058);
    window.setFixedAnswer(0, 1); // no message is numbered 0

    // This thread does not run its loop while the senders wait: it is busy.
    std::int64_t fixed = -1, plain = -1, zero = -1;
    bool fixedOk = false, plainOk = true, zeroOk = true;
    std::thread sender([&] {
        fixedOk = desktop::sendMessageTimeout(window.id(), kIdentify, 0, 0, 5s, &fixed);
        plainOk = desktop::sendMessageTimeout(window.id(), kPlainMessage, 0, 0, 300ms, &plain);
        zeroOk = desktop::sendMessageTimeout(window.id(), 0, 0, 0, 300ms, &zero);
    });
    sender.join();
    EXPECT_TRUE(fixedOk);
    EXPECT_EQ(fixed, 0x4B545058);
    EXPECT_FALSE(plainOk);
    EXPECT_FALSE(zeroOk);
    EXPECT_EQ(handled, 0);

    // A posted one is the owner's, as are the sends that waited, once its loop runs.
    ASSERT_TRUE(desktop::postMessage(window.id(), kIdentify, 0, 0));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (handled < 3 && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(handled, 3);
}

// In-process: a window whose process has no file descriptor left for a new connection waits for
// one to come free instead of trying again at once, and then serves that connection.
TEST(DesktopWindowInProcess, OutOfDescriptorsWaitsInsteadOfSpinningThenServes) {
    testutil::TestDesktop td;
    int argc = 1;
    char name[] = "desktop_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    desktop::DesktopWindow window("Starved", [](desktop::Message& m) { m.result = 77; });

    // No descriptor left: the window's accept fails with EMFILE while the connection of a
    // sender that has written its frame stays pending. The sender's socket is made first.
    const auto socketPath = desktop::windowSocketPath(desktop::desktopDirectory(), window.id());
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit starved = saved;
    starved.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &starved), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    desktop::Frame frame;
    frame.seq = 5;
    frame.window = window.id();
    frame.message = kPlainMessage;
    const std::string bytes = desktop::encodeFrame(frame);
    ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    int wakeUps = 0;
    const auto counting = QObject::connect(QAbstractEventDispatcher::instance(),
                                           &QAbstractEventDispatcher::awake, [&] { ++wakeUps; });
    // The endpoint is served by the bus's own thread: a thread that tried again at once would
    // spend the whole wait on the processor, one that waits spends next to nothing.
    timespec cpuBefore{}, cpuAfter{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
    QEventLoop loop;
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
    QObject::disconnect(counting);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(wakeUps, 100) << "the loop kept waking for a connection it could not accept";
    const double cpuMs =
        (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 30) << "the bus kept trying to accept a connection it could not accept";

    // With descriptors free again the pending connection is served.
    desktop::Answer answer;
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received.size() < desktop::kAnswerSize && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        pollfd p{client, POLLIN, 0};
        char buf[desktop::kAnswerSize];
        if (::poll(&p, 1, 10) == 1) {
            const ssize_t n = ::recv(client, buf, sizeof buf - received.size(), 0);
            if (n <= 0)
                break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(client);
    ASSERT_EQ(desktop::decodeAnswer(received, answer), desktop::DecodeStatus::Good);
    EXPECT_EQ(answer.seq, 5u);
    EXPECT_EQ(answer.result, 77);
}
