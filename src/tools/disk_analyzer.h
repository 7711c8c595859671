#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What takes space on a drive or in a folder: one walk of the tree, the largest
// files, the folders ranked by total size, removal of chosen items and a text
// report. Paths are kept as the system's bytes (std::string), so that a name
// that is not valid UTF-8 can still be found and removed; display_path() makes
// them readable.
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

struct Outcome {
    bool ok = false;
    QString message;
};

// "0 B", "1023 B", "1.00 KB", ... up to "TB"; negatives get a leading "-".
QString format_size(double size_bytes);

// A path made readable: invalid UTF-8 bytes become U+FFFD.
QString display_path(const std::string &path);
// The last component of a path, or the whole path when that is empty ("/").
QString display_name(const std::string &path);

// Where the user would start: the home folder, then every writable mounted
// disk (mount points), without repeats.
std::vector<std::string> get_available_drives();

// Space of the volume holding the path; all zeros on failure.
DiskInfo get_disk_info(const std::string &path);

// Empty when `path` may be removed as part of a scan of `root`; otherwise the
// Portuguese reason. Refused: the root itself, "/", the home folder, a mount
// point, anything not strictly inside the root, and any path that reaches the
// item through a symbolic link (checked with lstat, never following links).
QString check_removable(const std::string &path, const std::string &root);

// Drops from a selection the items that lie inside another selected folder
// (removing the folder removes them), and repeats; keeps the order.
std::vector<std::string> collapse_selection(const std::vector<std::string> &paths);

// One item to the desktop trash / removed for good. Never throw.
Outcome send_to_recycle_bin(const std::string &path);
Outcome permanent_delete(const std::string &path);
// The removal the screen uses: refuses what check_removable() refuses, then
// removes the item (to the trash by default). A folder is removed without
// ever following a link inside it nor crossing into another mounted disk.
Outcome delete_item(const std::string &path, const std::string &root, bool use_recycle_bin = true);

// Writes the text report (by default Documents/disco_{drive}_{stamp}.txt) and
// returns its absolute path. Throws KortavoError when it cannot be written.
QString export_results(const ScanResult &result, const QString &output_path = {});
QString default_report_path(const std::string &scan_path);

using ProgressCallback = std::function<void(std::uint64_t files, std::uint64_t folders, const QString &current)>;

// The walk itself, on the caller's thread. Stays on the root's filesystem
// (like du -x), never follows symbolic links, counts a hard-linked file once,
// skips folders it cannot read. Returns false when cancelled (result untouched).
// Throws KortavoError when the root is missing or not a folder.
// `helper_threads` read folders ahead of the walk (-1: one per spare core, up
// to 3); the result is the same for any number.
bool _scan_sync(const std::string &root, int top_n_files, int top_n_folders, const std::atomic<bool> &cancelled,
                const ProgressCallback &on_progress, ScanResult &result, int helper_threads = -1);

} // namespace disk_analyzer

// Runs scans on its own worker threads. Only the newest scan reports; once
// cancel() has returned, the cancelled scan calls none of its callbacks.
// Callbacks run on the worker thread and must not call back into the Scanner.
class Scanner {
public:
    using DoneCallback = std::function<void(const disk_analyzer::ScanResult &)>;
    using ErrorCallback = std::function<void(const QString &message)>;

    Scanner() = default;
    ~Scanner(); // cancels and joins every scan
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    void scan(const std::string &root, int top_n_files = disk_analyzer::DEFAULT_TOP_FILES,
              int top_n_folders = disk_analyzer::DEFAULT_TOP_FOLDERS, disk_analyzer::ProgressCallback on_progress = {},
              DoneCallback on_done = {}, ErrorCallback on_error = {});
    void cancel();
    // Blocks until every scan thread has ended (tests, shutdown).
    void wait();

private:
    struct Job {
        std::thread thread;
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
        std::mutex report; // held while a callback runs
    };
    void reap_finished();

    std::mutex mutex_;
    std::vector<std::shared_ptr<Job>> jobs_;
    std::shared_ptr<Job> current_;
};
