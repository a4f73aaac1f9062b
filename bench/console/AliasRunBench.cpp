// Alias-run benchmark: "Rebuild alias" over TCP to a real ffserver on loopback, driven through
// the main window's own code. Compares the run's wall time with the sum of the server's own
// task times, and reports the CPU time this process spends meanwhile.
//
// usage: console_alias_run_bench FFSERVER [ROWS]
#include "bench/common/Goal.h"
#include "console/PXMain.h"
#include "ff/ff.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "ffserver/sqlite/DemoAlias.h"
#include "framework/Framework.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a server on a generated demo alias, points the client at its port, then clicks the
// window's rebuild button twice, first without pack and then with it. The port comes from the
// server's first output line, so StartServer has to return before the client is configured. After
// each click, main adds up the times the server reports for the new tasks and divides the wall
// time by that sum. Errors reach main through a static flag on the presenter, which it checks
// after each click.
extern char** environ;

namespace {

class StderrPresenter final : public framework::ErrorPresenter {
public:
    void Present(const QString&, const QString& text) override {
        std::fprintf(stderr, "error: %s\n", text.toUtf8().constData());
        failed = true;
    }
    // Static because the application takes ownership of the presenter. It is never reset, so one
    // error fails the whole benchmark.
    static inline bool failed = false;
};

// `ffserver serve` on 127.0.0.1, any free port; returns its pid and port.
pid_t StartServer(const std::string& ffserver, const std::filesystem::path& config,
                  std::uint16_t& port) {
    int out[2];
    if (::pipe(out) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {ffserver,         "serve",    "--config",
                                     config.string(),  "--port",   "0",
                                     "--no-discovery", "--listen", "127.0.0.1"};
    // These pointers refer into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, ffserver.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", ffserver.c_str());
        std::exit(1);
    }
    // The parent's write end has to be closed before the read loop; otherwise a server that exits
    // without printing would leave read waiting forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(out[0]);
    const auto colon = line.find(':', line.find("tcp="));
    if (line.rfind("listening tcp=", 0) != 0 || colon == std::string::npos) {
        std::fprintf(stderr, "ffserver did not start: %s\n", line.c_str());
        std::exit(1);
    }
    port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
    return pid;
}

// User plus system time of all threads of this process; the server is a separate process and is
// not counted.
double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The sum of the server's own times of the tasks with ids from `first` on, and how many.
double ServerTaskSeconds(std::int32_t first, std::int32_t& next) {
    double total = 0;
    // Walks consecutive ids until a query returns nonzero and leaves next at that id. With first =
    // 1 and tasks 1 to 8, next ends at 9, and main prints 9 - 1 = 8 tasks.
    for (next = first;; ++next) {
        bool finished = false;
        ff::TffRebuildStatus status{};
        if (ff::DefaultSession().GetTaskStatus(next, finished, status) != 0)
            break;
        total += status.elapsedMs / 1000.0;
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: console_alias_run_bench FFSERVER [ROWS]\n", stderr);
        return 2;
    }
    const std::string ffserverProgram = argv[1];
    const long long rows = argc > 2 ? std::atoll(argv[2]) : 200000;
    // Must be set before the application object exists, because Qt chooses its platform plugin
    // then.
    qputenv("QT_QPA_PLATFORM", "offscreen");

    const std::filesystem::path home = std::filesystem::temp_directory_path() /
                                       ("corvane-alias-bench-" + std::to_string(::getpid()));
    ffserver::DemoOptions demo;
    demo.rows = rows;
    ffserver::writeDemoAlias(home / "demo", demo);
    ffserver::ServerConfig config;
    config.aliases = {{"Demo", home / "demo"}};
    ffserver::saveServerConfig(config, home / "ffserver.conf", ffserver::builtInStorageProviders());
    std::uint16_t port = 0;
    const pid_t server = StartServer(ffserverProgram, home / "ffserver.conf", port);

    int status = 0;
    {
        framework::TApplication app(argc, argv);
        app.SetTitle(QStringLiteral("Corvane"));
        app.SetErrorPresenter(std::make_unique<StderrPresenter>());
        ff::ClientConfig client;
        client.transport = ff::TransportKind::Tcp;
        client.server = "127.0.0.1:" + std::to_string(port);
        ff::ConfigureClient(client);

        TFrmPXMain window;
        window.ComboBoxAlias->SetItemIndex(window.ComboBoxAlias->findText("Demo"));
        window.ComboBoxAliasClick(window.ComboBoxAlias);

        std::printf("alias run of a demo alias (%lld rows in its largest table) over TCP\n", rows);
        // Carried over between passes, so the second sum starts after the first pass's tasks.
        std::int32_t nextTask = 1;
        for (const bool pack : {false, true}) {
            window.CheckBoxPack->SetChecked(pack);
            const double cpu0 = CpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            // click() returns only once the connected handlers have, so the timer spans the
            // handler's whole run.
            window.BitBtnReIndexAlias->click();
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Taken before the status queries below, which would otherwise add to the figure.
            const double cpu = CpuSeconds() - cpu0;
            const std::int32_t first = nextTask;
            const double tasks = ServerTaskSeconds(first, nextTask);
            // A zero sum also stops here, before it becomes a divisor.
            if (StderrPresenter::failed || tasks <= 0) {
                status = 1;
                break;
            }
            // 2.08 s of wall time over 2.00 s of tasks gives 1.04, which meets the goal; 2.20 s
            // gives 1.10, which does not. A missed goal leaves the exit status unchanged.
            const double ratio = wall / tasks;
            std::printf("  %-12s %d tasks: wall %.2f s, server task time %.2f s, ratio %.3fx "
                        "%s; corvane CPU %.3f s (%.1f%% of wall)\n",
                        pack ? "with pack" : "without pack", nextTask - first, wall, tasks, ratio,
                        bench::GoalAtMost(ratio, 1.05).c_str(), cpu, 100.0 * cpu / wall);
        }
        // Closes the connection while the server is still running; it is stopped only after this
        // block.
        ff::AutomaticClient().Close();
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // The server has been waited for by now, so it no longer uses these files.
    std::filesystem::remove_all(home);
    return status;
}
