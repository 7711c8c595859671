#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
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

// Commands that read or draw pictures need Qt's GUI library, which takes
// longer to load than most commands take to run. kortavo-cli-comandos, to
// which kortavo-cli hands every command, is built without them
// (KORTAVO_CLI_LIGHT): it knows their names and help, and hands one that is
// asked for, with the same arguments, to its sibling program
// kortavo-cli-midia, which has every command. The others start without the
// library. A picture command registers its run function as
// KORTAVO_CLI_PICTURES(run_x) and keeps its body in an
// `#ifndef KORTAVO_CLI_LIGHT` block.
#ifdef KORTAVO_CLI_LIGHT
#define KORTAVO_CLI_PICTURES(run) ::cli::run_in_media_program
#else
#define KORTAVO_CLI_PICTURES(run) run
#endif

// Replaces this process with kortavo-cli-midia, beside this program, given
// the arguments this one was started with; returns 1, with the error
// printed, only when that program cannot be started.
int run_in_media_program(const QStringList &args);
// The arguments as the process received them (kept by main for the above).
void keep_arguments(int argc, char **argv);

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

namespace cli {

// Ctrl+C while a command runs. The signal handler only counts presses; a
// watcher job on the shared runner calls `on_interrupt` from an ordinary
// thread (almost nothing is safe inside a handler), typically the engine's
// cancel, so the child processes are stopped and partial files removed
// instead of the process dying mid-write. The previous handler comes back
// when the scope ends.
class InterruptScope {
public:
    explicit InterruptScope(std::function<void()> on_interrupt = {});
    ~InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

    // Presses seen since the scope began.
    int presses() const;
    // Forgets the presses seen so far (a command whose first Ctrl+C means
    // "stop and finish" and the second "abandon").
    void reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace cli
