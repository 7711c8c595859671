/*
 * Turns raw system counters into periodic snapshots of load, and renders those as alert messages,
 * sizes and JSON. CPU, disk, network and process rates come from the difference between two
 * readings, so _prime() stores a first set and each _collect() compares against the stored set and
 * then replaces it. The loop begun by start() does this on a job thread and hands each snapshot to
 * the callback, while sample_once() does one round on the caller's thread. The mutex guards only
 * the running flag and the callback; the stored readings and histories belong to whichever thread
 * is sampling. Ending processes runs apart from sampling, on a second runner.
 */
#include "tools/system_monitor.h"

#include "tools/error.h"

#include <QStringList>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_map>

namespace system_monitor {

namespace {

// Rounds to a whole number for display only. The alert thresholds compare the unrounded value, so
// 89.6% of RAM is shown as "90%" but still gives the yellow alert.
QString pct(double v)
{
    return QString::number(v, 'f', 0);
}

constexpr double IO_ALERT_BYTES_S = 83886080.0; // 80 MiB/s

} // namespace

// Divides by 1024 until the value drops below 1024, moving one unit up each time: 1536 fails the
// test for B, becomes 1.5 and gives "1.5 KB". A value that is still too large after TB has been
// divided five times, which makes it a count of PB.
QString fmt_bytes(double bytes)
{
    static const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    for (const char *unit : units) {
        if (bytes < 1024.0)
            return QString::number(bytes, 'f', 1) + " " + unit;
        bytes /= 1024.0;
    }
    return QString::number(bytes, 'f', 1) + " PB";
}

QString fmt_speed(double bytes_per_second)
{
    return fmt_bytes(bytes_per_second) + "/s";
}

// The checks are independent and run in a fixed order, so one snapshot can give several alerts,
// and their order is that of the checks, not of the colours. Within RAM, CPU and each disk the
// higher threshold is tested first, so only one of its two alerts appears.
std::vector<Alert> diagnose(const Snapshot &s)
{
    std::vector<Alert> out;
    if (s.ram_percent >= 90) {
        QString msg = "RAM crítica (" + pct(s.ram_percent) + "%) — principal causa de travamento.";
        // The top lists may be empty, for example in a snapshot filled by hand, so front() is read
        // only after this test.
        if (!s.top_ram.empty())
            msg += " Maior consumidor: " + s.top_ram.front().name + " (" + fmt_bytes(double(s.top_ram.front().ram)) + ").";
        out.push_back({"🔴", msg});
    } else if (s.ram_percent >= 80) {
        out.push_back({"🟡", "RAM alta (" + pct(s.ram_percent) + "%) — feche programas que não usa."});
    }
    if (s.swap_percent >= 60)
        out.push_back({"🔴", "Arquivo de paginação em " + pct(s.swap_percent)
                                 + "% — o PC está usando o disco como RAM (isso trava muito). Sinal de RAM insuficiente."});
    if (s.cpu_total >= 95) {
        QString msg = "CPU no talo (" + pct(s.cpu_total) + "%).";
        if (!s.top_cpu.empty())
            msg += " Maior consumidor: " + s.top_cpu.front().name + " (" + pct(s.top_cpu.front().cpu_norm) + "%).";
        out.push_back({"🔴", msg});
    } else if (s.cpu_total >= 80) {
        out.push_back({"🟡", "CPU alta (" + pct(s.cpu_total) + "%)."});
    }
    for (const Disk &d : s.disks) {
        if (d.percent >= 95)
            out.push_back({"🔴", "Disco " + d.device + " quase cheio (" + pct(d.percent)
                                     + "%) — o sistema precisa de espaço livre pra não travar."});
        else if (d.percent >= 88)
            out.push_back({"🟡", "Disco " + d.device + " com " + pct(d.percent) + "% de uso."});
    }
    // Reads and writes are added before comparing: 50 MiB/s read plus 40 MiB/s written raises the
    // alert although neither does alone.
    if (s.disk_read_s + s.disk_write_s > IO_ALERT_BYTES_S)
        out.push_back({"🟡", "Disco com I/O intenso — se for HD (não SSD), isso causa travadas."});
    // The green entry appears only when no check fired, so the result is never empty and a caller
    // can show it without a special case.
    if (out.empty())
        out.push_back({"🟢", "Tudo normal por aqui — sem gargalos óbvios no momento."});
    return out;
}

// Uses ordered_json because the plain json type sorts its keys, while here the output keeps the
// order of the assignments below. A group's start times are left out of the output.
std::string to_json(const Snapshot &s, int indent)
{
    using nlohmann::ordered_json;
    auto groups = [](const std::vector<ProcessGroup> &list) {
        ordered_json arr = ordered_json::array();
        for (const ProcessGroup &g : list) {
            ordered_json o;
            o["name"] = g.name.toStdString();
            o["cpu"] = g.cpu;
            o["ram"] = g.ram;
            o["pids"] = g.pids;
            o["count"] = g.count;
            o["cpu_norm"] = g.cpu_norm;
            arr.push_back(std::move(o));
        }
        return arr;
    };
    ordered_json j;
    j["cpu_total"] = s.cpu_total;
    j["cpu_per_core"] = s.cpu_per_core;
    j["cpu_freq"] = s.cpu_freq;
    j["ram_percent"] = s.ram_percent;
    j["ram_used"] = s.ram_used;
    j["ram_total"] = s.ram_total;
    j["swap_percent"] = s.swap_percent;
    ordered_json disks = ordered_json::array();
    for (const Disk &d : s.disks) {
        ordered_json o;
        o["device"] = d.device.toStdString();
        o["percent"] = d.percent;
        o["used"] = d.used;
        o["total"] = d.total;
        disks.push_back(std::move(o));
    }
    j["disks"] = std::move(disks);
    j["disk_read_s"] = s.disk_read_s;
    j["disk_write_s"] = s.disk_write_s;
    j["net_up_s"] = s.net_up_s;
    j["net_down_s"] = s.net_down_s;
    j["top_cpu"] = groups(s.top_cpu);
    j["top_ram"] = groups(s.top_ram);
    j["cpu_history"] = s.cpu_history;
    j["ram_history"] = s.ram_history;
    // Process names are bytes from the kernel: never let one break the dump.
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Adds up the processes of each name in one pass, keeping groups in the order their first member
// was met. Calls cpu_of once for each process it keeps and not for the skipped ones; _collect()
// relies on this, because its cpu_of also records the reading. Members at 150% and 50% on 8
// processors give cpu 200 and cpu_norm 25.
std::vector<ProcessGroup> group_processes(const std::vector<platform::stats::ProcessInfo> &procs,
                                          const std::function<double(const platform::stats::ProcessInfo &)> &cpu_of,
                                          int cpu_count)
{
    std::vector<ProcessGroup> groups;
    // Maps a name to a position in groups rather than to a pointer, since push_back may move the
    // elements.
    std::unordered_map<std::string, size_t> index;
    for (const auto &p : procs) {
        if (p.pid == 0)
            continue;
        const QString name = p.name.empty() ? QStringLiteral("?") : QString::fromUtf8(p.name);
        const QString lower = name.toLower();
        if (lower == "system idle process" || lower == "idle")
            continue;
        // The key is the raw name, not the lowercased or decoded one, so names differing only in
        // case stay separate. Unnamed processes share the "?" group.
        const std::string key = p.name.empty() ? std::string("?") : p.name;
        auto [it, fresh] = index.try_emplace(key, groups.size());
        if (fresh) {
            ProcessGroup g;
            g.name = name;
            groups.push_back(std::move(g));
        }
        ProcessGroup &g = groups[it->second];
        g.cpu += cpu_of(p);
        g.ram += p.rss;
        g.pids.push_back(p.pid);
        g.start_times.push_back(p.start_time);
        ++g.count;
    }
    // A count of zero or less is treated as one processor, which avoids a division by zero.
    const double cores = std::max(1, cpu_count);
    for (ProcessGroup &g : groups)
        g.cpu_norm = g.cpu / cores;
    return groups;
}

} // namespace system_monitor

using namespace system_monitor;
namespace stats = platform::stats;

namespace {

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Share of the elapsed ticks that were busy. Busy going from 300 to 350 while total goes from 1000
// to 1200 gives 50 / 200, or 25%. The counters are compared before subtracting because an unsigned
// difference would wrap to a huge number; no progress in total gives 0.
double cpu_percent(const stats::CpuTimes &prev, const stats::CpuTimes &now)
{
    if (now.total <= prev.total)
        return 0;
    const double busy = now.busy >= prev.busy ? double(now.busy - prev.busy) : 0.0;
    return std::clamp(busy / double(now.total - prev.total) * 100.0, 0.0, 100.0);
}

// Takes the list by value because sorting and cutting would otherwise change the caller's. The
// stable sort keeps equal groups in their incoming order, so ties, such as many idle programs at
// 0%, are not shuffled by the sort.
std::vector<ProcessGroup> top_by(std::vector<ProcessGroup> groups, bool by_cpu)
{
    std::stable_sort(groups.begin(), groups.end(), [by_cpu](const ProcessGroup &a, const ProcessGroup &b) {
        return by_cpu ? a.cpu > b.cpu : a.ram > b.ram;
    });
    if (groups.size() > size_t(TOP_N))
        groups.resize(TOP_N);
    return groups;
}

} // namespace

SystemMonitor::SystemMonitor(double interval, int history_len)
    : interval_(interval), history_len_(std::max(1, history_len))
{
}

// Both runners are cancelled before either is waited for, so their jobs wind down at the same
// time. The waits are needed because the jobs use this object.
SystemMonitor::~SystemMonitor()
{
    sampler_.cancel();
    killer_.cancel();
    sampler_.wait();
    killer_.wait();
}

// The callback is stored before the running test, so a call made while running takes effect from
// the next time the loop copies it.
void SystemMonitor::start(UpdateCallback on_update)
{
    std::lock_guard lock(mutex_);
    on_update_ = std::move(on_update);
    if (running_)
        return;
    running_ = true;
    ++loops_started_;
    sampler_.start([this](const CancelToken &token) { _loop(token); });
}

// Clearing the flag and cancelling happen under one lock, so a start() on another thread falls
// wholly before or after them and its new loop is not cancelled by this call. It does not wait: a
// callback already past the loop's cancel test can still be running when this returns.
void SystemMonitor::stop()
{
    std::lock_guard lock(mutex_);
    running_ = false;
    sampler_.cancel();
}

bool SystemMonitor::running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

void SystemMonitor::_loop(const CancelToken &token)
{
    using ms = std::chrono::milliseconds;
    // Gives false once the job is cancelled, which is what ends the loop. The pause comes after
    // each sample and its callback, so the period is the interval plus the time those take.
    auto wait = [&token](double seconds) { return token.wait_for(ms(std::llround(seconds * 1000))); };
    // The loop stopped just before this one may be finishing its last sample.
    std::unique_lock sampling(sampling_, std::defer_lock);
    // Tries in short steps instead of blocking, so a loop cancelled while still queued gives up
    // within about 20 ms.
    while (!sampling.try_lock_for(ms(20)))
        if (token.cancelled())
            return;
    try {
        _prime();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "system_monitor: %s\n", e.what());
    }
    if (!wait(first_delay_))
        return;
    do {
        try {
            Snapshot snap = _collect();
            UpdateCallback cb;
            {
                // The callback is copied under the lock but called after its release, so it may
                // itself call start(), stop() or running() without deadlocking on the mutex.
                std::lock_guard lock(mutex_);
                cb = on_update_;
            }
            if (cb && !token.cancelled())
                cb(snap);
        } catch (const std::exception &e) {
            // One bad sample must not end the monitor.
            std::fprintf(stderr, "system_monitor: %s\n", e.what());
        }
    } while (wait(interval_));
}

// Replaces the stored readings and their times but leaves the histories alone, so the curves
// continue after a stop and a new start.
void SystemMonitor::_prime()
{
    prev_cpu_ = stats::read_cpu();
    prev_procs_.clear();
    for (const auto &p : stats::list_processes())
        prev_procs_[p.pid] = {p.start_time, p.cpu_ticks};
    prev_procs_time_ = now_seconds();
    // Disk and network rates too are measured from here: without this the
    // first figure of a visit was 0, or averaged over the whole time away.
    prev_disk_ = stats::disk_io();
    prev_net_ = stats::net_io();
    prev_time_ = now_seconds();
}

Snapshot SystemMonitor::sample_once(std::chrono::milliseconds over)
{
    // Every reading is taken now, so the one snapshot (and the one history
    // value) covers exactly the window, never the instant since a reading
    // taken just before.
    _prime();
    // When cancelled, it throws before _collect(), so no value enters the histories.
    if (!job::sleep_for(over))
        throw JobCancelled();
    return _collect();
}

Snapshot SystemMonitor::_collect()
{
    ++samples_taken_;
    Snapshot s;
    // One clock reading closes this window and opens the next for disk, network and process rates,
    // so consecutive windows leave no gap.
    const double now = now_seconds();

    // A failed read leaves the CPU figures at 0 and keeps the older baseline. The percentages are
    // ratios of counters, not divided by clock time, so the next good sample simply covers the
    // longer span.
    if (auto cpu = stats::read_cpu()) {
        if (prev_cpu_) {
            s.cpu_total = cpu_percent(prev_cpu_->all, cpu->all);
            for (size_t i = 0; i < cpu->per_core.size(); ++i)
                s.cpu_per_core.push_back(i < prev_cpu_->per_core.size()
                                             ? cpu_percent(prev_cpu_->per_core[i], cpu->per_core[i])
                                             : 0.0);
        } else {
            s.cpu_per_core.assign(cpu->per_core.size(), 0.0);
        }
        prev_cpu_ = std::move(cpu);
    }
    s.cpu_freq = stats::cpu_freq_mhz();
    if (auto mem = stats::read_memory()) {
        s.ram_total = mem->total;
        s.ram_used = mem->used;
        s.ram_percent = mem->total ? double(mem->used) / double(mem->total) * 100.0 : 0.0;
        // A machine without swap reports a total of 0 and gets 0% instead of a division by zero.
        s.swap_percent = mem->swap_total ? double(mem->swap_used) / double(mem->swap_total) * 100.0 : 0.0;
    }

    for (const auto &part : stats::physical_partitions()) {
        // Read-write mounts only: a read-only one (a CD, a squashfs image)
        // cannot fill up.
        const QStringList options = QString::fromStdString(part.options).split(',');
        if (!options.contains("rw"))
            continue;
        const auto usage = stats::disk_usage(part.mountpoint);
        if (!usage)
            continue;
        s.disks.push_back({QString::fromStdString(part.mountpoint), usage->percent, usage->used, usage->total});
    }

    const double elapsed = prev_time_ >= 0 ? now - prev_time_ : 0;
    if (auto io = stats::disk_io()) {
        if (prev_disk_ && elapsed > 0) {
            // A counter lower than before, as after a reset, gives 0 rather than a wrapped
            // difference. Otherwise 4,000,000 more bytes over 2 s is 2,000,000 bytes per second.
            s.disk_read_s = io->read_bytes >= prev_disk_->read_bytes ? double(io->read_bytes - prev_disk_->read_bytes) / elapsed : 0;
            s.disk_write_s = io->write_bytes >= prev_disk_->write_bytes ? double(io->write_bytes - prev_disk_->write_bytes) / elapsed : 0;
        }
        prev_disk_ = io;
    }
    if (auto net = stats::net_io()) {
        if (prev_net_ && elapsed > 0) {
            s.net_up_s = net->sent >= prev_net_->sent ? double(net->sent - prev_net_->sent) / elapsed : 0;
            s.net_down_s = net->received >= prev_net_->received ? double(net->received - prev_net_->received) / elapsed : 0;
        }
        prev_net_ = net;
    }
    prev_time_ = now;

    const auto procs = stats::list_processes();
    const double proc_elapsed = prev_procs_time_ >= 0 ? now - prev_procs_time_ : 0;
    const double hz = double(stats::ticks_per_second());
    std::unordered_map<int, ProcReading> readings;
    readings.reserve(procs.size());
    // Records the new reading in a separate map while comparing with the old one, so prev_procs_
    // must stay untouched until grouping is finished.
    auto cpu_of = [&](const stats::ProcessInfo &p) {
        readings[p.pid] = {p.start_time, p.cpu_ticks};
        auto it = prev_procs_.find(p.pid);
        // A process met for the first time (or an id now used by another
        // program) has no previous reading yet.
        if (it == prev_procs_.end() || it->second.start_time != p.start_time || proc_elapsed <= 0
            || p.cpu_ticks < it->second.ticks)
            return 0.0;
        // Relative to one processor: 100 ticks at 100 ticks per second is 1 s of CPU time, which
        // over 2 s gives 50%. A process busy on several processors can exceed 100.
        return double(p.cpu_ticks - it->second.ticks) / hz / proc_elapsed * 100.0;
    };
    std::vector<ProcessGroup> groups = group_processes(procs, cpu_of, stats::cpu_count());
    // Replacing the whole map, rather than merging, drops the processes that have exited.
    prev_procs_ = std::move(readings);
    prev_procs_time_ = now;
    s.top_cpu = top_by(groups, true);
    s.top_ram = top_by(std::move(groups), false);

    // Both histories gain one value per sample and are cut to the same length, so equal positions
    // belong to the same sample and the last one is this snapshot's.
    cpu_history_.push_back(s.cpu_total);
    ram_history_.push_back(s.ram_percent);
    while (int(cpu_history_.size()) > history_len_)
        cpu_history_.pop_front();
    while (int(ram_history_.size()) > history_len_)
        ram_history_.pop_front();
    s.cpu_history.assign(cpu_history_.begin(), cpu_history_.end());
    s.ram_history.assign(ram_history_.begin(), ram_history_.end());
    return s;
}

// Pairs each id with its listed start time and reads the results by the same position. Failures
// matter only when nothing was ended: one Ended, one Gone and one Denied return 1 without
// throwing, while Gone then Denied throws the reason for the last, the denied one.
int SystemMonitor::kill_process(const ProcessGroup &group)
{
    std::vector<stats::ProcessRef> refs;
    for (size_t i = 0; i < group.pids.size(); ++i)
        refs.push_back({group.pids[i], i < group.start_times.size() ? group.start_times[i] : 0});
    const auto results = stats::end_processes(refs);
    int ended = 0;
    QString error;
    for (size_t i = 0; i < results.size(); ++i) {
        const QString pid = QString::number(refs[i].pid);
        switch (results[i]) {
        case stats::EndResult::Ended:
            ++ended;
            break;
        case stats::EndResult::Gone:
            error = "o processo " + pid + " já tinha sido encerrado";
            break;
        case stats::EndResult::Replaced:
            error = "o número " + pid + " agora é de outro programa (nada foi feito com ele)";
            break;
        case stats::EndResult::Denied:
            error = "acesso negado ao processo " + pid;
            break;
        }
    }
    if (ended == 0 && !error.isEmpty())
        throw KortavoError(error.toStdString());
    return ended;
}

void SystemMonitor::end_group(const ProcessGroup &group, std::function<void(int ended)> on_done,
                              std::function<void(const QString &message)> on_error)
{
    // The group is captured by value because the job runs after this call has returned. A
    // KortavoError from kill_process() leaves the job, and its message goes to on_error.
    killer_.start(
        [this, group, on_done = std::move(on_done)](const CancelToken &) {
            const int ended = kill_process(group);
            if (on_done)
                on_done(ended);
        },
        std::move(on_error));
}

// Reads the start time at the moment of the call, so the identity check covers only the time from
// here until the process is ended. An id that cannot be read throws before anything is attempted.
int SystemMonitor::kill_process(int pid)
{
    const auto now = stats::read_process(pid);
    ProcessGroup g;
    g.pids = {pid};
    g.start_times = {now ? now->start_time : 0};
    g.count = 1;
    if (!now)
        throw KortavoError("o processo " + std::to_string(pid) + " já tinha sido encerrado");
    return kill_process(g);
}
