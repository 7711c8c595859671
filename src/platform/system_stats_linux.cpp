/*
 * Reads CPU, memory, disk, network and process figures from the kernel's text files and system
 * calls, and ends processes on request. Most readers share one path: read_small_file loads a whole
 * file, lines_of and split_ws cut it into views, and to_u64 turns the fields into numbers. Those
 * views point into the loaded string, so it must stay alive and unchanged while they are used.
 * CPU, disk and network counters are running totals, so a rate needs two samples and a
 * subtraction. A process is identified by its pid together with its start time, because the kernel
 * reuses pids.
 */
#include "platform/system_stats.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>

namespace platform::stats {

namespace {

// Small /proc files are read with plain syscalls: this runs for every process
// every two seconds, so it must stay cheap.
bool read_small_file(const char *path, std::string &out)
{
    // Cleared first, so a caller can reuse one string for several files. After a failed read it
    // may still hold the part read so far.
    out.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    // Files in /proc report a size of 0, so the end is found by reading until read() returns 0 and
    // not by asking for the size.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Parses the leading digits and stops at the first other character, so "2400000\n" gives 2400000.
// Text without leading digits, or a number too large for 64 bits, gives 0.
std::uint64_t to_u64(std::string_view s)
{
    std::uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Splits on runs of blanks.
std::vector<std::string_view> split_ws(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        const size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n')
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
        // Only the first line is split. The break is also what ends the loop here: neither inner
        // loop steps over a newline, so i would stay where it is forever.
        if (i < s.size() && s[i] == '\n')
            break;
    }
    return out;
}

// Returns the lines without their newline. A blank line in the middle is kept as an empty view,
// but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\n', start);
        if (end == std::string_view::npos)
            end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

CpuTimes cpu_times_of(const std::vector<std::string_view> &fields)
{
    // user nice system idle iowait irq softirq steal (guest times are already
    // inside user and nice).
    CpuTimes t;
    // Starts at zero, so columns missing from the line count as 0. fields[0] is the label, hence
    // the shift by one in the loop.
    std::uint64_t v[8] = {};
    for (size_t i = 1; i < fields.size() && i <= 8; ++i)
        v[i - 1] = to_u64(fields[i]);
    // Waiting for I/O counts as idle. With user 100, system 50, idle 800 and iowait 50, total is
    // 1000 and busy is 150.
    const std::uint64_t idle = v[3] + v[4];
    t.total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    t.busy = t.total - idle;
    return t;
}

// Mount tables escape blanks and backslashes as octal (\040).
std::string unescape_mount(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string_view oct = s.substr(i + 1, 3);
            if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three
                // octal digits behind it is copied as it is.
                out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string basename_of(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The kernel cuts comm to 15 bytes; a longer program name is recovered from
// the command line: the first argument whose file name starts with comm
// (argv[0] for programs, a later one for scripts run by an interpreter).
std::string complete_name(int pid, const std::string &comm)
{
    // A shorter comm cannot have been cut, which saves reading a second file for most names.
    if (comm.size() < 15)
        return comm;
    std::string cmdline;
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    // Kernel threads and zombies have an empty command line, so comm has to do.
    if (!read_small_file(path.c_str(), cmdline) || cmdline.empty())
        return comm;
    size_t start = 0;
    while (start < cmdline.size()) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos)
            end = cmdline.size();
        std::string arg = basename_of(std::string_view(cmdline).substr(start, end - start));
        // Some programs rewrite argv[0] as "name: detail".
        if (const size_t colon = arg.find(':'); colon != std::string::npos && colon >= comm.size())
            arg.resize(colon);
        // Must be strictly longer: a name of exactly 15 bytes was not cut and comm already holds
        // it. For comm "gnome-terminal-" the argument "/usr/libexec/gnome-terminal-server" gives
        // "gnome-terminal-server".
        if (arg.size() > comm.size() && arg.compare(0, comm.size(), comm) == 0)
            return arg;
        start = end + 1;
    }
    return comm;
}

std::optional<ProcessInfo> parse_stat(int pid, const std::string &text, bool complete)
{
    // The name may itself hold blanks and parentheses, so it runs from the first "(" to the last
    // ")". In "12 (a) b) S" the name is "a) b", and splitting starts only behind it.
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    const auto f = split_ws(std::string_view(text).substr(close + 1));
    // f[0] is field 3 (state) of proc(5).
    if (f.size() < 22)
        return std::nullopt;
    ProcessInfo p;
    p.pid = pid;
    p.name = text.substr(open + 1, close - open - 1);
    if (complete)
        p.name = complete_name(pid, p.name);
    // Fields 14 and 15, the user and system time, both in clock ticks.
    p.cpu_ticks = to_u64(f[11]) + to_u64(f[12]);
    // Field 22, in ticks since boot. It stays the same for the life of the process, so
    // end_processes uses it to notice a reused pid.
    p.start_time = to_u64(f[19]);
    static const long page = ::sysconf(_SC_PAGESIZE);
    // The kernel gives resident memory in pages: 2560 pages of 4096 bytes are 10485760 bytes.
    p.rss = to_u64(f[21]) * static_cast<std::uint64_t>(page > 0 ? page : 4096);
    return p;
}

std::optional<ProcessInfo> read_process_impl(int pid, bool complete)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::string text;
    if (!read_small_file(path, text))
        return std::nullopt;
    return parse_stat(pid, text, complete);
}

// Returns -1 with errno set on failure. The ENOSYS branch makes a build without this call look
// like a kernel without it, so end_processes needs just one fallback.
int pidfd_open(int pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_send(int fd, int sig)
{
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

std::optional<CpuSample> read_cpu()
{
    std::string text;
    if (!read_small_file("/proc/stat", text))
        return std::nullopt;
    CpuSample s;
    bool have_all = false;
    for (auto line : lines_of(text)) {
        if (line.rfind("cpu", 0) != 0)
            break; // the cpu lines come first
        const auto fields = split_ws(line);
        if (fields.empty())
            continue;
        // Plain "cpu" is the sum over all cores; "cpu0", "cpu1" and so on are single cores, stored
        // in the order of their lines.
        if (fields[0] == "cpu") {
            s.all = cpu_times_of(fields);
            have_all = true;
        } else {
            s.per_core.push_back(cpu_times_of(fields));
        }
    }
    if (!have_all)
        return std::nullopt;
    return s;
}

int cpu_count()
{
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // At least 1, so the result can be used as a divisor.
    return n > 0 ? static_cast<int>(n) : 1;
}

double cpu_freq_mhz()
{
    double sum = 0;
    int n = 0;
    std::string text;
    for (int i = 0;; ++i) {
        const std::string path = "/sys/devices/system/cpu/cpu" + std::to_string(i) + "/cpufreq/scaling_cur_freq";
        // Cores are probed from 0 upwards and the first one without a readable file ends the
        // search. The result is the mean of those found.
        if (!read_small_file(path.c_str(), text))
            break;
        sum += static_cast<double>(to_u64(text)) / 1000.0; // kHz
        ++n;
    }
    if (n > 0)
        return sum / n;
    // Virtual machines often have no cpufreq; /proc/cpuinfo still tells.
    if (!read_small_file("/proc/cpuinfo", text))
        return 0;
    for (auto line : lines_of(text)) {
        if (line.rfind("cpu MHz", 0) != 0)
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        // atof skips the blank after the colon and keeps the decimals; to_u64 does neither.
        sum += std::atof(std::string(line.substr(colon + 1)).c_str());
        ++n;
    }
    return n > 0 ? sum / n : 0;
}

std::optional<Memory> read_memory()
{
    std::string text;
    if (!read_small_file("/proc/meminfo", text))
        return std::nullopt;
    std::uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0, swap_total = 0, swap_free = 0;
    bool have_available = false;
    for (auto line : lines_of(text)) {
        const auto f = split_ws(line);
        if (f.size() < 2)
            continue;
        // The file counts in units of 1024 bytes; everything from here on is in bytes.
        const std::uint64_t kb = to_u64(f[1]) * 1024;
        if (f[0] == "MemTotal:")
            total = kb;
        else if (f[0] == "MemAvailable:")
            available = kb, have_available = true;
        else if (f[0] == "MemFree:")
            free = kb;
        else if (f[0] == "Buffers:")
            buffers = kb;
        else if (f[0] == "Cached:")
            cached = kb;
        else if (f[0] == "SwapTotal:")
            swap_total = kb;
        else if (f[0] == "SwapFree:")
            swap_free = kb;
    }
    if (total == 0)
        return std::nullopt;
    // Older kernels have no MemAvailable, so it is estimated. The separate flag keeps a reported
    // value of 0 from being taken for a missing line.
    if (!have_available)
        available = free + buffers + cached;
    Memory m;
    m.total = total;
    // The values are unsigned, so a plain subtraction would wrap to a huge number if available
    // exceeded total.
    m.used = total > available ? total - available : 0;
    m.swap_total = swap_total;
    m.swap_used = swap_total > swap_free ? swap_total - swap_free : 0;
    return m;
}

std::vector<Partition> physical_partitions()
{
    std::unordered_set<std::string> physical_types;
    std::string text;
    if (read_small_file("/proc/filesystems", text)) {
        for (auto line : lines_of(text)) {
            // "nodev" marks filesystems that need no block device, such as proc and tmpfs; the
            // remaining types are the ones kept.
            if (line.rfind("nodev", 0) == 0)
                continue;
            const auto f = split_ws(line);
            if (!f.empty())
                physical_types.insert(std::string(f[0]));
        }
    }
    // Added by hand, so that FUSE filesystems on block devices count even when the list lacks the
    // type or could not be read.
    physical_types.insert("fuseblk");

    std::vector<Partition> out;
    if (!read_small_file("/proc/self/mounts", text))
        return out;
    std::unordered_set<std::string> seen;
    for (auto line : lines_of(text)) {
        const auto f = split_ws(line);
        if (f.size() < 4)
            continue;
        // Unescaping comes after the split: a blank restored earlier would break one mount point
        // into two fields.
        Partition p{unescape_mount(f[0]), unescape_mount(f[1]), std::string(f[2]), std::string(f[3])};
        if (p.device.rfind("/dev/", 0) != 0 || !physical_types.count(p.fstype))
            continue;
        // Mounts are taken in table order, so the first mount point of a device is the one shown.
        if (!seen.insert(p.device).second)
            continue; // a bind mount of a device already listed
        out.push_back(std::move(p));
    }
    return out;
}

std::optional<DiskUsage> disk_usage(const std::string &path)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return std::nullopt;
    DiskUsage u;
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    u.total = static_cast<std::uint64_t>(st.f_blocks) * unit;
    // f_bavail leaves out the blocks reserved for root, so used and free together can be less than
    // total.
    u.free = static_cast<std::uint64_t>(st.f_bavail) * unit;
    u.used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * unit;
    // The percentage is of the space ordinary users can fill. With 100 GB in total, 57 used, 38
    // free and 5 reserved it is 57 / 95 = 60 %, not 57 %.
    const double denom = static_cast<double>(u.used + u.free);
    u.percent = denom > 0 ? static_cast<double>(u.used) / denom * 100.0 : 0.0;
    return u;
}

std::optional<IoCounters> disk_io()
{
    std::string text;
    if (!read_small_file("/proc/diskstats", text))
        return std::nullopt;
    IoCounters c;
    struct stat st {};
    for (auto line : lines_of(text)) {
        const auto f = split_ws(line);
        if (f.size() < 10)
            continue;
        std::string name(f[2]);
        // sysfs cannot have a slash in a folder name and writes "!" instead: cciss/c0d0 becomes
        // cciss!c0d0.
        std::replace(name.begin(), name.end(), '/', '!');
        // Only whole physical disks have a "device" link in /sys/block.
        const std::string dev = "/sys/block/" + name + "/device";
        // Partitions are skipped here; their traffic is already in the figures of the whole disk
        // and would be counted twice.
        if (::stat(dev.c_str(), &st) != 0)
            continue;
        c.read_bytes += to_u64(f[5]) * 512; // always 512-byte sectors here
        c.write_bytes += to_u64(f[9]) * 512;
    }
    return c;
}

std::optional<NetCounters> net_io()
{
    std::string text;
    if (!read_small_file("/proc/net/dev", text))
        return std::nullopt;
    NetCounters c;
    const auto lines = lines_of(text);
    // The first two lines are column headings.
    for (size_t i = 2; i < lines.size(); ++i) {
        const auto line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const auto iface = split_ws(line.substr(0, colon));
        if (iface.empty() || iface[0] == "lo")
            continue;
        // Cut at the colon and not at blanks, because the first counter may follow the colon
        // directly. Eight receive columns come first, so f[0] is bytes received and f[8] bytes
        // sent.
        const auto f = split_ws(line.substr(colon + 1));
        if (f.size() < 9)
            continue;
        c.received += to_u64(f[0]);
        c.sent += to_u64(f[8]);
    }
    return c;
}

std::vector<ProcessInfo> list_processes()
{
    std::vector<int> pids;
    if (DIR *dir = ::opendir("/proc")) {
        while (dirent *e = ::readdir(dir)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            pids.push_back(std::atoi(e->d_name));
        }
        ::closedir(dir);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<ProcessInfo> out;
    out.reserve(pids.size());
    // A process may end between the listing and this read; it is then left out without an error.
    for (int pid : pids) {
        if (auto p = read_process_impl(pid, true))
            out.push_back(std::move(*p));
    }
    return out;
}

std::optional<ProcessInfo> read_process(int pid)
{
    return read_process_impl(pid, true);
}

// Divides cpu_ticks and start_time into seconds: at 100 ticks per second, 250 ticks are 2.5 s.
long ticks_per_second()
{
    static const long hz = [] {
        const long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100;
    }();
    return hz;
}

// Works in three passes: SIGTERM to each process, one shared wait of about wait_ms at most, then
// SIGKILL to those still running. results[i] belongs to procs[i]; it starts as Gone, and Ended is
// set once SIGTERM has been accepted.
std::vector<EndResult> end_processes(const std::vector<ProcessRef> &procs, int wait_ms)
{
    std::vector<EndResult> results(procs.size(), EndResult::Gone);
    std::vector<int> fds(procs.size(), -1);
    std::vector<bool> signalled(procs.size(), false);

    for (size_t i = 0; i < procs.size(); ++i) {
        const ProcessRef &ref = procs[i];
        // kill() takes 0 and negative ids as process groups, or as every process it may signal, so
        // they must not get through.
        if (ref.pid <= 0)
            continue;
        // Take a handle first, then check that the id still is the program we
        // listed: from then on the handle cannot point at a newcomer.
        const int fd = pidfd_open(ref.pid);
        // Any failure other than ESRCH, such as a kernel without pidfds, falls back to signalling
        // by pid.
        const bool have_fd = fd >= 0;
        if (!have_fd && errno == ESRCH)
            continue;
        const auto now = read_process_impl(ref.pid, false);
        if (!now) {
            if (have_fd)
                ::close(fd);
            continue;
        }
        if (now->start_time != ref.start_time) {
            results[i] = EndResult::Replaced;
            if (have_fd)
                ::close(fd);
            continue;
        }
        const int rc = have_fd ? pidfd_send(fd, SIGTERM) : ::kill(ref.pid, SIGTERM);
        if (rc != 0) {
            // errno is read before close(), which could overwrite it.
            results[i] = errno == EPERM ? EndResult::Denied : EndResult::Gone;
            if (have_fd)
                ::close(fd);
            continue;
        }
        // The final loop now owns the handle and closes it. It is -1 when the pid fallback was
        // used.
        fds[i] = fd;
        signalled[i] = true;
        results[i] = EndResult::Ended;
    }

    // Wait for all of them together, so ending twenty processes costs one
    // wait and not twenty.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    auto still_running = [&](size_t i) {
        if (!signalled[i])
            return false;
        if (fds[i] >= 0) {
            pollfd p{fds[i], POLLIN, 0};
            // A pidfd becomes readable when its process exits, so a poll that returns 0 at once
            // means it still runs.
            return ::poll(&p, 1, 0) == 0;
        }
        const auto now = read_process_impl(procs[i].pid, false);
        // Without a handle, the start time rules out a newcomer with the same pid, and a resident
        // size of 0 marks a zombie that has ended but was not yet reaped by its parent.
        return now && now->start_time == procs[i].start_time && now->rss != 0;
    };
    for (;;) {
        bool any = false;
        for (size_t i = 0; i < procs.size(); ++i)
            any = any || still_running(i);
        // Checked before sleeping, so processes that end at once cost no delay.
        if (!any || std::chrono::steady_clock::now() >= deadline)
            break;
        ::usleep(20 * 1000);
    }
    for (size_t i = 0; i < procs.size(); ++i) {
        // Asked again just before the kill, since a process may have ended after the last round of
        // the wait.
        if (still_running(i)) {
            if (fds[i] >= 0)
                pidfd_send(fds[i], SIGKILL);
            else
                ::kill(procs[i].pid, SIGKILL);
        }
        if (fds[i] >= 0)
            ::close(fds[i]);
    }
    return results;
}

} // namespace platform::stats
