#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

// What takes space on a drive or in a folder. This unit holds what the scan
// (tools/disk_scan.h), the removal (tools/disk_removal.h) and the report
// (tools/disk_report.h) share: the result of a scan, sizes and names as shown,
// and the drives to start from. Paths are kept as the system's bytes
// (std::string), so that a name that is not valid UTF-8 can still be found and
// removed; display_path() makes them readable.
namespace disk_analyzer {

inline constexpr int DEFAULT_TOP_FILES = 50;
inline constexpr int DEFAULT_TOP_FOLDERS = 30;
// Folder names never entered (exact comparison).
inline constexpr const char *IGNORED_DIRS[] = {"$Recycle.Bin", "$SysReset", "$WinREAgent", "$WINDOWS.~BT",
                                               "System Volume Information"};

struct Item {
    std::uint64_t size = 0;
    std::string path;
    bool operator==(const Item &) const = default;
};

struct ScanResult {
    std::vector<Item> top_files;   // largest first
    std::vector<Item> top_folders; // largest first; the root takes part
    std::uint64_t total_files_count = 0;
    std::uint64_t total_folders_count = 0; // the root included
    std::uint64_t total_size = 0;
    double scan_duration = 0; // seconds
    std::string scan_path;    // the root as passed
};

struct DiskInfo {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
    double percent_used = 0;
};

// "0 B", "1023 B", "1.00 KB", ... up to "TB"; negatives get a leading "-".
QString format_size(double size_bytes);
// "1,234,567".
QString group_thousands(std::uint64_t n);

// A path made readable: invalid UTF-8 bytes become U+FFFD.
QString display_path(const std::string &path);
// The last component of a path, or the whole path when that is empty ("/").
QString display_name(const std::string &path);

// Where the user would start: the home folder, then every writable mounted
// disk (mount points), without repeats.
std::vector<std::string> get_available_drives();

// Space of the volume holding the path; all zeros on failure.
DiskInfo get_disk_info(const std::string &path);

// Pieces the scan and the removal both walk with.
namespace detail {

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// The non-empty components of a path, in order.
std::vector<std::string> split_components(const std::string &rel);

// Collapses repeated slashes, drops "." components and a trailing slash.
// Returns false for a relative path or one with ".." (never resolved here).
bool normalise(const std::string &path, std::string &out);

} // namespace detail

} // namespace disk_analyzer
