#include "support/test_env.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

struct RunResult {
    int code;
    QString out;
    QString err;
};

RunResult run(const QString &program, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(test_env::home().string()));
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    p.setProcessEnvironment(env);
    p.start(QString(KORTAVO_BIN_DIR) + "/" + program, args);
    p.waitForFinished(60000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

TEST(Cli, HelpVersionAndUnknownCommands)
{
    const RunResult help = run("kortavo-cli", {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.startsWith("kortavo-cli — as ferramentas do Kortavo na linha de comando")) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("components")) << "registered subcommands are listed";

    const RunResult version = run("kortavo-cli", {"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, QString("kortavo-cli %1\n").arg(KORTAVO_VERSION));

    const RunResult unknown = run("kortavo-cli", {"voar"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_TRUE(unknown.err.startsWith("Comando desconhecido: voar")) << unknown.err.toStdString();
    EXPECT_TRUE(unknown.out.isEmpty());
}

TEST(Cli, ComponentsListsEveryComponentWithItsState)
{
    const RunResult list = run("kortavo-cli", {"components"});
    ASSERT_EQ(list.code, 0) << list.err.toStdString();
    const QStringList lines = list.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith("transcricao-local")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("não instalado"));
    EXPECT_TRUE(lines[2].contains("Clonar Voz (XTTS v2)"));

    const RunResult bad = run("kortavo-cli", {"components", "install", "nao-existe"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "Erro: Componente desconhecido: nao-existe\n");
}

TEST(App, DiagPrintsTheReportWritesItAndOpensNoWindow)
{
    // No display and no offscreen platform: a window would abort the program.
    const RunResult diag = run("kortavo", {"--diag"});
    ASSERT_EQ(diag.code, 0) << diag.err.toStdString();
    const QStringList lines = diag.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 12);
    EXPECT_EQ(lines[0], "=== Kortavo diagnóstico ===");
    EXPECT_TRUE(lines[2].startsWith("libs no path: "));
    EXPECT_TRUE(lines[2].endsWith("(existe=False)"));
    for (int i = 3; i < 12; ++i)
        EXPECT_TRUE(lines[i].startsWith("  [FALHA] ")) << lines[i].toStdString();
    EXPECT_EQ(QString::fromStdString(test_env::read_file(test_env::home() / ".velunor_tools" / "diag.txt")), diag.out);
}

} // namespace
