#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// A subcommand of kortavo-cli. Each engine's subcommand lives in its own file
// and adds itself to the table with a static Registration.
namespace cli {

struct Command {
    QString name;
    QString summary; // one line for --help
    QString usage;   // the full help of the subcommand
    std::function<int(const QStringList &args)> run; // exit status
};

std::vector<Command> &commands();

struct Registration {
    explicit Registration(Command command);
};

// Reads "--name value" options and flags into `out` (a flag maps to "1");
// false, with the error printed, on an unknown option or a missing value.
bool parse_options(const QStringList &args, const QStringList &with_value, const QStringList &flags,
                   QMap<QString, QString> &out);

// Waits (polling) until `finished` holds, relaying Ctrl+C to `cancel` (once)
// meanwhile; the previous SIGINT handling is restored after. A job started
// from the command line runs in its own process group (so the terminal's
// Ctrl+C does not reach it): cancelling it is what stops it, helpers and all.
// Returns whether Ctrl+C was pressed.
bool wait_interruptible(const std::function<bool()> &finished, const std::function<void()> &cancel);

// Progress and errors go to stderr, results to stdout (UTF-8).
void print_out(const QString &text);
void print_err(const QString &text);

} // namespace cli
