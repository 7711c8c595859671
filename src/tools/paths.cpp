#include "tools/paths.h"

#include <QStandardPaths>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace paths {

std::filesystem::path home_dir()
{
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

} // namespace paths
