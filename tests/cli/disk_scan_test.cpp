#include "support/test_env.h"

#include <QProcess>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct CliRun {
    int code = -1;
    QString out, err;
};

CliRun run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

const QString CLI = KORTAVO_BIN_DIR "/kortavo-cli";

} // namespace

TEST(DiskScanCli, FirstLineIsTheExactTotalAndUnreadableFoldersAreSkipped)
{
    // The walk runs as an unprivileged user (the tests run as root, who reads
    // everything), so that one folder really cannot be listed.
    const fs::path base = test_env::home() / "scan";
    test_env::write_file(base / "open" / "a.bin", std::string(1500, 'a'));
    test_env::write_file(base / "open" / "deeper" / "b.bin", std::string(2500, 'b'));
    test_env::write_file(base / "locked" / "secret.bin", std::string(100000, 's'));
    fs::permissions(test_env::home(), fs::perms(0755));
    fs::permissions(base / "locked", fs::perms::none);

    const QString report = QString::fromStdString((test_env::home() / "rel.txt").string());
    const QStringList scan_args{"disk-scan", QString::fromStdString(base.string())};
    CliRun r = ::getuid() == 0
                   ? run("setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", CLI} + scan_args)
                   : run(CLI, scan_args);
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QStringList lines = r.out.split('\n');
    EXPECT_EQ(lines[0], "4000");
    EXPECT_TRUE(r.out.contains("Maiores arquivos:"));
    EXPECT_TRUE(r.out.contains("/open/deeper/b.bin"));
    EXPECT_FALSE(r.out.contains("secret.bin"));
    // base, open, deeper and the locked one (finished with a total of 0)
    EXPECT_TRUE(lines[1].contains("2 arquivos  •  4 pastas")) << lines[1].toStdString();

    fs::permissions(base / "locked", fs::perms(0755));
    r = run(CLI, {"disk-scan", QString::fromStdString(base.string()), "--report", report});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.split('\n')[0], "104000");
    const std::string text = test_env::read_file(report.toStdString());
    EXPECT_NE(text.find("  TOP 3 MAIORES ARQUIVOS"), std::string::npos) << text;

    r = run(CLI, {"disk-scan", QString::fromStdString((base / "nope").string())});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("Erro: Pasta não encontrada")) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
}

TEST(MonitorCli, OnceGivesOneSnapshotAsJson)
{
    const CliRun r = run(CLI, {"monitor", "--once"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const auto j = nlohmann::json::parse(r.out.toStdString());
    for (const char *key : {"cpu_total", "cpu_per_core", "cpu_freq", "ram_percent", "ram_used", "ram_total",
                            "swap_percent", "disks", "disk_read_s", "disk_write_s", "net_up_s", "net_down_s",
                            "top_cpu", "top_ram", "cpu_history", "ram_history"})
        EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_GT(j["ram_total"].get<double>(), 0);
    ASSERT_FALSE(j["top_ram"].empty());
    EXPECT_TRUE(j["top_ram"][0].contains("pids"));
    EXPECT_EQ(run(CLI, {"monitor"}).code, 1);
}
