/*
 * Builds what the downloader tests need: a loopback video site with generated media, and an
 * installed downloader. The costly installation is made once in a cache folder in the build tree,
 * guarded by a file lock, and install_downloader() then sets up each test's HOME from it. The
 * package index in the same cache serves tests that install for themselves. Failing helper scripts
 * throw, with their stderr as the text.
 */
#include "support/video_site.h"

#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "tools/components.h"
#include "tools/config.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"
#include "tools/youtube_downloader.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QUrl>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::filesystem::path make_media(const std::filesystem::path &dir)
{
    using media_fixtures::ffmpeg;
    // FFmpeg does not make the folder for the manifest and its segments.
    std::filesystem::create_directories(dir / "dash");
    const QStringList av = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=15", "-f", "lavfi", "-i", "sine=frequency=440"};
    ffmpeg(av + QStringList{"-t", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
           dir / "simples.mp4");
    // About 1.8 MB that the site sends at 64 KB/s: half a minute to cancel in.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=300", "-t", "30",
            "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "600k", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
           dir / "grande.mp4");
    // Separate video and audio adaptation sets: yt-dlp sees an mp4 video
    // format and an m4a audio format, as on the real site.
    ffmpeg(av + QStringList{"-t", "4", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                            "aac", "-f", "dash", "-seg_duration", "1", "-use_template", "1", "-use_timeline", "1",
                            "-adaptation_sets", "id=0,streams=v id=1,streams=a"},
           dir / "dash" / "manifest.mpd");
    return dir;
}

// Hashes the contents of the files in the order given and keeps 16 hex digits. A file that cannot
// be opened adds nothing to the hash.
QString digest_of(const QStringList &files)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &f : files) {
        QFile file(f);
        if (file.open(QIODevice::ReadOnly))
            hash.addData(file.readAll());
    }
    return QString::fromLatin1(hash.result().toHex().left(16));
}

// The folder's name depends on the contents of both fixture scripts, so editing either one leads
// to a new cache instead of reusing an outdated one.
std::filesystem::path cache_dir()
{
    const QString support = QString(KORTAVO_SOURCE_DIR) + "/tests/support/";
    const QString key = digest_of({support + "component_fixture.py", support + "downloader_fixture.py"});
    return std::filesystem::path(KORTAVO_BIN_DIR).parent_path() / "test-cache" / ("downloader-" + key.toStdString());
}

void run_python(const QStringList &args)
{
    QProcess p;
    p.start("/usr/bin/python3", args);
    // Allows three minutes; a script that never started or ended with an error code throws as
    // well.
    if (!p.waitForFinished(180000) || p.exitCode() != 0)
        throw std::runtime_error("fixture script failed: " + p.readAllStandardError().toStdString());
}

// Builds the cache once across the test processes that ctest runs in parallel.
std::filesystem::path cached_install()
{
    const auto dir = cache_dir();
    std::filesystem::create_directories(dir);
    // O_CLOEXEC keeps the descriptor out of the child processes started below, which would
    // otherwise hold the lock for as long as they run.
    const int lock = ::open((dir / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    // The "ready" file is written last, so its absence means no build was completed. What an
    // interrupted one left is removed before starting again.
    if (!std::filesystem::exists(dir / "ready")) {
        std::filesystem::remove_all(dir / "home");
        std::filesystem::remove_all(dir / "index");
        component_fixture(dir / "index");
        // Runs on the index that component_fixture() has just made, so it must come second.
        run_python({QString(KORTAVO_SOURCE_DIR) + "/tests/support/downloader_fixture.py",
                    QString::fromStdString((dir / "index").string())});
        // The installers work on HOME, so it points into the cache while they run and is put back
        // on both ways out.
        const std::string saved = std::getenv("HOME");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        std::filesystem::create_directories(dir / "home");
        // Must stay alive until both installations are done, as they download from it.
        const auto server = serve_components(dir / "index");
        try {
            components::install("transcricao-local");
            youtube_downloader::ensure_installed({});
        } catch (...) {
            ::setenv("HOME", saved.c_str(), 1);
            ::flock(lock, LOCK_UN);
            ::close(lock);
            // Without the "ready" file the next caller builds again from the start.
            throw;
        }
        ::setenv("HOME", saved.c_str(), 1);
        // Written while the lock is still held, so a process waiting for it finds a finished
        // cache.
        test_env::write_file(dir / "ready", "1");
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return dir;
}

} // namespace

// The base class is built before dir_, so the media exist before the server starts. That is why
// make_media() gets the parameter and not the member.
VideoSite::VideoSite(const std::filesystem::path &dir)
    : StaticServer("video_site.py", {QString::fromStdString(make_media(dir).string())}), dir_(dir)
{
}

QString VideoSite::page(const QString &name) const
{
    return QString::fromStdString(url("v/")) + name;
}

QStringList VideoSite::requests() const
{
    // Reads the log afresh on each call. Before the file exists the list is empty.
    return QString::fromStdString(test_env::read_file(dir_ / "requests.log")).split('\n', Qt::SkipEmptyParts);
}

QString VideoSite::domain() const
{
    const QUrl u(QString::fromStdString(url()));
    return u.host() + ":" + QString::number(u.port());
}

void install_downloader()
{
    // Call once per HOME: the symlink and the copy below both throw when their target already
    // exists.
    const auto source = cached_install() / "home" / ".velunor_tools";
    const auto target = paths::config_dir();
    std::filesystem::create_directories(target);
    std::filesystem::create_directory_symlink(source / "pyembed-311", target / "pyembed-311");
    std::filesystem::copy(source / "libs", target / "libs", std::filesystem::copy_options::recursive);
}

std::filesystem::path downloader_index()
{
    return cached_install() / "index";
}

std::filesystem::path newer_downloader_index(const std::filesystem::path &dir, const QString &version)
{
    // The cached index is shared by other test processes, so the newer release is added to a copy.
    std::filesystem::copy(downloader_index(), dir, std::filesystem::copy_options::recursive);
    run_python({QString(KORTAVO_SOURCE_DIR) + "/tests/support/downloader_fixture.py", QString::fromStdString(dir.string()),
                "--version", version});
    return dir;
}

void write_browser_cookie(const QString &config_folder)
{
    // Call once per browser folder and HOME: creating the tables a second time in the same
    // database fails, and run_python() throws.
    const auto folder = test_env::home() / ".config" / config_folder.toStdString() / "Default";
    std::filesystem::create_directories(folder);
    // Chromium's cookie table; a plain value (no encrypted_value) needs no keyring.
    run_python({"-c",
                "import sqlite3, sys\n"
                "c = sqlite3.connect(sys.argv[1])\n"
                "c.execute('CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR)')\n"
                "c.execute(\"INSERT INTO meta VALUES('version', '16')\")\n"
                "c.execute('CREATE TABLE cookies(creation_utc INTEGER, host_key TEXT, name TEXT, value TEXT, path TEXT, "
                "expires_utc INTEGER, is_secure INTEGER, is_httponly INTEGER, last_access_utc INTEGER, has_expires "
                "INTEGER, is_persistent INTEGER, priority INTEGER, encrypted_value BLOB, samesite INTEGER, source_scheme "
                "INTEGER)')\n"
                "c.execute(\"INSERT INTO cookies VALUES(13300000000000000, '127.0.0.1', 'kortavo_sessao', 'ok', '/', "
                "13900000000000000, 0, 0, 0, 1, 1, 1, X'', 0, 1)\")\n"
                "c.commit()\n",
                QString::fromStdString((folder / "Cookies").string())});
}
