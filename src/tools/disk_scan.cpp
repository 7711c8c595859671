#include "tools/disk_scan.h"

#include "tools/error.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace disk_analyzer {

namespace {

using detail::Fd;
using detail::split_components;

std::string join(const std::string &dir, const char *name)
{
    std::string out = dir;
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

// The folder's path as shown in the progress line.
QString short_folder(const std::string &path)
{
    const QString text = display_path(path);
    return text.size() > 55 ? "..." + text.right(52) : text;
}

// Opens a folder under the scanned root one component at a time, never
// following a link: used where a path is too long for the kernel in one go.
int open_below(int root_fd, const std::string &rel)
{
    Fd cur(::dup(root_fd));
    for (const std::string &c : split_components(rel)) {
        Fd next(::openat(cur.fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0)
            return -1;
        cur = std::move(next);
    }
    const int fd = cur.fd;
    cur.fd = -1;
    return fd;
}

// One folder's entries as read from the disk: what the walk needs of each.
struct Entry {
    std::string name;
    bool dir = false;
    std::uint64_t size = 0;
    std::uint64_t ino = 0;
    std::uint64_t nlink = 1;
    dev_t dev = 0;
};

struct Listing {
    std::string path;
    bool ok = false; // false: the folder could not be opened
    std::vector<Entry> entries;
    int state = 0;   // 0 waiting, 1 being read, 2 read (guarded by Lister's lock)
};

void read_listing(Listing &l, const std::string &root, int root_fd, bool is_root, const std::atomic<bool> &cancelled)
{
    Fd dir_fd;
    if (is_root)
        dir_fd = Fd(::dup(root_fd));
    else if (l.path.size() < PATH_MAX - 256)
        dir_fd = Fd(::open(l.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    else
        dir_fd = Fd(open_below(root_fd, l.path.substr(root.size())));
    DIR *dir = dir_fd.fd >= 0 ? ::fdopendir(dir_fd.fd) : nullptr;
    if (!dir)
        return;
    dir_fd.fd = -1; // owned by the DIR now
    const int dfd = ::dirfd(dir);
    l.ok = true;
    unsigned since_check = 0;
    while (dirent *e = ::readdir(dir)) {
        if (++since_check == 512) {
            since_check = 0;
            if (cancelled.load(std::memory_order_relaxed))
                break;
        }
        const char *name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        const unsigned char type = e->d_type;
        if (type == DT_LNK || type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK)
            continue;
        struct stat st {};
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // vanished or unreadable
        if (S_ISREG(st.st_mode))
            l.entries.push_back({name, false, std::uint64_t(st.st_size), std::uint64_t(st.st_ino),
                                 std::uint64_t(st.st_nlink), st.st_dev});
        else if (S_ISDIR(st.st_mode))
            l.entries.push_back({name, true, 0, std::uint64_t(st.st_ino), 1, st.st_dev});
    }
    ::closedir(dir);
}

// Reads folders ahead of the walk on helper threads, in the order the walk
// will reach them (newest first, as the walk's stack), so the kernel work of
// listing and stat-ing runs on every core while the walk itself, and so its
// order and results, stays exactly that of a single thread.
class Lister {
public:
    Lister(const std::string &root, int root_fd, const std::atomic<bool> &cancelled, int threads)
        : root_(root), root_fd_(root_fd), cancelled_(cancelled)
    {
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned helpers = threads >= 0 ? unsigned(threads) : cores > 1 ? std::min(cores - 1, 3u) : 0u;
        for (unsigned i = 0; i < helpers; ++i)
            threads_.emplace_back([this] { run(); });
    }
    ~Lister()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto &t : threads_)
            t.join();
    }

    std::shared_ptr<Listing> submit(const std::string &path)
    {
        if (threads_.empty())
            return nullptr;
        auto l = std::make_shared<Listing>();
        l->path = path;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(l);
        }
        work_.notify_one();
        return l;
    }

    // True when the listing has been read ahead; false when nobody started it
    // (the caller reads it itself) or the scan was cancelled meanwhile. While
    // a helper is still reading it, the walk reads the next waiting folder
    // itself instead of idling, so every core lists folders.
    bool take(Listing &l, const std::atomic<bool> &cancelled)
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (l.state == 2) {
                --ahead_;
                work_.notify_one();
                return true;
            }
            if (l.state == 0) {
                l.state = 1;
                return false;
            }
            if (cancelled.load(std::memory_order_relaxed))
                return false;
            if (std::shared_ptr<Listing> other = next_waiting()) {
                read_locked(lock, *other);
                continue;
            }
            done_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

private:
    static constexpr int MAX_AHEAD = 256; // read listings waiting for the walk

    // The newest queued listing nobody has started (the walk reaches the
    // newest first), or null. Called with the lock held.
    std::shared_ptr<Listing> next_waiting()
    {
        while (!queue_.empty() && ahead_ < MAX_AHEAD) {
            std::shared_ptr<Listing> l = std::move(queue_.back());
            queue_.pop_back();
            if (l->state == 0 && l.use_count() > 1) // not taken over by the walk, nor dropped
                return l;
        }
        return nullptr;
    }

    // Reads `l` with the lock released, then marks it read.
    void read_locked(std::unique_lock<std::mutex> &lock, Listing &l)
    {
        l.state = 1;
        lock.unlock();
        if (!cancelled_.load(std::memory_order_relaxed))
            read_listing(l, root_, root_fd_, false, cancelled_);
        lock.lock();
        l.state = 2;
        ++ahead_;
        done_.notify_all();
    }

    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stopping_ || (!queue_.empty() && ahead_ < MAX_AHEAD); });
            if (stopping_)
                return;
            if (std::shared_ptr<Listing> l = next_waiting())
                read_locked(lock, *l);
        }
    }

    const std::string &root_;
    const int root_fd_;
    const std::atomic<bool> &cancelled_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::vector<std::shared_ptr<Listing>> queue_;
    int ahead_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace

bool _scan_sync(const std::string &root, int top_n_files, int top_n_folders, const std::atomic<bool> &cancelled,
                const ProgressCallback &on_progress, ScanResult &result, int helper_threads)
{
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();

    const std::string shown = display_path(root).toStdString();
    const std::string no_access = "Sem permissão para ler a pasta: " + shown;
    struct stat root_st {};
    if (::stat(root.c_str(), &root_st) != 0)
        throw KortavoError(errno == EACCES ? no_access : "Pasta não encontrada: " + shown);
    if (!S_ISDIR(root_st.st_mode))
        throw KortavoError("Não é uma pasta: " + shown);
    const dev_t root_dev = root_st.st_dev;
    // A sub-folder that cannot be read counts as empty, but a root that cannot
    // be read would give "0 B" for a folder that may be full: that is an error.
    // Listing needs read permission and measuring the entries needs search
    // permission, so both are checked for the user the program runs as.
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.fd < 0 || ::faccessat(root_fd.fd, ".", R_OK | X_OK, AT_EACCESS) != 0) {
        const int err = errno;
        std::fprintf(stderr, "disk scan: cannot read %s: %s\n", root.c_str(), std::strerror(err));
        throw KortavoError(err == EACCES || err == EPERM ? no_access : "Não foi possível ler a pasta: " + shown);
    }

    // Folders waiting for their second visit or first visit. Slots are reused
    // once a folder is finished, so memory follows the depth and breadth of
    // the pending work, not the size of the tree.
    struct Folder {
        std::string path;
        std::uint64_t total = 0;
        std::int64_t parent = -1;
        std::uint64_t order = 0; // first-visit order, for ties
        std::shared_ptr<Listing> listing; // read ahead by a helper, when one took it
    };
    std::vector<Folder> slots;
    std::vector<size_t> free_slots;
    auto new_slot = [&](std::string path, std::int64_t parent) {
        size_t i;
        if (!free_slots.empty()) {
            i = free_slots.back();
            free_slots.pop_back();
            slots[i] = Folder{std::move(path), 0, parent, 0, nullptr};
        } else {
            i = slots.size();
            slots.push_back(Folder{std::move(path), 0, parent, 0, nullptr});
        }
        return i;
    };
    struct Step {
        size_t slot;
        bool first;
    };
    std::vector<Step> stack{{new_slot(root, -1), true}};
    Lister lister(root, root_fd.fd, cancelled, helper_threads);

    // Largest files: a min-heap on size.
    auto file_less = [](const Item &a, const Item &b) { return a.size > b.size; };
    std::vector<Item> files_heap;
    // Largest folders: a heap whose top is the weakest kept folder (smaller
    // total, or equal total first visited later).
    struct Ranked {
        std::uint64_t total;
        std::uint64_t order;
        std::string path;
    };
    auto folder_better = [](const Ranked &a, const Ranked &b) {
        return a.total != b.total ? a.total > b.total : a.order < b.order;
    };
    std::vector<Ranked> folders_heap;

    std::unordered_set<std::uint64_t> seen_links; // inodes of files with several names
    std::uint64_t files = 0, folders_done = 0, visits = 0, root_total = 0;
    auto last_report = clock::now();
    bool reported = false;

    while (!stack.empty()) {
        if (cancelled.load(std::memory_order_relaxed))
            return false;
        const Step step = stack.back();
        stack.pop_back();
        Folder &folder = slots[step.slot];

        if (!step.first) {
            ++folders_done;
            if (top_n_folders > 0) {
                Ranked r{folder.total, folder.order, {}};
                if (int(folders_heap.size()) < top_n_folders) {
                    r.path = std::move(folder.path);
                    folders_heap.push_back(std::move(r));
                    std::push_heap(folders_heap.begin(), folders_heap.end(), folder_better);
                } else if (folder_better(r, folders_heap.front())) {
                    std::pop_heap(folders_heap.begin(), folders_heap.end(), folder_better);
                    r.path = std::move(folder.path);
                    folders_heap.back() = std::move(r);
                    std::push_heap(folders_heap.begin(), folders_heap.end(), folder_better);
                }
            }
            if (folder.parent >= 0)
                slots[size_t(folder.parent)].total += folder.total;
            else
                root_total = folder.total;
            folder.path.clear();
            folder.path.shrink_to_fit();
            free_slots.push_back(step.slot);
            continue;
        }

        folder.order = visits++;
        stack.push_back({step.slot, false});

        // Re-read the path: new_slot() below may move the slots.
        const std::string dir_path = folder.path;
        const std::int64_t parent_slot = std::int64_t(step.slot);
        std::shared_ptr<Listing> listing = std::move(folder.listing);
        const bool read_ahead = listing && lister.take(*listing, cancelled);
        if (cancelled.load(std::memory_order_relaxed))
            return false;
        if (!read_ahead) {
            if (!listing) {
                listing = std::make_shared<Listing>();
                listing->path = dir_path;
            }
            read_listing(*listing, root, root_fd.fd, folder.parent < 0, cancelled);
            if (cancelled.load(std::memory_order_relaxed))
                return false;
        }
        if (!listing->ok)
            continue; // unreadable: finished later with a total of 0

        std::uint64_t dir_total = 0;
        for (const Entry &e : listing->entries) {
            if (!e.dir) {
                if (e.nlink > 1) {
                    // One filesystem only, so the inode number alone names the file.
                    if (!seen_links.insert(e.ino).second)
                        continue;
                }
                dir_total += e.size;
                ++files;
                if (top_n_files > 0) {
                    if (int(files_heap.size()) < top_n_files) {
                        files_heap.push_back({e.size, join(dir_path, e.name.c_str())});
                        std::push_heap(files_heap.begin(), files_heap.end(), file_less);
                    } else if (e.size > files_heap.front().size) {
                        std::pop_heap(files_heap.begin(), files_heap.end(), file_less);
                        files_heap.back() = {e.size, join(dir_path, e.name.c_str())};
                        std::push_heap(files_heap.begin(), files_heap.end(), file_less);
                    }
                }
            } else {
                if (e.dev != root_dev)
                    continue; // another filesystem mounted here
                if (std::any_of(std::begin(IGNORED_DIRS), std::end(IGNORED_DIRS),
                                [&e](const char *ignored) { return e.name == ignored; }))
                    continue;
                const size_t child = new_slot(join(dir_path, e.name.c_str()), parent_slot);
                stack.push_back({child, true});
                slots[child].listing = lister.submit(slots[child].path);
            }
        }
        slots[size_t(parent_slot)].total += dir_total;

        if (on_progress) {
            const auto now = clock::now();
            if (!reported || now - last_report >= std::chrono::milliseconds(200)) {
                reported = true;
                last_report = now;
                on_progress(files, folders_done, short_folder(dir_path));
            }
        }
    }

    result = ScanResult{};
    std::sort_heap(files_heap.begin(), files_heap.end(), file_less);
    result.top_files = std::move(files_heap);
    std::sort(folders_heap.begin(), folders_heap.end(), folder_better);
    for (Ranked &r : folders_heap)
        result.top_folders.push_back({r.total, std::move(r.path)});
    result.total_files_count = files;
    result.total_folders_count = folders_done;
    result.total_size = root_total;
    result.scan_duration = std::chrono::duration<double>(clock::now() - started).count();
    result.scan_path = root;
    return true;
}

} // namespace disk_analyzer

// ---------------------------------------------------------------- Scanner

Scanner::~Scanner()
{
    runner_.cancel();
    runner_.wait();
}

void Scanner::scan(const std::string &root, int top_n_files, int top_n_folders, disk_analyzer::ProgressCallback on_progress,
                   DoneCallback on_done, ErrorCallback on_error)
{
    cancel(); // only the newest scan reports
    runner_.start([this, root, top_n_files, top_n_folders, on_progress = std::move(on_progress),
                   on_done = std::move(on_done), on_error = std::move(on_error)](const CancelToken &token) {
        auto report = [this, &token](const auto &fn) {
            std::lock_guard guard(report_);
            if (!token.cancelled())
                fn();
        };
        disk_analyzer::ProgressCallback progress;
        if (on_progress)
            progress = [&](std::uint64_t files, std::uint64_t folders, const QString &current) {
                report([&] { on_progress(files, folders, current); });
            };
        try {
            disk_analyzer::ScanResult result;
            if (disk_analyzer::_scan_sync(root, top_n_files, top_n_folders, *token.flag(), progress, result)) {
                if (on_done)
                    report([&] { on_done(result); });
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "disk scan of %s: %s\n", root.c_str(), e.what());
            if (on_error)
                report([&] { on_error(job::error_message(e)); });
        }
    });
}

void Scanner::cancel()
{
    runner_.cancel();
    // Wait out a callback already running, so none runs after we return.
    std::lock_guard guard(report_);
}

void Scanner::wait()
{
    runner_.wait();
}
