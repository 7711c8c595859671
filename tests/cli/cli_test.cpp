/*
 * Runs the built programs as separate processes and checks their exit codes, output and error
 * messages, mostly word for word. The helpers give each run the test's home as HOME and working
 * folder, and no display. The longest test follows a command through the chain of command-line
 * programs, then repeats it in a folder where siblings are absent or damaged. Those steps share
 * one folder and build on each other, so their order matters. The last test runs the desktop
 * program's text-only report.
 */
#include "support/cli_run.h"
#include "support/test_env.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

// What a finished run left behind. Both streams are decoded as UTF-8, so accented messages can be
// compared as text.
struct RunResult {
    int code;
    QString out;
    QString err;
};

// The program at `path`, in the test's home, without a display.
RunResult run_at(const fs::path &path, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME and the working folder both point at the test's home, so relative output names and
    // files kept under HOME land there and not in the real user's folder.
    env.insert("HOME", QString::fromStdString(test_env::home().string()));
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(QString::fromStdString(test_env::home().string()));
    p.start(QString::fromStdString(path.string()), args);
    // No event loop runs here, so this call is what drives the process and collects its output;
    // the exit code and streams are read after it.
    p.waitForFinished(60000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// One of the built programs.
RunResult run(const QString &program, const QStringList &args)
{
    return run_at(fs::path(KORTAVO_BIN_DIR) / program.toStdString(), args);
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
    // The message belongs on stderr and stdout stays empty, so a script reading the output does
    // not take the error for a result.
    EXPECT_TRUE(unknown.err.startsWith("Comando desconhecido: voar")) << unknown.err.toStdString();
    EXPECT_TRUE(unknown.out.isEmpty());
}

// The libraries the dynamic loader maps when the program starts.
QString loaded_at_start(const QString &program)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With this variable set, the glibc loader prints the libraries it would map and exits without
    // running the program, as ldd does.
    env.insert("LD_TRACE_LOADED_OBJECTS", "1");
    p.setProcessEnvironment(env);
    p.start(program, {});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// kortavo-cli starts with the C library alone and hands every command to
// kortavo-cli-comandos, which starts without Qt's GUI library and hands the
// commands that read or draw pictures to kortavo-cli-midia, arguments
// untouched at each step.
TEST(Cli, PictureCommandsGoToTheSiblingProgramWithTheirArguments)
{
    const QString bin = KORTAVO_BIN_DIR;
    // "libQt6" matches every Qt 6 library, so the first program may load none; the second is only
    // barred from the GUI one.
    EXPECT_FALSE(loaded_at_start(bin + "/kortavo-cli").contains("libQt6")) << loaded_at_start(bin + "/kortavo-cli").toStdString();
    EXPECT_FALSE(loaded_at_start(bin + "/kortavo-cli-comandos").contains("libQt6Gui"));
    EXPECT_TRUE(loaded_at_start(bin + "/kortavo-cli-midia").contains("libQt6Gui"));

    const RunResult help = run("kortavo-cli", {"--help"});
    // The line break, the two spaces and the space after the name make this match an entry of the
    // command list, not a mention elsewhere or the start of a longer name.
    for (const QString name : {"qr", "remove-bg", "ocr", "disk-scan", "transcribe"})
        EXPECT_TRUE(help.out.contains("\n  " + name + " ")) << name.toStdString();

    // Accents, a symbol and spaces would reveal an argument that was split or re-encoded on the
    // way. The picture's name is relative, and it is looked for in the test's home.
    const test_env::CliRun qr = test_env::run_cli({"qr", "ação ✓", "-o", "código com espaço.png"});
    ASSERT_EQ(qr.code, 0) << qr.err.toStdString();
    EXPECT_EQ(qr.out, "código com espaço.png\n");
    EXPECT_TRUE(QImage(QString::fromStdString((test_env::home() / "código com espaço.png").string())).width() == 1024);

    // Without the picture program beside them, the other two still run their
    // own commands and show every command's help, and say so when a command
    // needs the missing program.
    const fs::path alone = test_env::home() / "sozinho";
    fs::create_directories(alone);
    // Only two of the three programs are copied, so the build folder stays whole while this one
    // lacks the picture program.
    for (const char *program : {"kortavo-cli", "kortavo-cli-comandos"})
        fs::copy_file((bin + "/" + program).toStdString(), alone / program);
    auto run_alone = [&](const QStringList &args) { return run_at(alone / "kortavo-cli", args); };
    const RunResult missing = run_alone({"qr", "texto"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err.toStdString(),
              "Erro: não foi possível iniciar " + (alone / "kortavo-cli-midia").string()
                  + ": o programa não foi encontrado; instale o Kortavo de novo.\n");
    EXPECT_TRUE(run_alone({"qr", "--help"}).out.startsWith("Uso: kortavo-cli qr"));
    // This command needs no picture program and must still succeed. The same call is repeated
    // below with the commands' program broken, where it has to fail.
    const RunResult scan = run_alone({"disk-scan", QString::fromStdString(alone.string())});
    EXPECT_EQ(scan.code, 0) << scan.err.toStdString();

    // Run through a link from another folder (a ~/bin shortcut), it finds the
    // programs beside the file itself.
    const fs::path shortcut = test_env::home() / "atalho";
    fs::create_directories(shortcut);
    // The link's folder holds no sibling programs, so the run succeeds only if the link is
    // resolved to the real file before looking beside it.
    fs::create_symlink((bin + "/kortavo-cli").toStdString(), shortcut / "kortavo-cli");
    const RunResult linked = run_at(shortcut / "kortavo-cli", {"components"});
    EXPECT_EQ(linked.code, 0) << linked.err.toStdString();
    EXPECT_TRUE(linked.out.startsWith("transcricao-local"));

    // kortavo-cli alone still shows its help, and says in words why the
    // commands' program beside it did not start.
    const fs::path commands = alone / "kortavo-cli-comandos";
    // One way to spoil the commands' program: `make` puts the file in that state, and `reason` is
    // the end of the error message expected for it.
    struct Broken {
        const char *what;
        std::function<void()> make;
        const char *reason;
    };
    const Broken broken[] = {
        {"missing", [&] { fs::remove(commands); }, "o programa não foi encontrado; instale o Kortavo de novo"},
        {"not executable",
         [&] {
             // The literal is split because E is a hexadecimal digit and would be read as part of
             // the \x7f escape. The file starts like a real program, and what it lacks is the
             // permission to run.
             test_env::write_file(commands,
                                  "\x7f"
                                  "ELF");
             fs::permissions(commands, fs::perms::owner_read | fs::perms::owner_write);
         },
         "sem permissão para executar o programa"},
        {"not a program",
         [&] {
             test_env::write_file(commands, "texto qualquer\n");
             // Here the permission is granted, but the content is neither an ELF file nor a script
             // with a #! line, so the system refuses to execute it.
             fs::permissions(commands, fs::perms::owner_all);
         },
         "o arquivo não é um programa válido; instale o Kortavo de novo"},
    };
    for (const Broken &b : broken) {
        SCOPED_TRACE(b.what);
        // Each case starts with no file at all. Removing a file that does not exist is no error,
        // so the "missing" case can remove it again.
        fs::remove(commands);
        b.make();
        // The help must equal the full installation's, character for character, so it cannot
        // depend on the program that is broken here.
        EXPECT_EQ(run_alone({"--help"}).out, help.out);
        const RunResult no_commands = run_alone({"disk-scan", QString::fromStdString(alone.string())});
        EXPECT_EQ(no_commands.code, 1);
        EXPECT_EQ(no_commands.err.toStdString(), "Erro: não foi possível iniciar " + commands.string() + ": " + b.reason + ".\n");
        EXPECT_TRUE(no_commands.out.isEmpty());
    }
}

TEST(Cli, ComponentsListsEveryComponentWithItsState)
{
    const RunResult list = run("kortavo-cli", {"components"});
    ASSERT_EQ(list.code, 0) << list.err.toStdString();
    const QStringList lines = list.out.trimmed().split('\n');
    // Trimming drops the final line break, which would otherwise add an empty fourth entry to the
    // split.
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
    // Three heading lines, indices 0 to 2, and nine checks, indices 3 to 11. All nine are expected
    // to fail in the test's home, yet the exit code is 0, because a failed check is a finding and
    // not an error of the report.
    ASSERT_EQ(lines.size(), 12);
    EXPECT_EQ(lines[0], "=== Kortavo diagnóstico ===");
    EXPECT_TRUE(lines[2].startsWith("libs no path: "));
    EXPECT_TRUE(lines[2].endsWith("(existe=False)"));
    for (int i = 3; i < 12; ++i)
        EXPECT_TRUE(lines[i].startsWith("  [FALHA] ")) << lines[i].toStdString();
    // The saved report must match the printed one exactly, including the final line break, so the
    // untrimmed output is compared.
    EXPECT_EQ(QString::fromStdString(test_env::read_file(test_env::home() / ".velunor_tools" / "diag.txt")), diag.out);
}

} // namespace
