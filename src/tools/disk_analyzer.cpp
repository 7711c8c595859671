/*
 * Supplies the path, size and volume helpers that scanning, removal and reporting build on. Paths
 * stay raw bytes until a display function converts them, so displayed text should not be used to
 * reach a file. The functions keep no state between calls.
 */
#include "tools/disk_analyzer.h"

#include "platform/system_stats.h"
#include "tools/paths.h"

#include <QStringList>

#include <sys/stat.h>
#include <unordered_set>

namespace disk_analyzer {

namespace detail {

// Empty pieces are skipped, so "/a//b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> split_components(const std::string &rel)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos)
            end = rel.size();
        if (end > start)
            out.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// For example, "/a//./b/" becomes "/a/b". When the result is false, out may be untouched or half
// built, so it must not be used.
bool normalise(const std::string &path, std::string &out)
{
    if (path.empty() || path[0] != '/')
        return false;
    out.clear();
    for (const std::string &c : split_components(path)) {
        if (c == ".")
            continue;
        if (c == "..")
            return false;
        out += '/';
        out += c;
    }
    if (out.empty())
        out.push_back('/'); // `out = "/"` trips a false -Wrestrict in GCC 12 here
    return true;
}

} // namespace detail

QString format_size(double size_bytes)
{
    if (size_bytes == 0)
        return "0 B";
    if (size_bytes < 0)
        return "-" + format_size(-size_bytes);
    static const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    // Stops at TB, the last unit, so larger sizes just grow in number. 1536 is divided once and
    // shows "1.50 KB".
    while (size_bytes >= 1024 && unit < 4) {
        size_bytes /= 1024;
        ++unit;
    }
    if (unit == 0)
        return QString::number(static_cast<long long>(size_bytes)) + " B";
    return QString::number(size_bytes, 'f', 2) + " " + units[unit];
}

QString display_path(const std::string &path)
{
    return QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
}

QString display_name(const std::string &path)
{
    std::string p = path;
    // Trailing slashes go first so that "/mnt/data/" gives "data"; a lone "/" is kept.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    return display_path(name.empty() ? path : name);
}

std::vector<std::string> get_available_drives()
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string &p) {
        struct stat st {};
        // The insert into seen comes last, so only existing directories are recorded. Repeats are
        // recognised by identical path text.
        if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !seen.insert(p).second)
            return;
        out.push_back(p);
    };
    add(paths::home_dir().string());
    for (const auto &part : platform::stats::physical_partitions()) {
        const QStringList options = QString::fromStdString(part.options).split(',');
        // Splitting the options first makes "rw" match as a whole option, not as part of another.
        if (options.contains("rw"))
            add(part.mountpoint);
    }
    return out;
}

DiskInfo get_disk_info(const std::string &path)
{
    DiskInfo info;
    const auto usage = platform::stats::disk_usage(path);
    if (!usage)
        return info;
    info.total = usage->total;
    info.used = usage->used;
    info.free = usage->free;
    // A volume reporting zero total bytes gives 0 percent instead of a division by zero.
    info.percent_used = info.total ? double(info.used) / double(info.total) * 100.0 : 0.0;
    return info;
}

QString group_thousands(std::uint64_t n)
{
    QString digits = QString::number(n);
    // Working from the right keeps the remaining positions valid: 1234567 becomes 1234,567 and
    // then 1,234,567.
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, ',');
    return digits;
}

} // namespace disk_analyzer
