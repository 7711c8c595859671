/*
 * Removes items found by a folder scan, either through the platform trash or by unlinking them for
 * good. remove_selection() collapses the selection and passes each item to delete_item(), where
 * resolve_within() checks the path and hands back an open descriptor of the parent folder plus the
 * item's name. Both kinds of removal then work from that pair, and their errors come back as
 * Portuguese messages. apply_removal() afterwards corrects the scan's lists and totals from the
 * report. Remover runs a whole batch as one job on its runner.
 */
#include "tools/disk_removal.h"

#include "platform/trash.h"
#include "tools/error.h"
#include "tools/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace disk_analyzer {

namespace {

using detail::Fd;
using detail::normalise;
using detail::split_components;

// The parent folder of an item of a scan, opened component by component from
// the root without following any link, and the item's name in it.
struct Resolved {
    Fd parent;
    std::string leaf;
    // Device of the scanned root; remove_at() compares each folder with it to stay on one
    // filesystem.
    dev_t root_dev = 0;
};

// Three results are possible. A non-empty text is a refusal. An empty text with out.parent open
// means the item passed, though it may no longer exist. An empty text with out.parent not open
// means a folder on the way vanished or could not be opened, which delete_item() reports as not
// found.
QString resolve_within(const std::string &path, const std::string &root, Resolved &out)
{
    std::string p, r;
    if (!normalise(path, p) || !normalise(root, r))
        return "caminho inválido";
    if (p == "/")
        return "a raiz do sistema (\"/\") nunca é removida";
    if (p == r)
        return "é a própria pasta escaneada";
    // The trailing slash forces a match on whole names: root "/data" gives "/data/", so "/data2/x"
    // is outside. "/" already ends in one, and "//" would match nothing.
    const std::string prefix = r == "/" ? r : r + "/";
    if (p.compare(0, prefix.size(), prefix) != 0)
        return "está fora da pasta escaneada";

    // No O_NOFOLLOW here: the scanned root may itself be a link, and the ban on links covers the
    // components below it.
    Fd cur(::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat root_st {};
    if (cur.fd < 0 || ::fstat(cur.fd, &root_st) != 0)
        return "a pasta escaneada não existe mais";
    out.root_dev = root_st.st_dev;

    std::vector<std::string> parts = split_components(p.substr(prefix.size()));
    // For root "/data" and path "/data/a/b" the parts are a and b: b becomes the leaf and the loop
    // walks a alone.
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
        // O_NOFOLLOW makes this fail if the component became a link after the fstatat() above.
        // Each step starts from the folder just opened, so earlier components are not looked up
        // again.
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
        // Device and inode identify the home folder even when its path is spelled differently or
        // passes through a link.
        if (::stat(home.c_str(), &home_st) == 0 && home_st.st_dev == leaf_st.st_dev && home_st.st_ino == leaf_st.st_ino)
            return "é a sua pasta pessoal";
        if (S_ISDIR(leaf_st.st_mode)) {
            char real_root[PATH_MAX], real_home[PATH_MAX];
            if (::realpath(r.c_str(), real_root) && ::realpath(home.c_str(), real_home)) {
                std::string real_item = std::string(real_root);
                // The root's real path can be extended as text because the walk above found no
                // link below the root.
                real_item = (real_item == "/" ? real_item : real_item + "/") + p.substr(prefix.size());
                const std::string home_s(real_home);
                // The extra 1 counts the slash. Item "/home" gives "/home/", which matches the
                // first 6 characters of "/home/u", so it is refused; "/hom" gives "/hom/" and does
                // not match.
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
    // Links land here too, as the stat does not follow them: the link goes and its target stays.
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;
    // Checked before anything is opened, so a mounted disk keeps its contents. The code travels up
    // as first_error and the folders above stay in place as well.
    if (st.st_dev != dev)
        return EXDEV;
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        // close() may overwrite errno, so it is saved first. The descriptor is closed by hand
        // because fdopendir() takes it over only on success.
        const int e = errno;
        ::close(fd);
        return e;
    }
    // Names are gathered before anything is deleted, since changing a folder while readdir() walks
    // it leaves open which entries it still returns.
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir)) {
        const char *n = e->d_name;
        // Descending into "." would recurse without end, and ".." would climb out of the folder.
        if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))))
            names.emplace_back(n);
    }
    int first_error = 0;
    for (const std::string &n : names) {
        const int e = remove_at(::dirfd(dir), n.c_str(), dev);
        // An entry that is already gone counts as done. Other errors do not stop the loop, so a
        // failed folder may still lose the rest of its contents.
        if (e && e != ENOENT && !first_error)
            first_error = e;
    }
    ::closedir(dir);
    // The folder is not empty now, so removing it would fail and hide the real cause behind
    // ENOTEMPTY.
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
    // Comes from the device check in remove_at(); entries beside the mounted disk may already be
    // deleted by then.
    if (err == EXDEV)
        return {false, "Erro: contém outro disco montado, que não foi tocado"};
    return {false, "Erro: " + QString::fromLocal8Bit(std::strerror(err))};
}

std::function<void()> &before_move_hook()
{
    static std::function<void()> hook;
    return hook;
}

// A link whose target is missing still exists here, because lstat() looks at the link itself.
bool exists_no_follow(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

void detail::set_before_move_hook(std::function<void()> hook)
{
    before_move_hook() = std::move(hook);
}

// Runs the same check as delete_item() and drops the descriptor on return. The answer holds for
// this moment only, so delete_item() checks again. An item that has vanished also gives an empty
// text.
QString check_removable(const std::string &path, const std::string &root)
{
    Resolved r;
    return resolve_within(path, root, r);
}

// Compares each pair in normalised form but returns the original spellings. For "/a/b", "/a",
// "/a", "/ab" the result is "/a", "/ab": the first lies inside "/a", the third repeats the second,
// and "/ab" does not start with "/a/".
std::vector<std::string> collapse_selection(const std::vector<std::string> &paths)
{
    std::vector<std::string> norm(paths.size());
    // A path that cannot be normalised is compared as given instead of being dropped, so
    // delete_item() can refuse it with a message.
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
    // For "/data/a.txt" the slash is at 5, so the parent is "/data" and the name starts at 6. For
    // "/a" it is at 0 and the cut would be empty, hence the "/" case.
    const size_t slash = p.rfind('/');
    const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (parent_fd.fd < 0 || ::fstatat(parent_fd.fd, p.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {false, "Caminho não encontrado"};
    // With no scan root, the parent's device sets the limit, so an item that is itself a mount
    // point ends in EXDEV.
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
    // resolve_within() lets a missing leaf pass, so its absence is caught here, before the hook or
    // a removal runs.
    if (::fstatat(r.parent.fd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {false, "Caminho não encontrado"};
    if (before_move_hook())
        before_move_hook()();
    // Both removals act on the checked folder's descriptor, never on the path
    // again: a folder on the path swapped for a link after the check changes
    // nothing about what is removed.
    if (use_recycle_bin) {
        std::string error;
        if (platform::move_to_trash_at(r.parent.fd, r.leaf, &error))
            return {true, "Enviado pra Lixeira: " + display_name(path)};
        return {false, "Erro ao enviar pra Lixeira: " + QString::fromStdString(error)};
    }
    return removal_outcome(remove_at(r.parent.fd, r.leaf.c_str(), r.root_dev), path);
}

RemovalReport remove_selection(const std::vector<Item> &selection, const std::string &root, bool use_recycle_bin)
{
    std::vector<std::string> ticked;
    std::map<std::string, std::uint64_t> sizes;
    // A path listed twice keeps its first size and enters the selection once.
    for (const Item &it : selection)
        if (sizes.emplace(it.path, it.size).second)
            ticked.push_back(it.path);
    const std::vector<std::string> items = collapse_selection(ticked);

    const CancelToken token = job::current();
    RemovalReport report;
    report.asked = int(items.size());
    for (const std::string &p : items) {
        // Checked before an item is touched, so a cancel does not interrupt one halfway. The
        // exception leaves the function without returning a report.
        token.throw_if_cancelled();
        const Outcome o = delete_item(p, root, use_recycle_bin);
        if (o.ok) {
            ++report.removed_count;
            // at() finds the key because collapse_selection() returns paths in the spelling they
            // came with; normalised ones could throw here.
            report.freed += sizes.at(p);
            report.removed.push_back({sizes.at(p), p});
        } else {
            report.failures << display_name(p) + ": " + o.message;
            std::fprintf(stderr, "remove %s: %s\n", p.c_str(), qPrintable(o.message));
        }
    }
    return report;
}

void apply_removal(ScanResult &scan, const RemovalReport &report)
{
    // Folders that held a removed item shrink by its size.
    for (const Item &removed : report.removed) {
        for (Item &f : scan.top_folders) {
            const std::string prefix = f.path == "/" ? f.path : f.path + "/";
            // The sizes are unsigned, so the subtraction stops at 0: 10 minus 30 would wrap to a
            // huge number. Each listed ancestor shrinks, so removing "/s/a/b" lowers both "/s/a"
            // and "/s".
            if (removed.path.compare(0, prefix.size(), prefix) == 0)
                f.size = f.size >= removed.size ? f.size - removed.size : 0;
        }
        scan.total_size = scan.total_size >= removed.size ? scan.total_size - removed.size : 0;
    }
    // Asks the disk instead of the report, because files inside a removed folder are listed by the
    // scan but have no entry of their own in report.removed.
    auto gone = [](const Item &it) { return !exists_no_follow(it.path); };
    std::erase_if(scan.top_files, gone);
    std::erase_if(scan.top_folders, gone);
    // Stable, so folders of equal size keep the order they had in the scan.
    std::stable_sort(scan.top_folders.begin(), scan.top_folders.end(),
                     [](const Item &a, const Item &b) { return a.size > b.size; });
}

} // namespace disk_analyzer

// ---------------------------------------------------------------- Remover

Remover::~Remover()
{
    // Cancelling first keeps the wait short: the batch stops at its next check between items.
    runner_.cancel();
    runner_.wait();
}

void Remover::remove(std::vector<disk_analyzer::Item> selection, std::string root, bool use_recycle_bin,
                     DoneCallback on_done, ErrorCallback on_error)
{
    // The job owns its selection, root and callbacks, so the caller's copies may go away. The
    // token parameter is unused because remove_selection() fetches it through job::current().
    runner_.start(
        [selection = std::move(selection), root = std::move(root), use_recycle_bin,
         on_done = std::move(on_done)](const CancelToken &) {
            const disk_analyzer::RemovalReport report = disk_analyzer::remove_selection(selection, root, use_recycle_bin);
            if (on_done)
                on_done(report);
        },
        std::move(on_error));
}

bool Remover::busy() const
{
    return runner_.busy();
}

void Remover::cancel()
{
    runner_.cancel();
}

void Remover::wait()
{
    runner_.wait();
}
