#include "platform/trash.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QString>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

const char REFUSED[] = "a lixeira recusou o item (sem permissão ou em outro disco sem lixeira)";
const char NO_TRASH[] = "não encontrei a pasta da lixeira";

bool is_dir_no_follow(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates a folder unless it is already there (as a real folder, not a link).
bool ensure_dir(const std::string &path)
{
    return ::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && is_dir_no_follow(path));
}

dev_t device_of(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : dev_t(-1);
}

// The folder's absolute path as the kernel knows it now (after any rename).
std::string current_path(int dir_fd)
{
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf || buf[0] != '/')
        return {};
    return std::string(buf, size_t(n));
}

// $XDG_DATA_HOME/Trash (~/.local/share/Trash).
std::string home_trash()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // A fresh account has no ~/.local/share yet.
    if (data.isEmpty() || !QDir().mkpath(data))
        return {};
    const std::string trash = QFile::encodeName(data).toStdString() + "/Trash";
    return ensure_dir(trash) ? trash : std::string();
}

// The trash of another mounted disk: $top/.Trash/$uid when an administrator
// made a shared .Trash (a real folder with the sticky bit), else $top/.Trash-$uid.
std::string top_trash(const std::string &top)
{
    const std::string uid = std::to_string(::getuid());
    const std::string shared = top + "/.Trash";
    struct stat st {};
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        const std::string mine = shared + "/" + uid;
        if (ensure_dir(mine))
            return mine;
    }
    const std::string own = (top == "/" ? std::string() : top) + "/.Trash-" + uid;
    return ensure_dir(own) ? own : std::string();
}

// The trash for an item on device `dev` in folder `folder`: the home trash
// when it is on the home trash's disk, else that disk's own trash (a rename
// cannot cross disks, and copying would not be undoable).
std::string trash_for(dev_t dev, const std::string &folder)
{
    const std::string home = home_trash();
    if (!home.empty() && device_of(home) == dev)
        return home;
    const QString top = QStorageInfo(QFile::decodeName(QByteArray::fromStdString(folder))).rootPath();
    if (!top.isEmpty()) {
        const std::string trash = top_trash(QFile::encodeName(top).toStdString());
        if (!trash.empty() && device_of(trash) == dev)
            return trash;
    }
    return home;
}

// A name for the trash: the item's own, cut (at a character boundary) so that
// it, a "-0001" for a repeat and ".trashinfo" still fit in one name.
std::string trash_base_name(const std::string &name)
{
    const size_t max = NAME_MAX - std::strlen(".trashinfo") - 5;
    if (name.size() <= max)
        return name;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut);
}

bool write_all(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

bool move_to_trash(const std::string &path, std::string *error)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        if (error)
            *error = REFUSED;
        return false;
    }
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        if (error)
            *error = errno == ENOENT ? "arquivo já foi removido" : REFUSED;
        return false;
    }
    return move_to_trash_at(dir.fd, name, error);
}

bool move_to_trash_at(int dir_fd, const std::string &name, std::string *error)
{
    auto fail = [&](const char *why) {
        if (error)
            *error = why;
        return false;
    };
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(errno == ENOENT ? "arquivo já foi removido" : REFUSED);
    const std::string folder = current_path(dir_fd);
    if (folder.empty())
        return fail(REFUSED);
    const std::string original = (folder == "/" ? std::string() : folder) + "/" + name;

    // File managers list and restore trashed items by their names as text: a
    // path that is not valid UTF-8 would come back garbled, so it is refused.
    if (QString::fromUtf8(original.data(), qsizetype(original.size())).toUtf8().toStdString() != original)
        return fail("nome com caracteres inválidos (use Deletar permanente)");

    const std::string trash = trash_for(st.st_dev, folder);
    if (trash.empty() || !ensure_dir(trash + "/files") || !ensure_dir(trash + "/info"))
        return fail(NO_TRASH);
    Fd files(::open((trash + "/files").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd info(::open((trash + "/info").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (files.fd < 0 || info.fd < 0)
        return fail(NO_TRASH);

    const QByteArray record = "[Trash Info]\nPath=" + QUrl::toPercentEncoding(QByteArray::fromStdString(original), "/")
                              + "\nDeletionDate="
                              + QDateTime::currentDateTime().toString("yyyy-MM-ddTHH:mm:ss").toUtf8() + "\n";
    const std::string base = trash_base_name(name);
    for (int repeat = 0; repeat < 10000; ++repeat) {
        char suffix[8] = "";
        if (repeat > 0)
            std::snprintf(suffix, sizeof suffix, "-%04d", repeat);
        const std::string in_trash = base + suffix;
        const std::string info_name = in_trash + ".trashinfo";
        struct stat taken {};
        if (::fstatat(files.fd, in_trash.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        // The info file comes first and is created exclusively: it reserves
        // the name, so two removals never pick the same one.
        Fd record_fd(::openat(info.fd, info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (record_fd.fd < 0) {
            if (errno == EEXIST)
                continue;
            return fail(NO_TRASH);
        }
        if (!write_all(record_fd.fd, record)) {
            ::unlinkat(info.fd, info_name.c_str(), 0);
            return fail(NO_TRASH);
        }
        int moved = ::renameat2(dir_fd, name.c_str(), files.fd, in_trash.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) // a filesystem without RENAME_NOREPLACE
            moved = ::renameat(dir_fd, name.c_str(), files.fd, in_trash.c_str());
        if (moved == 0)
            return true;
        const int err = errno;
        ::unlinkat(info.fd, info_name.c_str(), 0);
        if (err == EEXIST)
            continue;
        std::fprintf(stderr, "trash: moving %s to %s failed: %s\n", original.c_str(), trash.c_str(), std::strerror(err));
        return fail(err == ENOENT ? "arquivo já foi removido" : REFUSED);
    }
    return fail(NO_TRASH);
}

} // namespace platform
