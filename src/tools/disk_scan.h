#pragma once

#include "tools/disk_analyzer.h"
#include "tools/job_runner.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// The walk of a folder tree that finds what takes space, and the engine that
// runs it in the background.
namespace disk_analyzer {

using ProgressCallback = std::function<void(std::uint64_t files, std::uint64_t folders, const QString &current)>;

// The walk itself, on the caller's thread. Stays on the root's filesystem
// (like du -x), never follows symbolic links, counts a hard-linked file once,
// skips folders it cannot read. Returns false when cancelled (result untouched).
// Throws KortavoError when the root is missing, not a folder or not readable
// (unreadable folders below it count as empty).
// `helper_threads` read folders ahead of the walk (-1: one per spare core, up
// to 3); the result is the same for any number.
bool _scan_sync(const std::string &root, int top_n_files, int top_n_folders, const std::atomic<bool> &cancelled,
                const ProgressCallback &on_progress, ScanResult &result, int helper_threads = -1);

} // namespace disk_analyzer

// Runs scans on the job runner. Only the newest scan reports; once cancel()
// has returned, the cancelled scan calls none of its callbacks. Callbacks run
// on the worker thread and must not call back into the Scanner. A cancelled
// scan ends silently (the screen already shows "Cancelado.").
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
    // Blocks until every scan has ended (tests, shutdown).
    void wait();

private:
    std::mutex report_; // held while a callback runs
    JobRunner runner_;  // last: destroyed (cancelled and joined) first
};
