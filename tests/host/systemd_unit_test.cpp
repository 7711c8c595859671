#include "support/test_env.h"
#include "support/video_host.h"
#include "tools/http.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

const QString UNIT = QString(KORTAVO_SOURCE_DIR) + "/host/deploy/kortavo-host.service";

// The unit's lines, and the value of its first KEY= line ("" when absent).
struct Unit {
    QStringList lines;

    QString value(const QString &key) const
    {
        for (const QString &line : lines)
            if (line.startsWith(key + "="))
                return line.mid(key.size() + 1).trimmed();
        return {};
    }
};

Unit read_unit(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return {QString::fromUtf8(f.readAll()).split('\n')};
}

// The value after `option` in a command line ("" when absent).
QString option(const QStringList &words, const QString &name)
{
    const qsizetype at = words.indexOf(name);
    return at >= 0 && at + 1 < words.size() ? words[at + 1] : QString();
}

} // namespace

// The sample unit is one systemd accepts as written, with the program where
// the README puts it and the one folder it may write being the one it keeps
// its data in: with the rest of the system read-only, a data folder left out
// of ReadWritePaths would fail every upload and account.
TEST(HostSystemdUnit, SystemdAcceptsItAndTheDataFolderIsTheWritableOne)
{
    const Unit unit = read_unit(UNIT);
    const QStringList exec = unit.value("ExecStart").split(' ', Qt::SkipEmptyParts);
    ASSERT_GE(exec.size(), 2);
    EXPECT_EQ(exec[0], "/usr/local/bin/kortavo-host");
    EXPECT_EQ(exec[1], "serve");
    EXPECT_EQ(option(exec, "--listen"), "127.0.0.1") << "only nginx, on the same machine, reaches it";
    const QString data = option(exec, "--data");
    ASSERT_FALSE(data.isEmpty());
    EXPECT_EQ(unit.value("ProtectSystem"), "strict");
    EXPECT_TRUE(unit.value("ReadWritePaths").split(' ', Qt::SkipEmptyParts).contains(data)) << data.toStdString();

    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    if (analyze.isEmpty())
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/install-deps.sh installs systemd)";
    // Checked with the program path pointing at the built server, which
    // systemd-analyze requires to exist.
    const fs::path copy = test_env::home() / "kortavo-host.service";
    std::ofstream(copy) << unit.lines.join('\n').replace("/usr/local/bin/kortavo-host", video_host_program()).toStdString();
    QProcess verify;
    verify.start(analyze, {"verify", "--man=no", QString::fromStdString(copy.string())});
    ASSERT_TRUE(verify.waitForFinished(30000));
    const QString said = QString::fromUtf8(verify.readAllStandardError() + verify.readAllStandardOutput());
    EXPECT_EQ(verify.exitCode(), 0) << said.toStdString();
    // It reports a value it cannot parse, and ignores it, with exit code 0.
    EXPECT_FALSE(said.contains("kortavo-host.service")) << said.toStdString();
}

// The unit's command line, with only the folder and the port changed, starts
// the real server, which answers the API and ends cleanly on SIGTERM (what
// `systemctl stop` sends), so Restart=on-failure leaves it stopped.
TEST(HostSystemdUnit, ItsCommandLineServesTheApiAndStopsCleanly)
{
    QStringList args = read_unit(UNIT).value("ExecStart").split(' ', Qt::SkipEmptyParts).mid(1);
    const fs::path data = test_env::home() / "dados";
    args[args.indexOf("--data") + 1] = QString::fromStdString(data.string());
    args[args.indexOf("--port") + 1] = "0";
    VideoHost host(data, args);

    http::Request anonymous;
    anonymous.url = host.url("/api/videos");
    EXPECT_EQ(http::send(anonymous).status, 401);
    http::Request listed = anonymous;
    listed.headers = {{"Authorization", "Bearer " + host.token()}};
    const http::Response list = http::send(listed);
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_TRUE(fs::exists(data)) << "the data folder is made at the first start";

    EXPECT_TRUE(host.stop()) << host.log().toStdString();
}
