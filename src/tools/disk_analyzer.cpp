#include "tools/disk_analyzer.h"

#include "platform/system_stats.h"
#include "platform/trash.h"
#include "tools/error.h"
#include "tools/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace disk_analyzer {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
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

std::string join(const std::string &dir, const char *name)
{
    std::string out = dir;
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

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

// Collapses repeated slashes, drops "." components and a trailing slash.
// Returns false for a relative path or one with ".." (never resolved here).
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
        out = "/";
    return true;
}

// The folder's path as shown in the progress line.
QString short_folder(const std::string &path)
{
    const QString text = display_path(path);
    return text.size() > 55 ? "..." + text.right(52) : text;
}

QString group_thousands(std::uint64_t n)
{
    QString digits = QString::number(n);
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, ',');
    return digits;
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

    // True when a helper has read the listing; false when nobody started it
    // (the caller reads it itself) or the scan was cancelled meanwhile.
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
            done_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

private:
    static constexpr int MAX_AHEAD = 256; // read listings waiting for the walk

    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stopping_ || (!queue_.empty() && ahead_ < MAX_AHEAD); });
            if (stopping_)
                return;
            std::shared_ptr<Listing> l = std::move(queue_.back());
            queue_.pop_back();
            if (l->state != 0 || l.use_count() == 1)
                continue; // taken over by the walk, or dropped
            l->state = 1;
            lock.unlock();
            if (!cancelled_.load(std::memory_order_relaxed))
                read_listing(*l, root_, root_fd_, false, cancelled_);
            lock.lock();
            l->state = 2;
            ++ahead_;
            done_.notify_all();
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

QString format_size(double size_bytes)
{
    if (size_bytes == 0)
        return "0 B";
    if (size_bytes < 0)
        return "-" + format_size(-size_bytes);
    static const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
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
        if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !seen.insert(p).second)
            return;
        out.push_back(p);
    };
    add(paths::home_dir().string());
    for (const auto &part : platform::stats::physical_partitions()) {
        const QStringList options = QString::fromStdString(part.options).split(',');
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
    info.percent_used = info.total ? double(info.used) / double(info.total) * 100.0 : 0.0;
    return info;
}

// ---------------------------------------------------------------- the walk

bool _scan_sync(const std::string &root, int top_n_files, int top_n_folders, const std::atomic<bool> &cancelled,
                const ProgressCallback &on_progress, ScanResult &result, int helper_threads)
{
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();

    struct stat root_st {};
    if (::stat(root.c_str(), &root_st) != 0)
        throw KortavoError("Pasta não encontrada: " + display_path(root).toStdString());
    if (!S_ISDIR(root_st.st_mode))
        throw KortavoError("Não é uma pasta: " + display_path(root).toStdString());
    const dev_t root_dev = root_st.st_dev;
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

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

// ---------------------------------------------------------------- removal

namespace {

// The parent folder of an item of a scan, opened component by component from
// the root without following any link, and the item's name in it.
struct Resolved {
    Fd parent;
    std::string leaf;
    dev_t root_dev = 0;
};

QString resolve_within(const std::string &path, const std::string &root, Resolved &out)
{
    std::string p, r;
    if (!normalise(path, p) || !normalise(root, r))
        return "caminho inválido";
    if (p == "/")
        return "a raiz do sistema (\"/\") nunca é removida";
    if (p == r)
        return "é a própria pasta escaneada";
    const std::string prefix = r == "/" ? r : r + "/";
    if (p.compare(0, prefix.size(), prefix) != 0)
        return "está fora da pasta escaneada";

    Fd cur(::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat root_st {};
    if (cur.fd < 0 || ::fstat(cur.fd, &root_st) != 0)
        return "a pasta escaneada não existe mais";
    out.root_dev = root_st.st_dev;

    std::vector<std::string> parts = split_components(p.substr(prefix.size()));
    out.leaf = parts.back();
    parts.pop_back();
    for (const std::string &c : parts) {
        struct stat st {};
        if (::fstatat(cur.fd, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return "";
        if (!S_ISDIR(st.st_mode))
            return "o caminho passa por um link ou atalho";
        if (st.st_dev != out.root_dev)
            return "fica em outro disco montado dentro da pasta";
        Fd next(::openat(cur.fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0)
            return errno == ELOOP || errno == ENOTDIR ? "o caminho passa por um link ou atalho" : "";
        cur = std::move(next);
    }

    struct stat leaf_st {};
    if (::fstatat(cur.fd, out.leaf.c_str(), &leaf_st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(leaf_st.st_mode) && leaf_st.st_dev != out.root_dev)
            return "é um ponto de montagem (outro disco)";
        // The home folder, or a folder holding it, stays.
        struct stat home_st {};
        const std::string home = paths::home_dir().string();
        if (::stat(home.c_str(), &home_st) == 0 && home_st.st_dev == leaf_st.st_dev && home_st.st_ino == leaf_st.st_ino)
            return "é a sua pasta pessoal";
        if (S_ISDIR(leaf_st.st_mode)) {
            char real_root[PATH_MAX], real_home[PATH_MAX];
            if (::realpath(r.c_str(), real_root) && ::realpath(home.c_str(), real_home)) {
                std::string real_item = std::string(real_root);
                real_item = (real_item == "/" ? real_item : real_item + "/") + p.substr(prefix.size());
                const std::string home_s(real_home);
                if (home_s.compare(0, real_item.size() + 1, real_item + "/") == 0)
                    return "contém a sua pasta pessoal";
            }
        }
    }
    out.parent = std::move(cur);
    return {};
}

// Removes an entry of an open folder: a folder with everything in it, never
// following a link and never entering another filesystem. Returns 0 or the
// first errno met.
int remove_at(int parent_fd, const char *name, dev_t dev)
{
    struct stat st {};
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;
    if (st.st_dev != dev)
        return EXDEV;
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir)) {
        const char *n = e->d_name;
        if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))))
            names.emplace_back(n);
    }
    int first_error = 0;
    for (const std::string &n : names) {
        const int e = remove_at(::dirfd(dir), n.c_str(), dev);
        if (e && e != ENOENT && !first_error)
            first_error = e;
    }
    ::closedir(dir);
    if (first_error)
        return first_error;
    return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

Outcome removal_outcome(int err, const std::string &path)
{
    if (err == 0)
        return {true, "Deletado: " + display_name(path)};
    if (err == EACCES || err == EPERM || err == EBUSY || err == EROFS || err == ETXTBSY)
        return {false, "Sem permissão (arquivo em uso ou protegido)"};
    if (err == ENOENT)
        return {false, "Arquivo já foi removido"};
    if (err == EXDEV)
        return {false, "Erro: contém outro disco montado, que não foi tocado"};
    return {false, "Erro: " + QString::fromLocal8Bit(std::strerror(err))};
}

} // namespace

QString check_removable(const std::string &path, const std::string &root)
{
    Resolved r;
    return resolve_within(path, root, r);
}

std::vector<std::string> collapse_selection(const std::vector<std::string> &paths)
{
    std::vector<std::string> norm(paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        if (!normalise(paths[i], norm[i]))
            norm[i] = paths[i];
    std::vector<std::string> out;
    for (size_t i = 0; i < paths.size(); ++i) {
        bool covered = false;
        for (size_t j = 0; j < paths.size() && !covered; ++j) {
            if (i == j)
                continue;
            const std::string &a = norm[j];
            const std::string prefix = a == "/" ? a : a + "/";
            // Inside another selected item, or a repeat of an earlier one.
            covered = norm[i].compare(0, prefix.size(), prefix) == 0 || (norm[i] == a && j < i);
        }
        if (!covered)
            out.push_back(paths[i]);
    }
    return out;
}

Outcome send_to_recycle_bin(const std::string &path)
{
    std::string error;
    if (platform::move_to_trash(path, &error))
        return {true, "Enviado pra Lixeira: " + display_name(path)};
    return {false, "Erro ao enviar pra Lixeira: " + QString::fromStdString(error)};
}

Outcome permanent_delete(const std::string &path)
{
    std::string p;
    if (!normalise(path, p) || p == "/")
        return {false, "Caminho não encontrado"};
    const size_t slash = p.rfind('/');
    const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (parent_fd.fd < 0 || ::fstatat(parent_fd.fd, p.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {false, "Caminho não encontrado"};
    struct stat parent_st {};
    ::fstat(parent_fd.fd, &parent_st);
    return removal_outcome(remove_at(parent_fd.fd, p.c_str() + slash + 1, parent_st.st_dev), path);
}

Outcome delete_item(const std::string &path, const std::string &root, bool use_recycle_bin)
{
    Resolved r;
    const QString refused = resolve_within(path, root, r);
    if (!refused.isEmpty())
        return {false, "Recusado: " + refused};
    if (r.parent.fd < 0)
        return {false, "Caminho não encontrado"};
    struct stat st {};
    if (::fstatat(r.parent.fd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {false, "Caminho não encontrado"};
    if (use_recycle_bin)
        return send_to_recycle_bin(path);
    return removal_outcome(remove_at(r.parent.fd, r.leaf.c_str(), r.root_dev), path);
}

// ---------------------------------------------------------------- report

QString default_report_path(const std::string &scan_path)
{
    QString drive = display_path(scan_path);
    drive.remove('\\').remove(':').replace('/', '_');
    const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd_HHmmss");
    return QString::fromStdString(paths::documents_dir().string()) + "/disco_" + drive + "_" + stamp + ".txt";
}

QString export_results(const ScanResult &result, const QString &output_path)
{
    const QString path = QFileInfo(output_path.isEmpty() ? default_report_path(result.scan_path) : output_path)
                             .absoluteFilePath();
    const DiskInfo disk = get_disk_info(result.scan_path);
    const QString rule(70, '=');
    QStringList lines;
    lines << rule << "  Kortavo — Otimizar Disco — Relatório"
          << "  Data: " + QDateTime::currentDateTime().toString("dd/MM/yyyy HH:mm:ss") << rule << ""
          << "DISCO: " + display_path(result.scan_path) << "  Total: " + format_size(double(disk.total))
          << "  Usado: " + format_size(double(disk.used)) + " (" + QString::number(disk.percent_used, 'f', 1) + "%)"
          << "  Livre: " + format_size(double(disk.free)) << ""
          << "Arquivos: " + group_thousands(result.total_files_count) + "  |  Pastas: "
                 + group_thousands(result.total_folders_count) + "  |  Duração: "
                 + QString::number(result.scan_duration, 'f', 1) + "s"
          << "";
    auto list = [&](const QString &title, const std::vector<Item> &items) {
        lines << rule << "  TOP " + QString::number(items.size()) + " " + title << rule;
        int pos = 1;
        for (const Item &it : items)
            lines << "  " + QString::number(pos++).rightJustified(3) + ". "
                         + format_size(double(it.size)).rightJustified(12) + "  " + display_path(it.path);
    };
    list("MAIORES ARQUIVOS", result.top_files);
    lines << "";
    list("MAIORES PASTAS", result.top_folders);

    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw KortavoError("Não consegui criar o relatório em " + path.toStdString() + ": "
                           + file.errorString().toStdString());
    file.write(lines.join('\n').toUtf8());
    if (!file.commit())
        throw KortavoError("Não consegui gravar o relatório em " + path.toStdString() + ": "
                           + file.errorString().toStdString());
    return path;
}

} // namespace disk_analyzer

// ---------------------------------------------------------------- Scanner

Scanner::~Scanner()
{
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs = jobs_;
        current_.reset();
    }
    for (auto &j : jobs)
        j->cancelled = true;
    for (auto &j : jobs)
        if (j->thread.joinable())
            j->thread.join();
}

void Scanner::reap_finished()
{
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if ((*it)->finished) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

void Scanner::scan(const std::string &root, int top_n_files, int top_n_folders, disk_analyzer::ProgressCallback on_progress,
                   DoneCallback on_done, ErrorCallback on_error)
{
    std::lock_guard lock(mutex_);
    reap_finished();
    if (current_)
        current_->cancelled = true; // only the newest scan reports
    auto job = std::make_shared<Job>();
    current_ = job;
    jobs_.push_back(job);
    job->thread = std::thread([job, root, top_n_files, top_n_folders, on_progress = std::move(on_progress),
                               on_done = std::move(on_done), on_error = std::move(on_error)] {
        auto report = [&job](const auto &fn) {
            std::lock_guard guard(job->report);
            if (!job->cancelled)
                fn();
        };
        disk_analyzer::ProgressCallback progress;
        if (on_progress)
            progress = [&](std::uint64_t files, std::uint64_t folders, const QString &current) {
                report([&] { on_progress(files, folders, current); });
            };
        try {
            disk_analyzer::ScanResult result;
            if (disk_analyzer::_scan_sync(root, top_n_files, top_n_folders, job->cancelled, progress, result)) {
                if (on_done)
                    report([&] { on_done(result); });
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "disk scan of %s: %s\n", root.c_str(), e.what());
            if (on_error)
                report([&] { on_error(QString::fromUtf8(e.what())); });
        }
        job->finished = true;
    });
}

void Scanner::cancel()
{
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(mutex_);
        job = current_;
    }
    if (!job)
        return;
    job->cancelled = true;
    // Wait out a callback already running, so none runs after we return.
    std::lock_guard guard(job->report);
}

void Scanner::wait()
{
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs = jobs_;
    }
    for (auto &j : jobs)
        if (j->thread.joinable())
            j->thread.join();
    std::lock_guard lock(mutex_);
    reap_finished();
}
