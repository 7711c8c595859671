// The disk walk against `du -sb` on the same 200,000-file tree (warm cache),
// how fast a cancel takes effect, and the system monitor's own CPU use while
// sampling every 2 s with 500 extra processes running.
#include "tools/disk_scan.h"
#include "tools/system_monitor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Times the in-process walk and an external du on one cached file tree, then a scan's cancel and
// the monitor's sampling loop. The two walks share tree(), whose static root is prepared on first
// use, and each covers it once untimed before its loop. The cancel benchmark starts a Scanner on
// that same tree and times only cancel() and wait(). The monitor benchmark reads this process's
// own CPU time, so the sleepers it spawns load the system without being counted themselves.
extern char **environ;

namespace fs = std::filesystem;

namespace {

// 200 folders of 1,000 small files, built once and kept between runs.
const std::string &tree()
{
    static const std::string root = [] {
        const fs::path base = fs::temp_directory_path() / "kortavo-bench-tree-200k";
        // The marker is written last, so a tree left half built by an interrupted run lacks it and
        // is removed and built again.
        if (!fs::exists(base / "done")) {
            fs::remove_all(base);
            for (int d = 0; d < 200; ++d) {
                const fs::path dir = base / ("pasta" + std::to_string(d));
                fs::create_directories(dir);
                // Sizes cycle from 0 to 96 bytes: arquivo96.txt holds 96, arquivo97.txt is empty
                // again.
                for (int f = 0; f < 1000; ++f)
                    std::ofstream(dir / ("arquivo" + std::to_string(f) + ".txt")) << std::string(f % 97, 'x');
            }
            std::ofstream(base / "done") << "ok";
        }
        return base.string();
    }();
    return root;
}

// Takes argv by value so that data() yields writable pointers that stay valid through the spawn.
// Returns the raw wait status, not the exit code, or -1 if the program could not be started.
int run_wait(std::vector<std::string> argv)
{
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Arg: helper threads reading ahead (-1: as the app picks, one per spare core).
void BM_ScanKortavo(benchmark::State &state)
{
    const std::string &root = tree();
    std::atomic<bool> never{false};
    disk_analyzer::ScanResult r;
    const int helpers = int(state.range(0));
    disk_analyzer::_scan_sync(root, 50, 30, never, {}, r, helpers); // warm the cache
    for (auto _ : state) {
        disk_analyzer::_scan_sync(root, 50, 30, never, {}, r, helpers);
        benchmark::DoNotOptimize(r.total_size);
    }
    state.counters["files"] = double(r.total_files_count);
}
// Real time, because work done on helper threads would not show in the main thread's CPU time.
BENCHMARK(BM_ScanKortavo)->Arg(-1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ScanDuSb(benchmark::State &state)
{
    const std::string &root = tree();
    run_wait({"du", "-sb", root});
    for (auto _ : state)
        run_wait({"du", "-sb", root});
}
// du's work happens in a child process, so only wall time captures it.
BENCHMARK(BM_ScanDuSb)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// From cancel() to the worker thread's end, while it walks the big tree.
void BM_CancelLatency(benchmark::State &state)
{
    const std::string &root = tree();
    for (auto _ : state) {
        state.PauseTiming();
        Scanner scanner;
        std::atomic<bool> started{false};
        scanner.scan(root, 50, 30, [&](std::uint64_t, std::uint64_t, const QString &) { started = true; });
        // The first progress report proves the walk is under way; the extra 20 ms lets it get
        // deeper before the timed cancel.
        while (!started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
        scanner.cancel();
        scanner.wait();
    }
}
BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // User and system time together: 1 s + 0 s and 500,000 + 250,000 µs give 1.75.
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The sampling loop as the screen runs it, for a minute, with 500 sleepers.
void BM_MonitorCpuOverAMinute(benchmark::State &state)
{
    std::vector<pid_t> load;
    for (int i = 0; i < 500; ++i) {
        pid_t pid = -1;
        // Two minutes outlasts the measured minute, so the load does not thin out while sampling
        // runs.
        char sleep[] = "sleep", secs[] = "120";
        char *args[] = {sleep, secs, nullptr};
        if (posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ) == 0)
            load.push_back(pid);
    }
    double share = 0;
    int samples = 0;
    for (auto _ : state) {
        SystemMonitor monitor(2.0, 60);
        std::atomic<int> n{0};
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        monitor.start([&](const system_monitor::Snapshot &) { ++n; });
        std::this_thread::sleep_for(std::chrono::seconds(60));
        monitor.stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Percent of one core: 0.3 s of CPU over 60 s of wall time gives 0.5.
        share = (cpu_seconds() - cpu0) / wall * 100.0;
        samples = n;
        state.SetIterationTime(wall);
    }
    // Ends the sleepers early; waitpid then reaps each so no zombies remain.
    for (pid_t p : load) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    state.counters["cpu_pct_of_one_core"] = share;
    state.counters["samples"] = samples;
    state.counters["processes"] = double(load.size());
}
BENCHMARK(BM_MonitorCpuOverAMinute)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
