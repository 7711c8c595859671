#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Machine statistics read straight from the kernel (/proc, /sys, statvfs):
// raw counters only. The system monitor turns them into rates and percentages.
namespace platform::stats {

// Cumulative CPU time of the whole machine or one logical processor, in clock
// ticks since boot.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

struct CpuSample {
    CpuTimes all;
    std::vector<CpuTimes> per_core; // one per logical processor, in index order
};

// Reads /proc/stat; nullopt when it cannot be read.
std::optional<CpuSample> read_cpu();

// Number of logical processors online (at least 1).
int cpu_count();

// Current CPU frequency in MHz (average over the processors), 0 when unknown.
double cpu_freq_mhz();

struct Memory {
    std::uint64_t total = 0;
    std::uint64_t used = 0; // total minus what is available without swapping
    std::uint64_t swap_total = 0;
    std::uint64_t swap_used = 0;
};
std::optional<Memory> read_memory();

struct Partition {
    std::string device;     // the block device, e.g. /dev/sda1
    std::string mountpoint; // where it is mounted
    std::string fstype;
    std::string options; // the mount options, e.g. "rw,relatime"
};

// Mounted filesystems backed by a block device (no proc, sysfs, tmpfs, ...),
// one per device (the first mount point met), in mount-table order.
std::vector<Partition> physical_partitions();

struct DiskUsage {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0; // available to an unprivileged user
    double percent = 0;     // used / (used + free) * 100, as df shows it
};
// statvfs of a path; nullopt when it fails.
std::optional<DiskUsage> disk_usage(const std::string &path);

struct IoCounters {
    std::uint64_t read_bytes = 0;
    std::uint64_t write_bytes = 0;
};
// Summed over whole physical disks (partitions, loop and device-mapper devices
// would count the same bytes twice).
std::optional<IoCounters> disk_io();

struct NetCounters {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};
// Summed over every interface but loopback.
std::optional<NetCounters> net_io();

// One process as read from /proc/<pid>/stat.
struct ProcessInfo {
    int pid = 0;
    std::string name;            // comm, completed from the command line when cut
    std::uint64_t cpu_ticks = 0; // user + system time
    std::uint64_t start_time = 0; // in ticks after boot: tells a reused id apart
    std::uint64_t rss = 0;        // resident bytes
};

// Every process, in increasing id order. Processes that vanish while being
// read are left out.
std::vector<ProcessInfo> list_processes();

// One process, or nullopt when it is gone or unreadable.
std::optional<ProcessInfo> read_process(int pid);

// Clock ticks per second of the tick counters above.
long ticks_per_second();

// The identity captured when a process was listed.
struct ProcessRef {
    int pid = 0;
    std::uint64_t start_time = 0;
};

enum class EndResult {
    Ended,        // it exited (after SIGTERM, or SIGKILL after the wait)
    Gone,         // no such process any more
    Replaced,     // the id now belongs to another program: left alone
    Denied,       // no permission
};

// Ends each process: SIGTERM to all, up to `wait_ms` for them to exit, then
// SIGKILL to those still running. Each id is checked against its captured
// start time through a pidfd, so an id reused by another program since the
// list was drawn is never signalled. Results are in the order of `procs`.
std::vector<EndResult> end_processes(const std::vector<ProcessRef> &procs, int wait_ms = 2000);

} // namespace platform::stats
