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

// Like parse_options, for a command whose positional words and options may
// come in any order: the words that are not options (nor an option's value)
// go to `words`, in order.
bool parse_words_and_options(const QStringList &args, const QStringList &with_value, const QStringList &flags,
                             QStringList &words, QMap<QString, QString> &out);

// Progress and errors go to stderr, results to stdout (UTF-8).
void print_out(const QString &text);
void print_err(const QString &text);

} // namespace cli
