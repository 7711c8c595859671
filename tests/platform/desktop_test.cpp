#include "platform/desktop.h"

#include "support/test_env.h"

// The platform library links Qt DBus; its headers sit under Qt's include root.
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusError>

#include <QDesktopServices>
#include <QDir>
#include <QProcess>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

// Stands in for the desktop's file manager on a private session bus: records
// what it was asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList items, folders;
public Q_SLOTS:
    void ShowItems(const QStringList &uris, const QString &) { items += uris; }
    void ShowFolders(const QStringList &uris, const QString &) { folders += uris; }
};

// Catches what would go to the desktop's "open" action.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl &url) { urls << url; }
};

namespace {

// Doubles as the "already started" mark. The pid is kept apart because the exit handler below
// captures nothing and can only reach globals.
QProcess *bus_daemon = nullptr;
qint64 bus_pid = 0;

// One private bus for the whole test program: Qt connects to the session bus
// once per process.
void start_private_bus()
{
    if (bus_daemon)
        return;
    bus_daemon = new QProcess;
    // With --nofork the daemon stays the very process QProcess started, so its pid is the right
    // one to signal. The address is printed on stdout, and its arrival also tells that the bus is
    // up.
    bus_daemon->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus_daemon->waitForReadyRead(10000));
    // The daemon must not outlive the test program.
    bus_pid = bus_daemon->processId();
    std::atexit([] {
        if (bus_pid > 0)
            ::kill(pid_t(bus_pid), SIGTERM);
    });
    const QByteArray address = bus_daemon->readLine().trimmed();
    ASSERT_FALSE(address.isEmpty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.constData(), 1);
    // This has to follow the setenv: the first sessionBus() call makes the connection, and later
    // calls return that same one.
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
}

} // namespace

TEST(Desktop, RevealAsksTheFileManagerToSelectAFileOrOpenAFolder)
{
    start_private_bus();
    const auto file = test_env::home() / "pasta com espaço" / "relatório.txt";
    test_env::write_file(file, "x");

    FakeFileManager fm;
    // A connection of its own, under its own name, makes the fake a separate peer on the bus from
    // sessionBus().
    QDBusConnection service = QDBusConnection::connectToBus(qgetenv("DBUS_SESSION_BUS_ADDRESS"), "file-manager");
    // The object is exported before the name is claimed, so a caller that sees the name also finds
    // the object. ExportAllSlots is what makes ShowItems and ShowFolders callable.
    ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &fm, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1")) << service.lastError().message().toStdString();

    const QString path = QString::fromStdString(file.string());
    EXPECT_TRUE(platform::reveal_in_file_manager(path));
    // The request arrives over the bus, so the list is polled rather than read straight after the
    // call.
    ASSERT_TRUE(test_env::wait_until([&] { return !fm.items.isEmpty(); }));
    EXPECT_EQ(fm.items, QStringList{QUrl::fromLocalFile(path).toString()});

    const QString folder = QString::fromStdString(file.parent_path().string());
    EXPECT_TRUE(platform::reveal_in_file_manager(folder));
    ASSERT_TRUE(test_env::wait_until([&] { return !fm.folders.isEmpty(); }));
    EXPECT_EQ(fm.folders, QStringList{QUrl::fromLocalFile(folder).toString()});

    // The bus lives on for the other tests, so the name must be given back here.
    service.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("file-manager");
}

TEST(Desktop, WithoutAFileManagerTheFolderIsOpenedInstead)
{
    start_private_bus();
    const auto file = test_env::home() / "docs" / "a.txt";
    test_env::write_file(file, "x");
    UrlCatcher catcher;
    // The handler is process-wide while catcher is local, so it is removed again before the test
    // ends.
    QDesktopServices::setUrlHandler("file", &catcher, "open");

    EXPECT_TRUE(platform::reveal_in_file_manager(QString::fromStdString(file.string())));
    ASSERT_TRUE(test_env::wait_until([&] { return !catcher.urls.isEmpty(); }, 10000));
    // The folder is expected, not the file: for docs/a.txt the URL ends in /docs.
    EXPECT_EQ(catcher.urls.front(), QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));

    EXPECT_TRUE(platform::open_with_default_app(QString::fromStdString(file.string())));
    // The folder from the first call may still be at the front, so the newest URL is read from the
    // back.
    EXPECT_EQ(catcher.urls.back(), QUrl::fromLocalFile(QString::fromStdString(file.string())));
    EXPECT_FALSE(platform::reveal_in_file_manager(QString()));
    QDesktopServices::unsetUrlHandler("file");
}

#include "desktop_test.moc"
