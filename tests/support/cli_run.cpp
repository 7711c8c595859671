#include "support/cli_run.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>

namespace test_env {

CliRun run_cli(const QStringList &args, int timeout_ms, const QByteArray &input)
{
    const QString home_dir = QString::fromStdString(home().string());
    const QString tmp_dir = QString::fromStdString((home() / "tmp").string());
    std::filesystem::create_directories(home() / "tmp");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home_dir);
    env.insert("TMPDIR", tmp_dir);

    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(home_dir);
    p.start(KORTAVO_BIN_DIR "/kortavo-cli", args);
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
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

} // namespace test_env
