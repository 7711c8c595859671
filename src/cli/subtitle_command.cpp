/*
 * Transcribes one video and writes a new one with the subtitles drawn into the picture. The
 * arguments fill a set of subtitle options, where style, colour, size and position are looked up
 * in the subtitler's tables, so their accepted values follow those tables. The work runs in a
 * Subtitler whose callbacks leave a path or an error in two optionals under a mutex. The command
 * waits for it, then prints the path to standard output; progress and errors go to the error
 * stream.
 */
#include "cli/command.h"

#include "tools/subtitler.h"

#include <QFileInfo>

#include <mutex>
#include <optional>

namespace {

#ifndef KORTAVO_CLI_LIGHT

// The one name of `names` that `given` stands for: the same name without
// regard to case, or else the only name it begins ("tiktok" for
// "TikTok (amarelo forte)").
std::optional<QString> pick(const QStringList &names, const QString &given)
{
    // A full match is tried before prefixes, so a name that also begins a longer one can still be
    // chosen.
    for (const QString &n : names)
        if (QString::compare(n, given, Qt::CaseInsensitive) == 0)
            return n;
    QStringList starts;
    for (const QString &n : names)
        if (n.startsWith(given, Qt::CaseInsensitive))
            starts << n;
    // An ambiguous prefix is refused, not guessed: "c" begins Clássico, Caixa preta and Cinema
    // among the styles, yet among the colours of the help text it begins Ciano alone. An empty
    // value begins every name, so it is refused whenever the list has more than one.
    if (starts.size() == 1)
        return starts.front();
    return std::nullopt;
}

QStringList style_names()
{
    QStringList names;
    for (const auto &s : subtitler::STYLES)
        names << s.name;
    return names;
}

QStringList colour_names()
{
    QStringList names;
    for (const auto &c : subtitler::COLORS)
        names << c.name;
    return names;
}

QStringList size_names()
{
    QStringList names;
    for (const auto &s : subtitler::SIZE_PRESETS)
        names << s.name;
    return names;
}

// The display name is the first member of a pair here, where the other tables have a name field.
QStringList position_names()
{
    QStringList names;
    for (const auto &p : subtitler::POSITIONS)
        names << p.first;
    return names;
}

// The separator carries the quotes between names and the outer two are added around the result:
// Meio and Topo give "Meio", "Topo".
QString quoted_list(const QStringList &names)
{
    return "\"" + names.join("\", \"") + "\"";
}

int run_subtitle(const QStringList &args)
{
    QString file, output_dir, model = "small";
    subtitler::AssOptions options;
    options.color = "Branco";
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool takes_value = a == "--style" || a == "--font" || a == "--size" || a == "--color"
                                 || a == "--position" || a == "--output-dir" || a == "--model";
        if (takes_value && i + 1 >= args.size()) {
            cli::print_err("Erro: " + a + " precisa de um valor.\n");
            return 1;
        }
        // Advances i to the value, while a stays bound to the option's own element, so the error
        // names the right option. It prints the error itself; callers just return 1 on nullopt.
        auto choose = [&](const QStringList &names) -> std::optional<QString> {
            const QString given = args[++i];
            const auto found = pick(names, given);
            if (!found)
                cli::print_err("Erro: valor desconhecido para " + a + ": \"" + given + "\" (use " + quoted_list(names)
                               + ").\n");
            return found;
        };
        if (a == "--style") {
            const auto v = choose(style_names());
            if (!v)
                return 1;
            options.style = *v;
        } else if (a == "--color") {
            const auto v = choose(colour_names());
            if (!v)
                return 1;
            options.color = *v;
        } else if (a == "--size") {
            const auto v = choose(size_names());
            if (!v)
                return 1;
            // The picked name is passed, not the typed one, so size_fraction() gets the table's
            // spelling even for a shortened value.
            options.font_size_pct = subtitler::size_fraction(*v);
        } else if (a == "--position") {
            const auto v = choose(position_names());
            if (!v)
                return 1;
            options.position = *v;
        } else if (a == "--font") {
            options.font = args[++i].trimmed();
            // Commas separate the fields of an ASS style line, so a font name holding one would
            // break it.
            if (options.font.isEmpty() || options.font.contains(',')) {
                cli::print_err("Erro: --font espera o nome de uma fonte instalada (recebeu \"" + args[i] + "\").\n");
                return 1;
            }
        } else if (a == "--uppercase") {
            options.uppercase = true;
        } else if (a == "--output-dir") {
            output_dir = QFileInfo(args[++i]).absoluteFilePath();
        } else if (a == "--model") {
            model = args[++i];
            // Compared with case, unlike the values that go through pick(): Small is refused.
            if (!QStringList{"tiny", "base", "small", "medium", "large"}.contains(model)) {
                cli::print_err("Erro: modelo desconhecido \"" + model + "\" (use tiny, base, small, medium ou large).\n");
                return 1;
            }
        } else if (a.startsWith("--")) {
            cli::print_err("Erro: opção não reconhecida: " + a + "\n");
            return 1;
        } else if (file.isEmpty()) {
            file = a;
        } else {
            cli::print_err("Erro: informe um vídeo só (recebeu também \"" + a + "\").\n");
            return 1;
        }
    }
    if (file.isEmpty()) {
        cli::print_err("Erro: informe o vídeo a legendar.\n");
        return 1;
    }
    if (!QFileInfo(file).isFile()) {
        cli::print_err("Erro: arquivo não encontrado: " + file + "\n");
        return 1;
    }

    Subtitler subtitler;
    cli::InterruptScope ctrl_c([&] { subtitler.cancel(); });
    // Guards done and error, which the callbacks write from whatever thread they run on.
    std::mutex mutex;
    std::optional<QString> done, error;
    Subtitler::Callbacks cb;
    cb.on_status = [](const QString &m) { cli::print_err(m + "\n"); };
    cb.on_done = [&](const QString &path) {
        std::lock_guard lock(mutex);
        done = path;
    };
    cb.on_error = [&](const QString &message) {
        std::lock_guard lock(mutex);
        error = message;
    };
    subtitler.run(QFileInfo(file).absoluteFilePath(), options, cb, output_dir, model);
    subtitler.wait();
    // An error wins over a path, and a run that called neither callback counts as a failure with
    // the fallback message.
    if (error || !done) {
        cli::print_err("Erro: " + error.value_or("o trabalho terminou sem resultado.") + "\n");
        return 1;
    }
    cli::print_err("✓ Pronto: " + QFileInfo(*done).fileName() + "\n");
    cli::print_out(*done + "\n");
    return 0;
}

#endif // KORTAVO_CLI_LIGHT

// The names here are typed by hand, so a new style, colour, size or position in the tables has to
// be added here too.
const cli::Registration subtitle{{
    "subtitle",
    "transcreve a fala de um vídeo e grava as legendas na imagem",
    "Uso: kortavo-cli subtitle VIDEO [opções]\n\n"
    "Transcreve o vídeo com o Whisper local, monta as legendas no estilo escolhido\n"
    "e grava um novo vídeo em Documentos/Kortavo/Legendados (NOME_legendado_DATA.mp4).\n"
    "Mostra o caminho gravado; o andamento sai no stderr.\n\n"
    "Opções:\n"
    "  --style E       \"Clássico (branco c/ borda)\" (padrão), \"TikTok (amarelo forte)\",\n"
    "                  \"Caixa preta (YouTube)\" ou \"Cinema (sutil)\"; basta o começo (ex.: tiktok)\n"
    "  --font F        nome da fonte (padrão Arial)\n"
    "  --size T        Pequeno, Médio (padrão), Grande ou Enorme\n"
    "  --color C       Branco (padrão), Amarelo, Verde, Ciano, Laranja ou Rosa\n"
    "  --position P    Embaixo (padrão), Meio ou Topo\n"
    "  --uppercase     tudo em maiúsculas\n"
    "  --output-dir D  grava em outra pasta\n"
    "  --model M       modelo do Whisper: tiny, base, small (padrão), medium ou large\n",
    KORTAVO_CLI_PICTURES(run_subtitle),
}};

} // namespace
