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
