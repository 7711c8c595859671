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

// The tests run as root, who reads every folder whatever its mode, so a scan
// meant to meet an unreadable folder runs as the unprivileged user 65534.
const QStringList AS_NOBODY{"--reuid=65534", "--regid=65534", "--clear-groups"};

CliRun run_unprivileged(const QStringList &args)
{
    return ::getuid() == 0 ? run("setpriv", AS_NOBODY + QStringList{CLI} + args) : run(CLI, args);
}

// Empty when run_unprivileged() can work here; otherwise why not.
std::string cannot_drop_privileges()
{
    if (::getuid() != 0)
        return {};
    QProcess p;
    p.start("setpriv", AS_NOBODY + QStringList{"true"});
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return "this machine cannot run a program as another user (setpriv failed)";
    return {};
}

// Fails the test when the unprivileged user cannot reach the CLI itself (a
// build folder others cannot enter), which would pass for "folder unreadable".
void expect_cli_reachable_unprivileged()
{
    if (::getuid() != 0)
        return;
    QProcess p;
    p.start("setpriv", AS_NOBODY + QStringList{"test", "-x", CLI});
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(p.exitCode(), 0) << CLI.toStdString() << " cannot be run by uid 65534: build in a folder others can enter";
}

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
    if (const std::string why = cannot_drop_privileges(); !why.empty())
        GTEST_SKIP() << why;
    expect_cli_reachable_unprivileged();

    const QString report = QString::fromStdString((test_env::home() / "rel.txt").string());
    CliRun r = run_unprivileged({"disk-scan", QString::fromStdString(base.string())});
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

TEST(DiskScanCli, AnUnreadableRootIsAnErrorNotZeroBytes)
{
    if (const std::string why = cannot_drop_privileges(); !why.empty())
        GTEST_SKIP() << why;
    expect_cli_reachable_unprivileged();
    fs::permissions(test_env::home(), fs::perms(0755));

    // Listing a folder needs its read bit, measuring what is in it the search bit.
    const struct {
        const char *name;
        fs::perms mode;
    } cases[] = {
        {"no-access", fs::perms::none},
        {"list-only", fs::perms(0444)},
        {"search-only", fs::perms(0111)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = test_env::home() / c.name;
        test_env::write_file(root / "inside" / "big.bin", std::string(50000, 'x'));
        fs::permissions(root, c.mode);
        const CliRun r = run_unprivileged({"disk-scan", QString::fromStdString(root.string())});
        fs::permissions(root, fs::perms(0755));
        EXPECT_EQ(r.code, 1) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains("Erro: Sem permissão para ler a pasta: " + QString::fromStdString(root.string())))
            << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }

    // Below a folder it cannot enter, the root itself is out of reach too.
    const fs::path gate = test_env::home() / "gate";
    test_env::write_file(gate / "root" / "a.bin", "abc");
    fs::permissions(gate, fs::perms::none);
    const CliRun r = run_unprivileged({"disk-scan", QString::fromStdString((gate / "root").string())});
    fs::permissions(gate, fs::perms(0755));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains("Erro: Sem permissão para ler a pasta: ")) << r.err.toStdString();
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
    // One snapshot, so one history value: the one measured over the second,
    // with no sample over next to no time before it.
    EXPECT_EQ(j["cpu_history"], nlohmann::json::array({j["cpu_total"]})) << j["cpu_history"].dump();
    EXPECT_EQ(j["ram_history"], nlohmann::json::array({j["ram_percent"]})) << j["ram_history"].dump();
    ASSERT_FALSE(j["top_ram"].empty());
    EXPECT_TRUE(j["top_ram"][0].contains("pids"));
    EXPECT_EQ(run(CLI, {"monitor"}).code, 1);
}
