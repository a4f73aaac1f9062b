// Desktop bus benchmarks, each against a baseline measured in the same run:
//  1. a sent message answered by a window in another process, against a raw Unix socket
//     round trip of the same pattern (connect, write a frame, read the answer, close) to a
//     plain echo process;
//  2. the start-up check over N windows of another class (every one is asked for its
//     identifier), against the enumeration of the same windows alone.
// Usage: bench_desktop [WINDOWS]   (windows for the second figure, default 20)
#include "instance/PrevInst.h"
#include "platform/Desktop.h"
#include "platform/DesktopChannel.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// A child process publishing one window that answers every message with 1.
pid_t startWindow(desktop::WindowId* id) {
    int fds[2];
    if (::pipe(fds) != 0)
        std::exit(2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int argc = 1;
        char name[] = "bench_window";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        desktop::DesktopWindow window("BenchWindow", [](desktop::Message& m) { m.result = 1; });
        const desktop::WindowId wid = window.id();
        [[maybe_unused]] auto n = ::write(fds[1], &wid, sizeof wid);
        app.exec();
        ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], id, sizeof *id) != static_cast<ssize_t>(sizeof *id))
        std::exit(3);
    ::close(fds[0]);
    return pid;
}

// A child process answering every 40-byte frame on `path` with 20 bytes, one per connection.
pid_t startEcho(const std::string& path) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0)
        std::exit(4);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) {
            const int c = ::accept(s, nullptr, nullptr);
            char buf[64];
            std::size_t got = 0;
            while (got < 40) {
                const ssize_t n = ::read(c, buf + got, 40 - got);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            [[maybe_unused]] auto n = ::write(c, buf, 20);
            ::close(c);
        }
    }
    ::close(s);
    return pid;
}

void rawRoundTrip(const std::string& path) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    char frame[40] = {};
    char answer[20];
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(s, frame, sizeof frame) != 40 || ::read(s, answer, sizeof answer) <= 0)
        std::exit(5);
    ::close(s);
}

template <typename F> double microsPer(int rounds, F f) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

} // namespace

int main(int argc, char** argv) {
    const int windows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    char dir[] = "/tmp/corvane-bench-desktop-XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        return 1;
    ::setenv("XDG_RUNTIME_DIR", dir, 1);
    ::setenv("DISPLAY", ":bench", 1);
    ::unsetenv("WAYLAND_DISPLAY");

    std::vector<pid_t> children;
    desktop::WindowId target = 0;
    children.push_back(startWindow(&target));
    const std::string echoPath = std::string(dir) + "/echo.sock";
    children.push_back(startEcho(echoPath));

    constexpr int kRounds = 2000;
    microsPer(100, [&] { desktop::sendMessage(target, 0x400, 0, 0); }); // warm-up
    const double bus = microsPer(kRounds, [&] {
        if (desktop::sendMessage(target, 0x400, 0, 0) != 1)
            std::exit(6);
    });
    microsPer(100, [&] { rawRoundTrip(echoPath); });
    const double raw = microsPer(kRounds, [&] { rawRoundTrip(echoPath); });
    std::printf("send round trip: %.1f us; raw Unix socket round trip: %.1f us; ratio %.2f\n", bus,
                raw, bus / raw);

    for (int i = 1; i < windows; ++i) {
        desktop::WindowId id = 0;
        children.push_back(startWindow(&id));
    }
    constexpr int kSearches = 50;
    const double enumOnly = microsPer(kSearches, [] {
        int n = 0;
        desktop::enumWindows([&](desktop::WindowId) { return ++n > 0; });
    });
    const double search =
        microsPer(kSearches, [] { PrevInst::CheckPrevInst("TFrmPXMain", PrevInst::AppID); });
    std::printf("start-up check over %d windows: %.0f us; enumeration alone: %.0f us; ratio %.1f "
                "(%.0f us per window asked)\n",
                windows, search, enumOnly, search / enumOnly, (search - enumOnly) / windows);

    for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
