// Client benchmarks, each against a baseline measured in the same run:
//  1. a task-status round trip over TCP through the client, against a raw socket ping-pong
//     of the same sizes;
//  2. 32 clients polling a running task back-to-back: the server's CPU and the p99 answer
//     time, against one poller on the same task; and, over at least 5 s of back-to-back
//     rebuilds, what answering 32 pause-free pollers costs the server's threads outside its
//     task workers, against one such poller;
//  3. a full-table rebuild driven through the client with pause-free polling, against the
//     same rebuild polled only every 250 ms (the task's own elapsed time, as the server
//     measures it), once on a quiet machine and once with the other core kept busy.
// Usage: bench_client [ROWS]   (rows of the demo table, default 200000)
#include "bench/common/Goal.h"
#include "ff/ServerDiscovery.h"
#include "ff/ff.h"
#include "ffserver/engine/TaskRegistry.h"
#include "ffserver/net/Server.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "wire/Messages.h"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/tcp.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

// A real ffserver process on an ephemeral port.
// User + system CPU seconds from a /proc stat file of a process or thread; nothing when the
// file cannot be read (the thread has ended).
std::optional<double> cpuSecondsOf(const fs::path& statFile) {
    std::ifstream in(statFile);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.empty())
        return std::nullopt;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoull(f);
        if (i == 15)
            stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct ServerProcess {
    pid_t pid = -1;
    std::uint16_t port = 0;
    ServerProcess(const fs::path& config, const fs::path& log) {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string args[] = {FFSERVER_PROGRAM, "serve", "--config",      config.string(),
                              "--port",         "0",     "--no-discovery"};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                        args[4].data(), args[5].data(), args[6].data(), nullptr};
        if (posix_spawn(&pid, FFSERVER_PROGRAM, &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start ffserver");
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(out[0]);
        const auto colon = line.rfind(':', line.find(" udp="));
        unsigned p = 0;
        if (colon == std::string::npos || std::sscanf(line.c_str() + colon + 1, "%u", &p) != 1)
            throw std::runtime_error("ffserver did not start: " + line);
        port = static_cast<std::uint16_t>(p);
    }
    ~ServerProcess() {
        ::kill(pid, SIGTERM);
        int status;
        ::waitpid(pid, &status, 0);
    }
    // CPU seconds (user + system) the process has used.
    double cpuSeconds() const {
        return cpuSecondsOf("/proc/" + std::to_string(pid) + "/stat").value_or(0.0);
    }
    // CPU seconds per live thread that is not a task worker (nor a sorter thread a task
    // started, which inherits the worker's name): the threads that answer clients.
    std::map<long, double> cpuSecondsOutsideTasks() const {
        std::map<long, double> out;
        const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(tasks, error)) {
            std::ifstream commFile(entry.path() / "comm");
            std::string comm;
            std::getline(commFile, comm);
            if (comm == ffserver::kTaskThreadName)
                continue;
            if (const auto seconds = cpuSecondsOf(entry.path() / "stat"))
                out[std::stol(entry.path().filename().string())] = *seconds;
            // else it ended while we looked
        }
        return out;
    }
};

// Keeps one core busy with a spinning thread for as long as it lives, as another program on
// a shared machine would.
class BusyCore {
public:
    BusyCore()
        : thread_([this] {
              volatile unsigned long spin = 0;
              while (!stop_.load(std::memory_order_relaxed))
                  spin = spin + 1;
          }) {}
    ~BusyCore() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

ff::ClientConfig tcp(std::uint16_t port, std::int32_t statusWaitMs = 50) {
    ff::ClientConfig c;
    c.transport = ff::TransportKind::Tcp;
    c.server = "127.0.0.1:" + std::to_string(port);
    c.statusWaitMs = statusWaitMs;
    return c;
}

// Baseline 1: a raw blocking socket ping-pong with the status request's and answer's sizes,
// the echoing end in a process of its own as the server is.
double rawPingPongMicros(int rounds) {
    const std::size_t requestBytes = wire::frameOf(wire::TaskStatus{1, 0}).size();
    const std::size_t answerBytes = wire::frameOf(wire::TaskStatusAnswer{}).size();
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const pid_t child = ::fork();
    if (child == 0) {
        // Only plain system calls in the child.
        const int fd = ::accept(acceptor.native_handle(), nullptr, nullptr);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::uint8_t in[256], out[256] = {};
        for (;;) {
            std::size_t got = 0;
            while (got < requestBytes) {
                const ssize_t n = ::recv(fd, in + got, requestBytes - got, 0);
                if (n <= 0)
                    ::_exit(0);
                got += static_cast<std::size_t>(n);
            }
            if (::send(fd, out, answerBytes, MSG_NOSIGNAL) <= 0)
                ::_exit(0);
        }
    }
    asio::ip::tcp::socket s(io);
    s.connect(acceptor.local_endpoint());
    s.set_option(asio::ip::tcp::no_delay(true));
    std::vector<std::uint8_t> out(requestBytes), in(answerBytes);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        asio::write(s, asio::buffer(out));
        asio::read(s, asio::buffer(in));
        times.push_back(micros(Clock::now() - t0));
    }
    s.close();
    int status = 0;
    ::waitpid(child, &status, 0);
    return median(times);
}

std::int32_t finishedTask(ff::TffDatabase& db) {
    std::int32_t task = -1;
    ff::Check(db.ReIndexTable("Invoices", 1, task));
    bool finished = false;
    ff::TffRebuildStatus status{};
    do
        ff::Check(ff::DefaultSession().GetTaskStatus(task, finished, status));
    while (!finished);
    return task;
}

void roundTrip(std::uint16_t port) {
    const int rounds = 20000;
    ff::ConfigureClient(tcp(port));
    ff::TffDatabase db;
    db.SetDatabaseName("bench");
    db.SetAliasName("Demo");
    db.Open();
    const std::int32_t task = finishedTask(db);
    bool finished = false;
    ff::TffRebuildStatus status{};
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        ff::Check(ff::DefaultSession().GetTaskStatus(task, finished, status));
        times.push_back(micros(Clock::now() - t0));
    }
    db.Close();
    ff::AutomaticClient().Close();
    const double ours = median(times);
    const double raw = rawPingPongMicros(rounds);
    std::printf("status round trip over TCP: %.1f us median (p99 %.1f us); raw socket "
                "ping-pong %.1f us; ratio %.2fx %s\n",
                ours, percentile(times, 0.99), raw, ours / raw,
                bench::GoalAtMost(ours / raw, 1.5).c_str());
}

struct PollResult {
    std::vector<double> times;
    double serverCpu = 0;
    double wall = 0;
};

// `pollers` clients poll one running rebuild back-to-back until it finishes.
PollResult pollTogether(ServerProcess& server, int pollers, std::int32_t statusWaitMs = 50) {
    ff::ConfigureClient(tcp(server.port, statusWaitMs));
    ff::TffDatabase db;
    db.SetDatabaseName("bench");
    db.SetAliasName("Demo");
    db.Open();
    std::int32_t task = -1;
    ff::Check(db.ReIndexTable("Orders", 1, task));
    const double cpu0 = server.cpuSeconds();
    const auto t0 = Clock::now();
    std::vector<std::vector<double>> times(static_cast<std::size_t>(pollers));
    const auto poll = [&](ff::TffSession& session, std::vector<double>& mine) {
        bool finished = false;
        ff::TffRebuildStatus status{};
        do {
            const auto s = Clock::now();
            ff::Check(session.GetTaskStatus(task, finished, status));
            mine.push_back(micros(Clock::now() - s));
        } while (!finished);
    };
    // The client that started the task is poller 0: one address may hold 32 connections.
    std::vector<std::thread> threads;
    for (int i = 1; i < pollers; ++i)
        threads.emplace_back([&, i] {
            const std::string name = "poller" + std::to_string(i);
            ff::TffClient client(name);
            ff::TffSession session(name, name);
            poll(session, times[static_cast<std::size_t>(i)]);
        });
    poll(ff::DefaultSession(), times[0]);
    for (auto& t : threads)
        t.join();
    PollResult r;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.serverCpu = server.cpuSeconds() - cpu0;
    for (auto& v : times)
        r.times.insert(r.times.end(), v.begin(), v.end());
    db.Close();
    ff::AutomaticClient().Close();
    return r;
}

void manyPollers(ServerProcess& server) {
    const PollResult one = pollTogether(server, 1);
    const PollResult many = pollTogether(server, 32);
    const PollResult hot = pollTogether(server, 32, 0);
    std::printf("32 pollers on one running rebuild: server CPU %.2f cores (%.2f s in %.2f s), "
                "p99 answer %.1f ms, %zu queries; baseline 1 poller: CPU %.2f cores, p99 %.1f ms, "
                "%zu queries; 32 pollers without the server's 50 ms hold-back: CPU %.2f cores, "
                "p99 %.1f ms, %zu queries\n",
                many.serverCpu / many.wall, many.serverCpu, many.wall,
                percentile(many.times, 0.99) / 1000, many.times.size(), one.serverCpu / one.wall,
                percentile(one.times, 0.99) / 1000, one.times.size(), hot.serverCpu / hot.wall,
                percentile(hot.times, 0.99) / 1000, hot.times.size());
}

// For at least `window`, rebuilds the indexes of Orders one after another while `pollers`
// clients poll the running task without pause: the client that starts the tasks and
// `pollers` - 1 others (one address may hold 32 connections). Gives the cores the server's
// threads outside its task workers used in that time, and the number of queries answered.
std::pair<double, long> pollerCost(ServerProcess& server, int pollers,
                                   std::chrono::seconds window) {
    ff::ConfigureClient(tcp(server.port));
    ff::TffDatabase db;
    db.SetDatabaseName("bench");
    db.SetAliasName("Demo");
    db.Open();
    std::atomic<std::int32_t> current{-1};
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::atomic<long> queries{0};
    std::vector<std::thread> threads;
    for (int i = 1; i < pollers; ++i)
        threads.emplace_back([&, i] {
            const std::string name = "cost" + std::to_string(i);
            ff::TffClient client(name);
            ff::TffSession session(name, name);
            {
                // Connects and logs on before the window; the answer (no such task) is moot.
                bool finished = false;
                ff::TffRebuildStatus status{};
                (void)session.GetTaskStatus(0, finished, status);
            }
            ++connected;
            std::int32_t done = -1;
            while (!stop) {
                const std::int32_t task = current;
                if (task < 0 || task == done) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                bool finished = false;
                ff::TffRebuildStatus status{};
                ff::Check(session.GetTaskStatus(task, finished, status));
                ++queries;
                if (finished)
                    done = task;
            }
        });
    while (connected < pollers - 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto before = server.cpuSecondsOutsideTasks();
    const auto t0 = Clock::now();
    for (std::int32_t index = 1; Clock::now() - t0 < window; index = index % 3 + 1) {
        std::int32_t task = -1;
        ff::Check(db.ReIndexTable("Orders", index, task));
        current = task;
        bool finished = false;
        ff::TffRebuildStatus status{};
        do {
            ff::Check(ff::DefaultSession().GetTaskStatus(task, finished, status));
            ++queries;
        } while (!finished);
    }
    const auto after = server.cpuSecondsOutsideTasks();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto& t : threads)
        t.join();
    db.Close();
    ff::AutomaticClient().Close();
    double used = 0;
    for (const auto& [thread, seconds] : after) {
        const auto was = before.find(thread);
        used += seconds - (was == before.end() ? 0.0 : was->second);
    }
    return {used / wall, queries.load()};
}

void pollerCostOverTime(ServerProcess& server) {
    const auto one = pollerCost(server, 1, std::chrono::seconds(5));
    const auto many = pollerCost(server, 32, std::chrono::seconds(5));
    std::printf("32 pause-free pollers over 5 s of rebuilds: the server's threads outside its "
                "tasks used %.3f cores (%ld queries) %s; 1 such poller: %.3f cores (%ld "
                "queries)\n",
                many.first, many.second, bench::GoalAtMost(many.first, 0.10, " cores").c_str(),
                one.first, one.second);
}

// Rebuilds every index of Orders, polling each task as told; the tasks' own time summed.
double fullTableRebuild(std::uint16_t port, std::int32_t statusWaitMs, bool pauseFree,
                        long* queries) {
    ff::ConfigureClient(tcp(port, statusWaitMs));
    ff::TffDatabase db;
    db.SetDatabaseName("bench");
    db.SetAliasName("Demo");
    db.Open();
    ff::TffTable table;
    table.SetDatabaseName("bench");
    table.SetTableName("Orders");
    std::vector<std::string> indexes;
    table.GetIndexNames(indexes);
    double taskMs = 0;
    *queries = 0;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        std::int32_t task = -1;
        ff::Check(db.ReIndexTable("Orders", static_cast<std::int32_t>(i), task));
        bool finished = false;
        ff::TffRebuildStatus status{};
        do {
            if (!pauseFree)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            ff::Check(ff::DefaultSession().GetTaskStatus(task, finished, status));
            ++*queries;
        } while (!finished);
        taskMs += status.elapsedMs;
    }
    db.Close();
    ff::AutomaticClient().Close();
    return taskMs;
}

void rebuildWithPolling(std::uint16_t port, const char* machine) {
    long queries = 0;
    fullTableRebuild(port, 50, true, &queries); // warms the file cache for both
    double idle = 0, busy = 0, hot = 0;
    long qIdle = 0, qBusy = 0, qHot = 0;
    // Alternated, so that drift on a shared machine falls on both sides alike.
    for (int round = 0; round < 3; ++round) {
        idle += fullTableRebuild(port, 0, false, &queries);
        qIdle += queries;
        busy += fullTableRebuild(port, 50, true, &queries);
        qBusy += queries;
        hot += fullTableRebuild(port, 0, true, &queries);
        qHot += queries;
    }
    std::printf("full-table rebuild (Orders, every index, 3 rounds, %s): %.0f ms of task time with "
                "pause-free polling (%ld queries) vs %.0f ms polled every 250 ms (%ld queries): "
                "ratio %.3fx %s; pause-free without the server's 50 ms hold-back: "
                "%.0f ms, %ld queries, %.3fx\n",
                machine, busy, qBusy, idle, qIdle, busy / idle,
                bench::GoalAtMost(busy / idle, 1.03).c_str(), hot, qHot, hot / idle);
}

} // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 200000;
    char pattern[] = "/tmp/bench-client-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path dir = pattern;
    int status = 0;
    try {
        ffserver::DemoOptions demo;
        demo.tables = 2;
        demo.rows = rows;
        ffserver::writeDemoAlias(dir / "demo", demo);
        std::ofstream(dir / "ffserver.conf") << "server-name = Bench\nalias Demo = demo\n";
        ServerProcess server(dir / "ffserver.conf", dir / "ffserver.log");
        std::printf("demo table Orders: %ld rows\n", rows);
        roundTrip(server.port);
        manyPollers(server);
        pollerCostOverTime(server);
        rebuildWithPolling(server.port, "quiet");
        {
            BusyCore other;
            rebuildWithPolling(server.port, "the other core busy");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_client: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
