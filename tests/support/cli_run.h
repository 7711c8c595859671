#pragma once
// Runs the built kortavo-cli the way a user's shell would, inside the test's
// private HOME, and hands back what it printed.
#include <QByteArray>
#include <QString>
#include <QStringList>

class QProcess;

namespace test_env {

struct CliRun {
    int code = -1; // -1 when the program crashed or had to be killed
    QString out, err;
};

// HOME is the test's home, TMPDIR its own tmp folder and the working folder
// the home, so nothing the command writes can land outside the test. A command
// still running at the time-out is killed and the test fails with its output.
// `input` is written to stdin, which is then closed.
CliRun run_cli(const QStringList &args, int timeout_ms = 120000, const QByteArray &input = {});

// The same in two steps, for a test that acts on the command while it runs
// (sends Ctrl+C): start_cli starts it in that environment, finish_cli waits.
void start_cli(QProcess &p, const QStringList &args);
CliRun finish_cli(QProcess &p, const QStringList &args, int timeout_ms = 120000);

// As run_cli, pressing Ctrl+C (SIGINT) once stderr holds `when_err_has`. The
// run fails the test when the text never comes. `exit_ms` is the time from
// the signal to the command's exit.
struct InterruptedRun : CliRun {
    bool interrupted = false;
    qint64 exit_ms = -1;
};
InterruptedRun run_cli_interrupted(const QStringList &args, const QString &when_err_has, int timeout_ms = 120000);

} // namespace test_env
