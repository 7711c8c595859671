#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/system_stats.h"
#include "tools/job_runner.h"

// Live machine figures for the "Monitor do PC" screen: one snapshot every
// `interval` seconds on a sampling job of the job runner, while started.
namespace system_monitor {

// Processes sharing one name, compared exactly.
struct ProcessGroup {
    QString name;
    double cpu = 0;     // sum of the members' CPU %, each relative to one processor
    std::uint64_t ram = 0; // sum of resident bytes
    std::vector<int> pids; // in the order met
    int count = 0;
    double cpu_norm = 0; // cpu / number of logical processors
    // When each member started (same order as pids): lets a later "end this
    // program" tell the listed process from a newcomer that reused its id.
    std::vector<std::uint64_t> start_times;
};

struct Disk {
    QString device; // the mount point, e.g. "/" or "/media/pendrive"
    double percent = 0;
    std::uint64_t used = 0;
    std::uint64_t total = 0;
};

struct Snapshot {
    double cpu_total = 0;
    std::vector<double> cpu_per_core;
    double cpu_freq = 0; // MHz, 0 when unknown
    double ram_percent = 0;
    std::uint64_t ram_used = 0;
    std::uint64_t ram_total = 0;
    double swap_percent = 0;
    std::vector<Disk> disks;
    double disk_read_s = 0;
    double disk_write_s = 0;
    double net_up_s = 0;
    double net_down_s = 0;
    std::vector<ProcessGroup> top_cpu;
    std::vector<ProcessGroup> top_ram;
    std::vector<double> cpu_history; // oldest first
    std::vector<double> ram_history;
};

struct Alert {
    QString icon; // "🔴", "🟡" or "🟢"
    QString message;
};

inline constexpr int TOP_N = 8;

// Plain-language reasons the machine may be slow, most serious checks first.
std::vector<Alert> diagnose(const Snapshot &snapshot);

// "512.0 B", "1.0 KB", ... "PB" beyond 1024 TB.
QString fmt_bytes(double bytes);
QString fmt_speed(double bytes_per_second);

// The snapshot as a JSON object with its own field names, in field order.
std::string to_json(const Snapshot &snapshot, int indent = 2);

// Groups a process list (in increasing id order) by name. `cpu_of` gives each
// process's CPU % since its previous reading. Exposed for tests.
std::vector<ProcessGroup> group_processes(const std::vector<platform::stats::ProcessInfo> &procs,
                                          const std::function<double(const platform::stats::ProcessInfo &)> &cpu_of,
                                          int cpu_count);

} // namespace system_monitor

class SystemMonitor {
public:
    using UpdateCallback = std::function<void(const system_monitor::Snapshot &)>;

    explicit SystemMonitor(double interval = 2.0, int history_len = 60);
    ~SystemMonitor();
    SystemMonitor(const SystemMonitor &) = delete;
    SystemMonitor &operator=(const SystemMonitor &) = delete;

    // Starts sampling; when already running only the callback is replaced.
    // A loop stopped just before may still finish its last sample; the new
    // one waits for it, so two loops never sample at once.
    void start(UpdateCallback on_update);
    // Cancels the loop: it ends promptly (its waits are interruptible).
    void stop();
    bool running() const;

    // Ends the processes of a group (as listed), or one process id. Returns the
    // number ended; when none was ended and something went wrong, throws
    // KortavoError with the reason. Waits up to 2 s for them to exit: call it
    // off the interface thread.
    int kill_process(const system_monitor::ProcessGroup &group);
    int kill_process(int pid);
    // The same for a group, in the background: ends with exactly one of
    // on_done (how many ended) / on_error (the reason).
    void end_group(const system_monitor::ProcessGroup &group, std::function<void(int ended)> on_done,
                   std::function<void(const QString &message)> on_error);

    // One sample: reads every counter and updates the histories. The first
    // call after _prime() gives rates over the time between them.
    system_monitor::Snapshot _collect();
    // Takes the first CPU readings, whose values mean nothing on their own.
    void _prime();
    // A single snapshot with every figure (CPU, processes, disk and network
    // rates) measured over the same `over` window, on the caller's thread,
    // for use while no loop is started. Cancelling the current job ends the
    // wait (throws JobCancelled).
    system_monitor::Snapshot sample_once(std::chrono::milliseconds over);

    double interval() const { return interval_; }
    int history_len() const { return history_len_; }
    // Seconds between start and the first snapshot (1 s; tests shorten it).
    void set_first_delay(double seconds) { first_delay_ = seconds; }
    // How many sampling loops were ever started, and how many snapshots were
    // ever taken.
    int loops_started() const { return loops_started_.load(); }
    int samples_taken() const { return samples_taken_.load(); }

private:
    void _loop(const CancelToken &token);

    const double interval_;
    const int history_len_;
    double first_delay_ = 1.0;

    mutable std::mutex mutex_;
    bool running_ = false;
    UpdateCallback on_update_;
    std::atomic<int> loops_started_{0};
    std::atomic<int> samples_taken_{0};
    // Held by the loop that samples.
    std::timed_mutex sampling_;

    // Owned by whichever thread samples (the loop, or a caller of _collect
    // when no loop runs).
    std::deque<double> cpu_history_;
    std::deque<double> ram_history_;
    std::optional<platform::stats::CpuSample> prev_cpu_;
    std::optional<platform::stats::IoCounters> prev_disk_;
    std::optional<platform::stats::NetCounters> prev_net_;
    double prev_time_ = -1; // seconds on the steady clock
    struct ProcReading {
        std::uint64_t start_time = 0;
        std::uint64_t ticks = 0;
    };
    std::unordered_map<int, ProcReading> prev_procs_;
    double prev_procs_time_ = -1;

    // Last: destroyed (cancelled and joined) first.
    JobRunner killer_;
    JobRunner sampler_;
};
