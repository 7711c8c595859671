/*
 * Finds the user's folders and gives a batch of files output names that do not collide. The config
 * folder and the fallbacks of the other folders build on home_dir; nothing is cached and no folder
 * is created here.
 */
#include "tools/paths.h"

#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace paths {

std::filesystem::path home_dir()
{
    // An empty HOME counts as unset. Next comes the password database, then the current folder.
    if (const char *home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return std::filesystem::current_path();
}

std::filesystem::path config_dir()
{
    return home_dir() / ".velunor_tools";
}

namespace {

std::filesystem::path user_folder(QStandardPaths::StandardLocation location, const char *fallback)
{
    const QString dir = QStandardPaths::writableLocation(location);
    if (dir.isEmpty())
        return home_dir() / fallback;
    return std::filesystem::path(dir.toStdString());
}

} // namespace

std::filesystem::path documents_dir()
{
    return user_folder(QStandardPaths::DocumentsLocation, "Documents");
}

std::filesystem::path downloads_dir()
{
    return user_folder(QStandardPaths::DownloadLocation, "Downloads");
}

std::filesystem::path videos_dir()
{
    return user_folder(QStandardPaths::MoviesLocation, "Videos");
}

QStringList batch_output_paths(const QStringList &sources, const QString &suffix,
                               const std::function<QString(const QString &source)> &extension_of)
{
    // All sources are entered before any name is chosen, so an early output cannot take the name
    // of a source further down the list.
    QSet<QString> taken;
    for (const QString &p : sources)
        taken.insert(QFileInfo(p).absoluteFilePath());
    QStringList out;
    for (const QString &p : sources) {
        const QFileInfo info(p);
        const QString base = info.absolutePath() + "/" + info.completeBaseName() + suffix;
        const QString ext = extension_of(p);
        QString candidate = base + ext;
        // With suffix "_x" and extension ".pdf", /d/a.png gives /d/a_x.pdf and /d/a.jpg then gives
        // /d/a_x_2.pdf. Each chosen name joins the set, so the next source sees it.
        for (int n = 2; taken.contains(candidate); ++n)
            candidate = base + "_" + QString::number(n) + ext;
        taken.insert(candidate);
        out << candidate;
    }
    return out;
}

} // namespace paths
