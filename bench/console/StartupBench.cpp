// Start-up benchmark: corvane from process start to its window shown with the alias list,
// and its peak memory, against a bare Qt Widgets program measured in the same run.
//
// usage: console_startup_bench CORVANE BARE [RUNS]
// CORVANE is console_startup_corvane: corvane's start-up, ending once its window is shown.
#include "bench/common/Goal.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

struct Sample {
    double seconds = 0;
    long peakRssKb = 0;
};

// Runs `program` with `env` added, waits, and returns its wall time and peak RSS.
Sample RunOnce(const std::string& program, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", program.c_str(), status);
        std::exit(1);
    }
    return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

Sample Median(std::vector<Sample> samples) {
    auto mid = samples.begin() + static_cast<long>(samples.size() / 2);
    std::nth_element(samples.begin(), mid, samples.end(),
                     [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
    Sample m = *mid;
    long peak = 0;
    for (const Sample& s : samples)
        peak = std::max(peak, s.peakRssKb);
    m.peakRssKb = peak;
    return m;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: console_startup_bench CORVANE BARE [RUNS]\n", stderr);
        return 2;
    }
    const std::string corvane = argv[1], bare = argv[2];
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;

    // Private XDG directories holding one demo alias, so that corvane lists it through the
    // embedded engine and nothing of the user's is read or written.
    const std::filesystem::path home = std::filesystem::temp_directory_path() /
                                       ("corvane-startup-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "data" / "corvane" / "demo");
    std::filesystem::create_directories(home / "config");
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    ffserver::ServerConfig config;
    config.aliases = {{"Demo", home / "data" / "corvane" / "demo"}};
    ffserver::saveServerConfig(config, home / "config" / "corvane" / "ffserver.conf",
                               ffserver::builtInStorageProviders());

    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen",
                                          "XDG_DATA_HOME=" + (home / "data").string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string(),
                                          "XDG_RUNTIME_DIR=" + (home / "runtime").string()};

    std::vector<Sample> corvaneSamples, bareSamples;
    RunOnce(corvane, env); // warm the file cache for both
    RunOnce(bare, env);
    for (int i = 0; i < runs; ++i) {
        corvaneSamples.push_back(RunOnce(corvane, env));
        bareSamples.push_back(RunOnce(bare, env));
    }
    std::filesystem::remove_all(home);

    const Sample c = Median(corvaneSamples), b = Median(bareSamples);
    std::printf("start-up to window with alias list (median of %d)\n", runs);
    std::printf("  corvane  %7.1f ms   peak RSS %7.1f MB\n", c.seconds * 1000,
                c.peakRssKb / 1024.0);
    std::printf("  bare Qt  %7.1f ms   peak RSS %7.1f MB\n", b.seconds * 1000,
                b.peakRssKb / 1024.0);
    const double timeRatio = c.seconds / b.seconds;
    const double memoryRatio = double(c.peakRssKb) / double(b.peakRssKb);
    std::printf("  time ratio   %.2fx %s\n", timeRatio, bench::GoalAtMost(timeRatio, 2.0).c_str());
    std::printf("  memory ratio %.2fx %s\n", memoryRatio,
                bench::GoalAtMost(memoryRatio, 1.6).c_str());
    return 0;
}
