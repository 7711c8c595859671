#pragma once

#include "tools/disk_analyzer.h"
#include "tools/job_runner.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

// Removal of items found by a scan: the safety checks, the removal itself
// (to the trash or for good) and the engine that removes a selection in the
// background.
namespace disk_analyzer {

struct Outcome {
    bool ok = false;
    QString message;
};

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

// What a removal of a selection did.
struct RemovalReport {
    int asked = 0;             // items after collapsing the selection
    int removed_count = 0;
    std::uint64_t freed = 0;   // the listed sizes of the removed items
    QStringList failures;      // "name: reason", in selection order
    std::vector<Item> removed; // each removed item with its listed size
};

// Removes a selection of a scan of `root` (each item with the size the scan
// listed) on the caller's thread, item by item through delete_item(); a
// folder selected with items inside it is removed and counted once. Throws
// JobCancelled between items when the job running it is cancelled.
RemovalReport remove_selection(const std::vector<Item> &selection, const std::string &root, bool use_recycle_bin);

// Brings the scan a removal came from up to date: folders that held a removed
// item and the total shrink by its size, entries that no longer exist leave
// the lists, and folders are ranked again. Only for that scan's own result.
void apply_removal(ScanResult &scan, const RemovalReport &report);

namespace detail {
// Runs inside delete_item() after the item passed its checks, just before it
// is moved or deleted; tests change the tree there. Empty: nothing runs.
void set_before_move_hook(std::function<void()> hook);
} // namespace detail

} // namespace disk_analyzer

// Removes a selection in the background, one batch at a time. Ends every batch
// with exactly one of on_done / on_error (a cancel stops between items).
class Remover {
public:
    using DoneCallback = std::function<void(const disk_analyzer::RemovalReport &)>;
    using ErrorCallback = std::function<void(const QString &message)>;

    Remover() = default;
    ~Remover();
    Remover(const Remover &) = delete;
    Remover &operator=(const Remover &) = delete;

    void remove(std::vector<disk_analyzer::Item> selection, std::string root, bool use_recycle_bin, DoneCallback on_done,
                ErrorCallback on_error = {});
    bool busy() const;
    void cancel();
    void wait();

private:
    JobRunner runner_; // last: destroyed (cancelled and joined) first
};
