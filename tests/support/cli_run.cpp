/*
 * Starts kortavo-cli in the test's own home, waits for it under a time limit and collects its exit
 * code and output. run_cli is start_cli, the input and finish_cli in a row. run_cli_interrupted
 * shares only start_cli and has its own waiting loop, because it must read stderr while the
 * command runs. A time-out kills the command and records a test failure, but the result is still
 * returned.
 */
#include "support/cli_run.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QElapsedTimer>
#include <QProcessEnvironment>

#include <csignal>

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
    // Only the child gets the changed HOME and TMPDIR; the test's own environment stays as it is.
    // This must be set before start().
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
    // An exit code means something only after a normal exit, so a crash or a kill gives -1.
    CliRun run{finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
               QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    if (!finished)
        ADD_FAILURE() << "kortavo-cli " << args.join(' ').toStdString() << " still running after "
                      << timeout_ms << " ms; stderr:\n"
                      << run.err.toStdString();
    return run;
}

InterruptedRun run_cli_interrupted(const QStringList &args, const QString &when_err_has, int timeout_ms)
{
    QProcess p;
    start_cli(p, args);
    p.closeWriteChannel();
    InterruptedRun run;
    QByteArray err;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer since_signal;
    while (p.state() != QProcess::NotRunning && clock.elapsed() < timeout_ms) {
        // Short waits keep the time limit checked even while the command prints nothing.
        p.waitForReadyRead(50);
        err += p.readAllStandardError();
        // The search runs over all of stderr so far, so a text split between two reads is still
        // found. The flag makes sure the signal is sent once.
        if (!run.interrupted && QString::fromUtf8(err).contains(when_err_has)) {
            ::kill(static_cast<pid_t>(p.processId()), SIGINT);
            run.interrupted = true;
            since_signal.start();
        }
    }
    // waitForFinished returns false for a process that has already ended, so the state is asked
    // first.
    const bool finished = p.state() == QProcess::NotRunning || p.waitForFinished(0);
    if (!finished) {
        p.kill();
        p.waitForFinished();
    }
    // Without a signal exit_ms keeps its -1. After a kill it counts up to the end of that kill.
    if (run.interrupted)
        run.exit_ms = since_signal.elapsed();
    err += p.readAllStandardError();
    run.code = finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(err);
    if (!finished)
        ADD_FAILURE() << "kortavo-cli " << args.join(' ').toStdString() << " still running after " << timeout_ms
                      << " ms; stderr:\n"
                      << run.err.toStdString();
    if (!run.interrupted)
        ADD_FAILURE() << "kortavo-cli " << args.join(' ').toStdString() << " never printed \""
                      << when_err_has.toStdString() << "\"; stderr:\n"
                      << run.err.toStdString();
    return run;
}

CliRun run_cli(const QStringList &args, int timeout_ms, const QByteArray &input)
{
    QProcess p;
    start_cli(p, args);
    if (!input.isEmpty())
        p.write(input);
    // Data still waiting to be written goes out before the channel closes. Without the close, a
    // command that reads stdin to its end would wait forever.
    p.closeWriteChannel();
    return finish_cli(p, args, timeout_ms);
}

} // namespace test_env
