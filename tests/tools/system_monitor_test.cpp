/*
 * Checks the system monitor at two levels: its pure functions against hand-made data, and its
 * sampling and killing against the live machine. The pure tests build a Snapshot or a process list
 * and compare the whole result. The live ones spawn real children, spin a thread or write to disk,
 * then look for the effect in the figures. Child owns each spawned process, and wait_for_process()
 * supplies the start time that kill_process() pairs with an id. Monitor callbacks are treated as
 * running on another thread, so what they share with a test is atomic or behind a mutex.
 */
#include "tools/system_monitor.h"

#include "platform/system_stats.h"
#include "support/test_env.h"
#include "tools/error.h"

#include <QStringList>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;
using namespace system_monitor;

namespace {

ProcessGroup group(const char *name, double cpu_norm, std::uint64_t ram)
{
    ProcessGroup g;
    g.name = QString::fromUtf8(name);
    g.cpu_norm = cpu_norm;
    // Mimics a 4-core machine, where cpu is four times cpu_norm: 87.6 normalised becomes 350.4. A
    // message that printed the wrong one of the two would therefore show.
    g.cpu = cpu_norm * 4;
    g.ram = ram;
    g.count = 1;
    g.pids = {1234};
    return g;
}

// A child process of the test; reaped on destruction.
struct Child {
    pid_t pid = -1;
    // Filled by exited() when it reaps the child, so the WIFSIGNALED checks mean something only
    // after exited() has returned true.
    int status = 0;
    // posix_spawn() does no PATH search, so argv[0] must be a path such as /bin/sleep. The
    // pointers in args borrow from argv, which outlives the call.
    explicit Child(const std::vector<std::string> &argv)
    {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    }
    // True when it has exited (reaps it).
    bool exited()
    {
        // WNOHANG makes waitpid() return 0 while the child still runs, so this can be polled.
        // Setting pid to -1 after the reap keeps the destructor from signalling an id the system
        // may have given away, and makes later calls return true at once.
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
            pid = -1;
        return pid < 0;
    }
    ~Child()
    {
        // The guard matters: kill() with pid -1 would signal every process the test is allowed to
        // signal. SIGKILL cannot be ignored, so the blocking waitpid() ends even for a child that
        // traps SIGTERM.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Waits for the name as well as the id, since a new child can still look like its parent until its
// exec is done. If the wait runs out, the last reading is returned even when its name differs.
std::optional<platform::stats::ProcessInfo> wait_for_process(pid_t pid, const std::string &name)
{
    std::optional<platform::stats::ProcessInfo> p;
    test_env::wait_until([&] {
        p = platform::stats::read_process(pid);
        return p && p->name == name;
    });
    return p;
}

} // namespace

TEST(SystemMonitorFormat, BytesAndSpeeds)
{
    // Units step by 1024 and keep one decimal: 1023 stays in bytes, while 1536 / 1024 gives 1.5
    // KB.
    const std::pair<double, const char *> cases[] = {
        {0, "0.0 B"},
        {512, "512.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {1099511627776.0, "1.0 TB"},
        {1125899906842624.0, "1.0 PB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(fmt_bytes(bytes), text) << bytes;
    EXPECT_EQ(fmt_speed(2048), "2.0 KB/s");
}

TEST(SystemMonitorDiagnose, ChecksInOrderOverCraftedSnapshots)
{
    // Each craft function changes a fresh default Snapshot, and alerts is the complete expected
    // list in order, so an extra or misplaced alert fails too.
    struct Case {
        const char *what;
        std::function<void(Snapshot &)> craft;
        std::vector<std::pair<QString, QString>> alerts;
    };
    const std::vector<Case> cases = {
        {"calm", [](Snapshot &) {}, {{"🟢", "Tudo normal por aqui — sem gargalos óbvios no momento."}}},
        {"ram exactly 90 with a top group",
         [](Snapshot &s) {
             // 90 itself already counts as critical. Only the first group is named, and 3221225472
             // / 1024³ gives the 3.0 GB in the text.
             s.ram_percent = 90;
             s.top_ram = {group("chrome", 3, 3221225472ull), group("code", 1, 1024)};
         },
         {{"🔴", "RAM crítica (90%) — principal causa de travamento. Maior consumidor: chrome (3.0 GB)."}}},
        {"ram critical without groups", [](Snapshot &s) { s.ram_percent = 97.2; },
         {{"🔴", "RAM crítica (97%) — principal causa de travamento."}}},
        {"ram 89.6 is high, shown as 90", [](Snapshot &s) { s.ram_percent = 89.6; },
         {{"🟡", "RAM alta (90%) — feche programas que não usa."}}},
        {"ram high and page file", [](Snapshot &s) {
             // Memory and paging are judged separately: both alerts appear, memory first.
             s.ram_percent = 85;
             s.swap_percent = 70;
         },
         {{"🟡", "RAM alta (85%) — feche programas que não usa."},
          {"🔴", "Arquivo de paginação em 70% — o PC está usando o disco como RAM (isso trava muito). Sinal de RAM insuficiente."}}},
        {"cpu pegged", [](Snapshot &s) {
             // The message takes the normalised share, 87.6 shown as 88%, not the raw cpu of
             // 350.4.
             s.cpu_total = 99.4;
             s.top_cpu = {group("ffmpeg", 87.6, 1)};
         },
         {{"🔴", "CPU no talo (99%). Maior consumidor: ffmpeg (88%)."}}},
        {"cpu high", [](Snapshot &s) { s.cpu_total = 80; }, {{"🟡", "CPU alta (80%)."}}},
        {"disks in order", [](Snapshot &s) {
             // 96 is red, 88 is yellow and 87.9 gives nothing: the comparison uses the unrounded
             // value, though 87.9 would print as 88.
             s.disks = {{"/", 96, 1, 2}, {"/home", 88, 1, 2}, {"/media/usb", 87.9, 1, 2}};
         },
         {{"🔴", "Disco / quase cheio (96%) — o sistema precisa de espaço livre pra não travar."},
          {"🟡", "Disco /home com 88% de uso."}}},
        {"io over 80 MiB/s", [](Snapshot &s) {
             // Reads and writes are added: 50 + 31 = 81 MiB/s passes the limit of 80, which
             // neither reaches alone. The limit is exclusive, as the next case shows.
             s.disk_read_s = 50 * 1048576.0;
             s.disk_write_s = 31 * 1048576.0;
         },
         {{"🟡", "Disco com I/O intenso — se for HD (não SSD), isso causa travadas."}}},
        {"io exactly 80 MiB/s is fine", [](Snapshot &s) { s.disk_read_s = 80 * 1048576.0; },
         {{"🟢", "Tudo normal por aqui — sem gargalos óbvios no momento."}}},
    };
    for (const Case &c : cases) {
        Snapshot s;
        c.craft(s);
        const auto alerts = diagnose(s);
        std::vector<std::pair<QString, QString>> got;
        for (const Alert &a : alerts)
            got.push_back({a.icon, a.message});
        EXPECT_EQ(got, c.alerts) << c.what;
    }
}

TEST(SystemMonitorGroups, SameNameFormsOneGroupAndIdleEntriesAreSkipped)
{
    std::vector<platform::stats::ProcessInfo> procs;
    // Two ways of being idle: one entry has id 0, the other has an ordinary id and is known by its
    // name.
    procs.push_back({0, "swapper", 0, 0, 0});
    procs.push_back({1, "Idle", 0, 0, 0});
    for (int i = 0; i < 20; ++i)
        procs.push_back({100 + i, "worker", 0, std::uint64_t(i), 1000});
    procs.push_back({200, "", 0, 0, 5});
    procs.push_back({201, "Worker", 0, 0, 7});
    // Even ids get 5.0 and odd ids 3.0. The workers hold ids 100 to 119, so their sum is 10 × 5 +
    // 10 × 3 = 80, and over 4 cores the normalised value is 20.
    const auto groups = group_processes(procs, [](const platform::stats::ProcessInfo &p) { return p.pid % 2 ? 3.0 : 5.0; }, 4);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].name, "worker");
    EXPECT_EQ(groups[0].count, 20);
    EXPECT_EQ(groups[0].pids.size(), 20u);
    EXPECT_EQ(groups[0].pids.front(), 100);
    // start_times runs parallel to pids: the entry at index 19 belongs to id 119. kill_process()
    // relies on this pairing.
    EXPECT_EQ(groups[0].start_times[19], 19u);
    EXPECT_DOUBLE_EQ(groups[0].cpu, 80.0);
    EXPECT_DOUBLE_EQ(groups[0].cpu_norm, 20.0);
    EXPECT_EQ(groups[0].ram, 20000u);
    // A process with an empty name is kept and shown as "?" rather than dropped.
    EXPECT_EQ(groups[1].name, "?");
    EXPECT_EQ(groups[2].name, "Worker"); // names compare exactly
}

TEST(SystemMonitorProcesses, LongNamesAreCompletedFromTheCommandLine)
{
    // The name has 32 characters, but Linux keeps only the first 15 in a process's short name, so
    // the full one has to come from elsewhere.
    const fs::path exe = test_env::home() / "kortavo_sleeper_with_a_long_name";
    fs::copy_file("/bin/sleep", exe);
    Child child({exe.string(), "30"});
    const auto p = wait_for_process(child.pid, "kortavo_sleeper_with_a_long_name");
    ASSERT_TRUE(p.has_value());
    EXPECT_GT(p->start_time, 0u);
    const auto all = platform::stats::list_processes();
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.pid < b.pid; }));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto &q) {
        return q.pid == child.pid && q.name == "kortavo_sleeper_with_a_long_name";
    }));
}

TEST(SystemMonitorKill, EndsTheListedProcessesAndEscalatesToKill)
{
    // One that ends on SIGTERM, one that ignores it.
    const fs::path ready = test_env::home() / "ready";
    Child polite({"/bin/sleep", "60"});
    // The ready file is touched after the trap is set, so its existence proves that SIGTERM is
    // already ignored. Without that wait, an early SIGTERM could end the shell and the escalation
    // would go untested.
    Child stubborn({"/bin/sh", "-c", "trap '' TERM; touch '" + ready.string() + "'; while :; do sleep 0.05; done"});
    const auto a = wait_for_process(polite.pid, "sleep");
    const auto b = wait_for_process(stubborn.pid, "sh");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(test_env::wait_until([&] { return fs::exists(ready); }));
    ProcessGroup g;
    g.name = "mixed";
    g.pids = {polite.pid, stubborn.pid};
    g.start_times = {a->start_time, b->start_time};
    g.count = 2;
    SystemMonitor monitor;
    EXPECT_EQ(monitor.kill_process(g), 2);
    // Polling exited() also reaps the children and stores the statuses read below.
    EXPECT_TRUE(test_env::wait_until([&] { return polite.exited() && stubborn.exited(); }, 5000));
    EXPECT_TRUE(WIFSIGNALED(polite.status) && WTERMSIG(polite.status) == SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(stubborn.status) && WTERMSIG(stubborn.status) == SIGKILL);
}

TEST(SystemMonitorKill, AReusedIdIsNeverSignalled)
{
    Child bystander({"/bin/sleep", "60"});
    const auto p = wait_for_process(bystander.pid, "sleep");
    ASSERT_TRUE(p);
    // The row was drawn for an older program that had this id.
    ProcessGroup stale;
    stale.name = "sleep";
    stale.pids = {bystander.pid};
    // The id is right and only the start time is off by one, so nothing but the start time can
    // tell the two programs apart.
    stale.start_times = {p->start_time - 1};
    stale.count = 1;
    SystemMonitor monitor;
    try {
        monitor.kill_process(stale);
        ADD_FAILURE() << "no error";
    } catch (const KortavoError &e) {
        EXPECT_TRUE(e.text().contains("outro programa")) << e.what();
    }
    // Gives a signal sent by mistake time to end the child; checking at once could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bystander.exited());

    // An id that no longer exists at all.
    Child gone({"/bin/true"});
    ASSERT_TRUE(test_env::wait_until([&] { return gone.exited(); }));
    EXPECT_THROW(monitor.kill_process(gone.pid), KortavoError);
}

TEST(SystemMonitorSampling, RealSnapshotsHaveEveryFigureAndCappedHistories)
{
    SystemMonitor monitor(2.0, 3);
    monitor._prime();
    Snapshot s;
    // Five collections against a history limit of 3, so the oldest two must have been dropped. The
    // pauses give each collection some time to measure over.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        s = monitor._collect();
    }
    EXPECT_EQ(int(s.cpu_per_core.size()), platform::stats::cpu_count());
    EXPECT_GE(s.cpu_total, 0);
    EXPECT_LE(s.cpu_total, 100);
    EXPECT_GT(s.ram_total, 0u);
    EXPECT_GT(s.ram_used, 0u);
    EXPECT_NEAR(s.ram_percent, double(s.ram_used) / double(s.ram_total) * 100, 1e-9);
    // Every writable disk mount, in mount-table order (a container may have none).
    std::vector<QString> expected;
    // Splitting the options matches "rw" as a whole word, not as part of another option. A mount
    // whose usage cannot be read is expected to be left out.
    for (const auto &part : platform::stats::physical_partitions())
        if (QString::fromStdString(part.options).split(',').contains("rw") && platform::stats::disk_usage(part.mountpoint))
            expected.push_back(QString::fromStdString(part.mountpoint));
    ASSERT_EQ(s.disks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Despite its name, device holds the mount point.
        EXPECT_EQ(s.disks[i].device, expected[i]);
        EXPECT_GT(s.disks[i].total, 0u);
        EXPECT_GE(s.disks[i].percent, 0);
        EXPECT_LE(s.disks[i].percent, 100);
    }
    EXPECT_LE(s.top_cpu.size(), 8u);
    EXPECT_LE(s.top_ram.size(), 8u);
    // Must hold before the JSON check further down indexes the first entry of top_ram.
    ASSERT_FALSE(s.top_ram.empty());
    for (size_t i = 1; i < s.top_ram.size(); ++i)
        EXPECT_GE(s.top_ram[i - 1].ram, s.top_ram[i].ram);
    for (size_t i = 1; i < s.top_cpu.size(); ++i)
        EXPECT_GE(s.top_cpu[i - 1].cpu, s.top_cpu[i].cpu);
    EXPECT_EQ(s.cpu_history.size(), 3u);
    EXPECT_EQ(s.ram_history.size(), 3u);
    EXPECT_DOUBLE_EQ(s.cpu_history.back(), s.cpu_total);

    // The JSON form names every field, in order.
    const auto j = nlohmann::ordered_json::parse(to_json(s));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu_total", "cpu_per_core", "cpu_freq", "ram_percent", "ram_used",
                                              "ram_total", "swap_percent", "disks", "disk_read_s", "disk_write_s",
                                              "net_up_s", "net_down_s", "top_cpu", "top_ram", "cpu_history",
                                              "ram_history"}));
    EXPECT_EQ(j["top_ram"][0].size(), 6u);
    EXPECT_TRUE(j["top_ram"][0].contains("cpu_norm"));
}

TEST(SystemMonitorSampling, OneSampleIsMeasuredOverItsWholeWindow)
{
    // A thread of this process spins through the window: measured over the
    // window, the process shows real CPU use; a reading taken just before the
    // snapshot would show next to none.
    std::atomic<bool> spin{true};
    std::thread spinner([&] {
        while (spin.load(std::memory_order_relaxed)) {
        }
    });
    SystemMonitor monitor;
    const Snapshot s = monitor.sample_once(std::chrono::milliseconds(600));
    // The thread is stopped and joined before the checks, because destroying a joinable
    // std::thread terminates the program.
    spin = false;
    spinner.join();

    EXPECT_EQ(s.cpu_history, std::vector<double>{s.cpu_total});
    EXPECT_EQ(s.ram_history, std::vector<double>{s.ram_percent});
    EXPECT_GT(s.cpu_total, 0);
    // -1 stands for "not listed", so a missing process fails the check below just as a low reading
    // does.
    double own = -1;
    for (const auto &g : s.top_cpu)
        if (std::find(g.pids.begin(), g.pids.end(), int(::getpid())) != g.pids.end())
            own = g.cpu;
    // Uses cpu, not cpu_norm: on 16 cores the normalised figure would be 16 times smaller and
    // could fall below 10.
    EXPECT_GT(own, 10) << "this process, spinning a thread, is not among the busiest";

    // The wait belongs to the job: cancelling it ends the sample at once.
    JobRunner runner;
    std::atomic<bool> failed{false};
    QString message;
    // The token is not handed on, so sample_once() has to notice by itself that the job it runs in
    // was cancelled.
    runner.start([&](const CancelToken &) { monitor.sample_once(std::chrono::seconds(60)); },
                 [&](const QString &m) {
                     // The message is stored before the flag is raised, so the test thread reads a
                     // finished string once it sees failed.
                     message = m;
                     failed = true;
                 });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runner.cancel();
    // Three seconds against a 60-second window: only an interrupted wait can pass.
    EXPECT_TRUE(test_env::wait_until([&] { return failed.load(); }, 3000));
    runner.wait();
    EXPECT_EQ(message, "Operação cancelada.");
}

// The first disk rate of a visit covers that visit's first interval: a
// file written and flushed during it shows, where the loop used to report 0
// (or an average over the whole time away from the screen).
TEST(SystemMonitorSampling, FirstDiskRateOfAVisitCoversItsOwnInterval)
{
    if (!platform::stats::disk_io())
        GTEST_SKIP() << "no disk counters here";
    SystemMonitor monitor(0.5, 60);
    monitor.set_first_delay(1.0);
    std::mutex mutex;
    std::vector<Snapshot> got;
    monitor.start([&](const Snapshot &s) {
        std::lock_guard lock(mutex);
        got.push_back(s);
    });
    // Written and flushed over and over until the first figure arrives: the
    // loop's starting readings may come some time after start() on a loaded
    // machine, and a write made before them belongs to no interval.
    const fs::path file = test_env::home() / "escrita.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'k');
    const bool arrived = test_env::wait_until([&] {
        {
            // The lock covers just this look at the list; held through the flush and the sleep, it
            // would keep the callback from delivering.
            std::lock_guard lock(mutex);
            if (!got.empty())
                return true;
        }
        // The same megabyte each time, every 50 ms, so the file stays small.
        const bool written = ::pwrite(fd, block.data(), block.size(), 0) == ssize_t(block.size()) && ::fsync(fd) == 0;
        EXPECT_TRUE(written);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
    });
    ::close(fd);
    ASSERT_TRUE(arrived);
    // Stopped before the mutex is taken, so a callback still under way can finish its push.
    monitor.stop();
    std::lock_guard lock(mutex);
    EXPECT_GT(got.front().disk_write_s, 0);
}

TEST(SystemMonitorSampling, StopThenStartKeepsASingleLoop)
{
    SystemMonitor monitor(0.05, 60);
    monitor.set_first_delay(0.01);
    std::atomic<int> in_flight{0}, max_in_flight{0}, first{0}, second{0};
    // Builds a callback that counts its calls in the given counter, while all callbacks share
    // in_flight. Two overlapping calls would raise in_flight to 2, and the 5 ms sleep widens the
    // chance of catching them.
    auto counting = [&](std::atomic<int> &counter) {
        return [&](const Snapshot &) {
            const int now = ++in_flight;
            max_in_flight = std::max(max_in_flight.load(), now);
            ++counter;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --in_flight;
        };
    };
    monitor.start(counting(first));
    ASSERT_TRUE(test_env::wait_until([&] { return first > 0; }));
    // Hide and show quickly, several times.
    for (int i = 0; i < 5; ++i) {
        // No pause between stop and start, so the old loop may not have noticed the stop yet when
        // the new start comes.
        monitor.stop();
        monitor.start(counting(second));
    }
    ASSERT_TRUE(test_env::wait_until([&] { return second >= 3; }));
    // Whether a quick stop/start reuses the old loop or replaces it depends on
    // thread timing; what must hold is that two loops never sample at once.
    EXPECT_EQ(max_in_flight, 1);
    EXPECT_TRUE(monitor.running());

    // After a real stop the loop ends; a later start makes one new loop.
    monitor.stop();
    // Four intervals of 50 ms, enough for a sample in progress to finish before the count is taken
    // as frozen.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int frozen = second;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(second, frozen);
    // Compared as a difference, because the number of loops the quick restarts made is not fixed.
    const int loops_before = monitor.loops_started();
    monitor.start(counting(second));
    ASSERT_TRUE(test_env::wait_until([&] { return second > frozen; }));
    EXPECT_EQ(monitor.loops_started(), loops_before + 1);
    EXPECT_EQ(max_in_flight, 1);
}
