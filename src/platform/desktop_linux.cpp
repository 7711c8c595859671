/*
 * Hands paths to the desktop: a reveal goes over D-Bus to the file manager when QtDBus is built in
 * and the session bus is connected, otherwise a local file URL goes to QDesktopServices. The D-Bus
 * reply arrives later, so true from a reveal then means only that the request was sent.
 */
#include "platform/desktop.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include <cstdio>

#ifdef KORTAVO_HAVE_QTDBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace platform {

namespace {

bool open_folder_of(const QString &path)
{
    const QFileInfo info(path);
    // isDir() follows links, so a link to a folder is excluded by hand: for a link /a/b this gives
    // /a, not the target.
    const QString folder = info.isDir() && !info.isSymLink() ? info.absoluteFilePath() : info.absolutePath();
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace

bool reveal_in_file_manager(const QString &path)
{
    if (path.isEmpty())
        return false;
#ifdef KORTAVO_HAVE_QTDBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // A folder is opened itself; anything else is shown selected in its folder.
        const QFileInfo info(path);
        const char *method = info.isDir() && !info.isSymLink() ? "ShowFolders" : "ShowItems";
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                           "org.freedesktop.FileManager1", method);
        call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString()} << QString();
        // Asynchronous: a file manager that is slow to start must not freeze
        // the window. When nobody implements the interface, open the folder.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), QCoreApplication::instance());
        // The lambda copies `path` because the caller's reference may be gone when the reply, or
        // the 5000 ms time-out error, arrives.
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, path] {
            if (watcher->isError()) {
                std::fprintf(stderr, "ShowItems: %s\n", qPrintable(watcher->error().message()));
                open_folder_of(path);
            }
            // Deferred, since the watcher is still emitting this signal.
            watcher->deleteLater();
        });
        return true;
    }
#endif
    return open_folder_of(path);
}

void connect_session_bus()
{
#ifdef KORTAVO_HAVE_QTDBUS
    // Qt keeps this connection and shares it with later sessionBus() calls, so the result can be
    // dropped.
    QDBusConnection::sessionBus();
#endif
}

bool open_with_default_app(const QString &path)
{
    if (path.isEmpty())
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
}

} // namespace platform
