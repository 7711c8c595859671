#pragma once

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

// Progress and errors go to stderr, results to stdout (UTF-8).
void print_out(const QString &text);
void print_err(const QString &text);

} // namespace cli
