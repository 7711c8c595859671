#include "support/cli_run.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>

namespace test_env {

void start_cli(QProcess &p, const QStringList &args)
{
    const QString home_dir = QString::fromStdString(home().string());
    const QString tmp_dir = QString::fromStdString((home() / "tmp").string());
    std::filesystem::create_directories(home() / "tmp");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home_dir);
    env.insert("TMPDIR", tmp_dir);

    p.setProcessEnvironment(env);
    p.setWorkingDirectory(home_dir);
    p.start(KORTAVO_BIN_DIR "/kortavo-cli", args);
}

CliRun finish_cli(QProcess &p, const QStringList &args, int timeout_ms)
{
    const bool finished = p.waitForFinished(timeout_ms);
    if (!finished) {
        p.kill();
        p.waitForFinished();
    }
    CliRun run{finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
               QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    if (!finished)
        ADD_FAILURE() << "kortavo-cli " << args.join(' ').toStdString() << " still running after "
                      << timeout_ms << " ms; stderr:\n"
                      << run.err.toStdString();
    return run;
}

CliRun run_cli(const QStringList &args, int timeout_ms, const QByteArray &input)
{
    QProcess p;
    start_cli(p, args);
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    return finish_cli(p, args, timeout_ms);
}

} // namespace test_env
