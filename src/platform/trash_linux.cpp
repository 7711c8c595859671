#include "platform/trash.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace platform {

bool move_to_trash(const std::string &path, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return fail(errno == ENOENT ? "arquivo já foi removido" : std::strerror(errno));

    // Qt addresses files by QString: a name that is not valid UTF-8 would be
    // turned into another name on the way, so it is refused rather than guessed.
    const QString name = QFile::decodeName(QByteArray::fromStdString(path));
    if (QFile::encodeName(name).toStdString() != path)
        return fail("nome com caracteres inválidos (use Deletar permanente)");

    // Qt 6.4 falls back to a trash relative to the current folder when the
    // data folder is missing (a fresh account has no ~/.local/share), which
    // would move the user's file somewhere unexpected: make sure it exists.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!data.isEmpty())
        QDir().mkpath(data);

    QString in_trash;
    if (!QFile::moveToTrash(name, &in_trash))
        return fail("a lixeira recusou o item (sem permissão ou em outro disco sem lixeira)");
    if (!QDir::isAbsolutePath(in_trash)) {
        // Never leave an item in an unexpected place: put it back.
        QFile::rename(in_trash, name);
        return fail("não encontrei a pasta da lixeira");
    }
    return true;
}

} // namespace platform
