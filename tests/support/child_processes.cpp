/*
 * Lists the direct children of the calling process by scanning /proc. The other two functions
 * narrow that result, first to the command lines and then to those that run pip. Each call scans
 * again, so a test can poll until a child is gone.
 */
#include "support/child_processes.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace test_env {

std::map<int, QString> children()
{
    std::map<int, QString> found;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat("/proc/" + pid + "/stat");
        // Entries that are not processes have no readable stat file, and a process may end after
        // the listing; both are skipped.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        // For "42 (a) b) S 7 ..." the last parenthesis is the one that closes the name; two
        // characters on, the rest is "S 7 ...", so rest[0] is the state and rest[1] the parent's
        // pid.
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (rest.size() < 2 || rest[1] != self || rest[0] == "Z")
            continue;
        QFile cmd("/proc/" + pid + "/cmdline");
        cmd.open(QIODevice::ReadOnly);
        found[pid.toInt()] = QString::fromUtf8(cmd.readAll().replace('\0', ' ')).trimmed();
    }
    return found;
}

QStringList child_command_lines()
{
    QStringList lines;
    for (const auto &[pid, line] : children())
        lines << line;
    return lines;
}

QStringList pip_children()
{
    QStringList pips;
    for (const QString &cmd : child_command_lines())
        if (cmd.contains(" -m pip "))
            pips << cmd;
    return pips;
}

} // namespace test_env
