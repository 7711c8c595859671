/*
 * Keeps the table of subcommands and runs the one named on the command line. The static
 * Registration objects fill the table before main starts; main saves the raw arguments, creates
 * the Qt application, answers the general help and version itself, and otherwise looks the first
 * word up and returns the status of that command's run function. The parsing and printing helpers
 * are shared by the commands, and a parser that returns false has already printed the reason.
 */
#include "cli/command.h"
#include "cli/front/exec_failure.h"
#include "tools/audio_io.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace cli {

std::vector<Command> &commands()
{
    // Built on the first call, so a Registration in another source file finds it ready whatever
    // order the static objects are initialised in.
    static std::vector<Command> list;
    return list;
}

Registration::Registration(Command command)
{
    commands().push_back(std::move(command));
}

namespace {

// Pointers into the process's own argv, not copies, ended by the null that execv requires.
std::vector<char *> g_arguments;

} // namespace

void keep_arguments(int argc, char **argv)
{
    g_arguments.assign(argv, argv + argc);
    g_arguments.push_back(nullptr);
}

int run_in_media_program(const QStringList &)
{
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationDirPath() + "/kortavo-cli-midia");
    std::vector<char *> argv = g_arguments;
    // The closing null counts as one entry, so below 2 there is no program name to replace at
    // index 0.
    if (argv.size() < 2) {
        print_err("Erro: faltam os argumentos do comando.\n");
        return 1;
    }
    argv[0] = const_cast<char *>(program.constData());
    // A successful execv discards this process's stdio buffers, so pending text has to go out
    // first.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(program.constData(), argv.data());
    // Saved at once, because building and printing the message can change errno.
    const int err = errno;
    print_err("Erro: não foi possível iniciar " + QFile::decodeName(program) + ": " + QString::fromUtf8(exec_failure(err).text)
              + ".\n");
    return 1;
}

bool parse_options(const QStringList &args, const QStringList &with_value, const QStringList &flags,
                   QMap<QString, QString> &out)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (with_value.contains(a)) {
            if (i + 1 >= args.size()) {
                print_err("Erro: " + a + " precisa de um valor.\n");
                return false;
            }
            // The next argument is taken as the value whatever it looks like, even with leading
            // dashes; a repeated option keeps its last value.
            out[a] = args[++i];
        } else if (flags.contains(a)) {
            out[a] = "1";
        } else {
            print_err("Erro: opção não reconhecida: " + a + "\n");
            return false;
        }
    }
    return true;
}

bool parse_words_and_options(const QStringList &args, const QStringList &with_value, const QStringList &flags,
                             QStringList &words, QMap<QString, QString> &out)
{
    QStringList options;
    for (int i = 0; i < args.size(); ++i) {
        if (!args[i].startsWith("--")) {
            words << args[i];
            continue;
        }
        options << args[i];
        // An option that is not a known flag takes the next argument along, so "--x foo" with an
        // unknown --x puts no foo in `words`, and parse_options then rejects --x.
        if (!flags.contains(args[i]) && i + 1 < args.size())
            options << args[++i];
    }
    return parse_options(options, with_value, flags, out);
}

void print_out(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void print_err(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

} // namespace cli

namespace {

QString help_text()
{
    QString text = "kortavo-cli — as ferramentas do Kortavo na linha de comando\n\n"
                   "Uso: kortavo-cli <comando> [opções]\n"
                   "     kortavo-cli <comando> --help\n\n"
                   "Opções:\n"
                   "  --help       mostra esta ajuda\n"
                   "  --version    mostra a versão\n";
    // A copy, so sorting for display leaves the table in registration order.
    auto list = cli::commands();
    std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    if (!list.empty()) {
        text += "\nComandos:\n";
        for (const auto &c : list)
            text += "  " + c.name.leftJustified(14) + " " + c.summary + "\n";
    }
    text += "\nAs chaves e pastas vêm das mesmas configurações do aplicativo (~/.velunor_tools/config.json).\n";
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before QCoreApplication, which may remove arguments it recognises from argv.
    cli::keep_arguments(argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("kortavo-cli");
    QCoreApplication::setApplicationVersion(KORTAVO_VERSION);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();

    if (args.isEmpty() || args.first() == "--help" || args.first() == "-h" || args.first() == "ajuda") {
        cli::print_out(help_text());
        return 0;
    }
    if (args.first() == "--version") {
        cli::print_out(QString("kortavo-cli %1\n").arg(KORTAVO_VERSION));
        return 0;
    }
    const QString name = args.takeFirst();
    for (const auto &c : cli::commands()) {
        if (c.name != name)
            continue;
        // Checked before run, so a help flag anywhere after the name prints the usage and nothing
        // is executed.
        if (args.contains("--help") || args.contains("-h")) {
            cli::print_out(c.usage);
            return 0;
        }
        const int status = c.run(args);
        audio_io::end_process_if_devices_used(status);
        return status;
    }
    cli::print_err("Comando desconhecido: " + name + "\nUse kortavo-cli --help para ver os comandos.\n");
    return 1;
}
