/*
 * Cuts and joins videos and changes their sound from the command line. Each handler splits its
 * arguments with split_args, checks files and values, picks an output path and gives finish a
 * lambda that starts one VideoEditor operation. finish owns the editor, waits for the work to end
 * and turns what the callbacks stored into messages and an exit code. The handlers are left out
 * when KORTAVO_CLI_LIGHT is defined while the registrations stay, so these name them through
 * KORTAVO_CLI_PICTURES.
 */
#include "cli/command.h"

#include "tools/video_editor.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <mutex>
#include <optional>

namespace {

#ifndef KORTAVO_CLI_LIGHT

// "65", "65.5", "1:05", "00:01:05" or "00:01:05.5", in seconds.
std::optional<double> parse_time(const QString &text)
{
    // Hours can match only when minutes are there too, and no sign is accepted. The parts have no
    // upper limit, so "90:00" is valid and gives 5400 seconds.
    static const QRegularExpression re(R"(^(?:(?:(\d+):)?(\d+):)?(\d+(?:[.,]\d+)?)$)");
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    QString secs = m.captured(3);
    secs.replace(',', '.');
    // A group that did not match is an empty string and converts to 0. "1:05" leaves hours empty,
    // so the sum is 0 * 3600 + 1 * 60 + 5 = 65.
    return m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + secs.toDouble();
}

// Both ends of the range 0 to 2 are allowed. The decimal separator has to be a dot: "0,5" fails
// the conversion and gives nullopt, unlike in parse_time.
std::optional<double> parse_volume(const QString &text)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || v < 0 || v > 2)
        return std::nullopt;
    return v;
}

// Accepts whatever exists and is not a directory, which is wider than QFileInfo::isFile().
bool is_file(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

// Beside `input`: its stem, "_" + suffix, ".mp4".
QString beside(const QString &input, const QString &suffix)
{
    // completeBaseName() drops only the last extension: /v/aula.1.mov with the suffix "cortado"
    // becomes /v/aula.1_cortado.mp4.
    const QFileInfo info(input);
    return info.absolutePath() + "/" + info.completeBaseName() + "_" + suffix + ".mp4";
}

// Runs one edit to its end: progress on stderr, the output path on stdout.
int finish(const std::function<void(VideoEditor &, VideoEditor::Callbacks)> &start)
{
    VideoEditor editor;
    // Declared after editor because the lambda refers to it; the scope is then destroyed first.
    cli::InterruptScope ctrl_c([&] { editor.cancel(); });
    std::mutex mutex;
    // Both start empty, and each is set only by its own callback. That lets the code after the
    // wait tell success, failure and a run that reported neither apart.
    std::optional<QString> done, error;
    VideoEditor::Callbacks cb;
    cb.on_progress = [](const QString &m) { cli::print_err(m + "\n"); };
    cb.on_done = [&](const QString &path) {
        std::lock_guard lock(mutex);
        done = path;
    };
    cb.on_error = [&](const QString &message) {
        std::lock_guard lock(mutex);
        error = message;
    };
    start(editor, std::move(cb));
    // The callbacks write to locals of this function, so the work has to be over before it
    // returns. The reads below take no lock and rely on this wait as well.
    editor.wait();
    // An error wins over a stored path. When neither callback ran, the edit counts as cancelled
    // and value_or supplies that message.
    if (error || !done) {
        cli::print_err("Erro: " + error.value_or("Operação cancelada.") + "\n");
        return 1;
    }
    cli::print_err("✓ Salvo: " + QFileInfo(*done).fileName() + "\n");
    cli::print_out(*done + "\n");
    return 0;
}

// Splits "--name value" options and flags from the positional arguments;
// false (with the error printed) on a bad one.
bool split_args(const QStringList &args, const QStringList &with_value, const QStringList &flags,
                QMap<QString, QString> &options, QStringList &positional)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (with_value.contains(a)) {
            if (i + 1 >= args.size()) {
                cli::print_err("Erro: " + a + " precisa de um valor.\n");
                return false;
            }
            // Takes the next argument whatever it looks like, so a value may begin with a dash. A
            // repeated option keeps its last value.
            options[a] = args[++i];
        } else if (flags.contains(a)) {
            // The value is only a filler; the handlers test flags with contains().
            options[a] = "1";
        } else if (a.startsWith("-") && a.size() > 1) {
            // A lone "-" does not get here, since its size is 1; it counts as positional.
            cli::print_err("Erro: opção não reconhecida: " + a + "\n");
            return false;
        } else {
            positional << a;
        }
    }
    return true;
}

int run_cut(const QStringList &args)
{
    QMap<QString, QString> o;
    QStringList files;
    if (!split_args(args, {"--start", "--end", "-o"}, {"--copy"}, o, files))
        return 1;
    if (files.size() != 1) {
        cli::print_err("Erro: informe um vídeo (e só um) para cortar.\n");
        return 1;
    }
    if (!is_file(files[0])) {
        cli::print_err("Erro: arquivo não encontrado: " + files[0] + "\n");
        return 1;
    }
    // A missing option is parsed as "0", so both times always have a value to check. For the end,
    // 0 stands for the end of the video, as the help text says.
    const auto start = parse_time(o.value("--start", "0"));
    const auto end = parse_time(o.value("--end", "0"));
    if (!start || !end) {
        cli::print_err("Erro: --start e --end esperam segundos (65 ou 65.5) ou HH:MM:SS.\n");
        return 1;
    }
    const QString output = o.contains("-o") ? o["-o"] : beside(files[0], "cortado");
    const auto mode = o.contains("--copy") ? video_editor::CutMode::StreamCopy : video_editor::CutMode::Exact;
    // Capturing by reference works because finish returns only after the editor has been waited
    // for, so the locals outlive the edit.
    return finish([&](VideoEditor &e, VideoEditor::Callbacks cb) {
        e.cut(files[0], output, *start, *end, std::move(cb), mode);
    });
}

int run_join(const QStringList &args)
{
    QMap<QString, QString> o;
    QStringList files;
    if (!split_args(args, {"-o"}, {}, o, files))
        return 1;
    if (files.size() < 2) {
        cli::print_err("Erro: informe pelo menos 2 vídeos para juntar.\n");
        return 1;
    }
    // Every input is checked before the editor starts, so a missing last file is reported without
    // any joining work. The list keeps the order typed, which is the order passed to concat.
    for (const QString &f : files) {
        if (!is_file(f)) {
            cli::print_err("Erro: arquivo não encontrado: " + f + "\n");
            return 1;
        }
    }
    // The time stamp, down to the second, keeps joins made in the same folder at different moments
    // from sharing a default name.
    const QString output =
        o.contains("-o") ? o["-o"]
                         : QFileInfo(files[0]).absolutePath() + "/unido_"
                               + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".mp4";
    return finish([&](VideoEditor &e, VideoEditor::Callbacks cb) { e.concat(files, output, std::move(cb)); });
}

int run_audio(const QStringList &args)
{
    QMap<QString, QString> o;
    QStringList files;
    if (!split_args(args, {"--replace", "--mix", "--volume-original", "--volume-novo", "-o"}, {"--remove"}, o, files))
        return 1;
    // Exactly one operation must be chosen: --remove with --mix gives 1 + 0 + 1 = 2 and is
    // refused, and none gives 0. Repeating the same option still counts once, because the map
    // holds one entry per name.
    const int modes = int(o.contains("--remove")) + int(o.contains("--replace")) + int(o.contains("--mix"));
    if (modes != 1) {
        cli::print_err("Erro: escolha uma operação: --remove, --replace ÁUDIO ou --mix ÁUDIO.\n");
        return 1;
    }
    if (files.size() != 1) {
        cli::print_err("Erro: informe um vídeo (e só um).\n");
        return 1;
    }
    // Only one mode is present by now, so this yields the file of --replace or of --mix. With
    // --remove it is empty, and the loop below skips it.
    const QString audio = o.value("--replace", o.value("--mix"));
    for (const QString &f : {files[0], audio}) {
        if (!f.isEmpty() && !is_file(f)) {
            cli::print_err("Erro: arquivo não encontrado: " + f + "\n");
            return 1;
        }
    }
    // Checked in every mode, so a volume out of range also stops --remove, which does not use it.
    const auto own = parse_volume(o.value("--volume-original", "0.5"));
    const auto fresh = parse_volume(o.value("--volume-novo", "1.0"));
    if (!own || !fresh) {
        cli::print_err("Erro: os volumes vão de 0 a 2 (1.0 = sem mudança).\n");
        return 1;
    }
    const QString video = files[0];
    if (o.contains("--remove")) {
        const QString output = o.value("-o", beside(video, "mudo"));
        return finish([&](VideoEditor &e, VideoEditor::Callbacks cb) { e.remove_audio(video, output, std::move(cb)); });
    }
    const bool mix = o.contains("--mix");
    const QString output = o.value("-o", beside(video, mix ? "audio_mix" : "novo_audio"));
    return finish([&](VideoEditor &e, VideoEditor::Callbacks cb) {
        // Replacing passes 0.0 for the original sound, so --volume-original takes effect only with
        // --mix, while the new sound's volume counts in both modes.
        e.replace_audio(video, audio, output, mix ? *own : 0.0, *fresh, std::move(cb));
    });
}

#endif // KORTAVO_CLI_LIGHT

// Stays outside the conditional block above, so the command and its help text are registered in a
// light build too.
const cli::Registration cut{{
    "cut",
    "corta um trecho de um vídeo (MP4)",
    "Uso: kortavo-cli cut VÍDEO --start T --end T [--copy] [-o SAÍDA.mp4]\n\n"
    "Grava o trecho de T a T como MP4 (H.264/AAC) e mostra o caminho gravado. Os\n"
    "tempos aceitam segundos (65 ou 65.5) ou HH:MM:SS; um fim 0 ou depois do fim do\n"
    "vídeo vai até o fim. O progresso sai no stderr.\n\n"
    "Opções:\n"
    "  --start T   início (padrão 0)\n"
    "  --end T     fim (padrão: o fim do vídeo)\n"
    "  --copy      copia as faixas sem recodificar: instantâneo e sem perda, mas\n"
    "              começa no quadro-chave anterior ao início (H.264/H.265 com\n"
    "              AAC/MP3, por exemplo)\n"
    "  -o SAÍDA    arquivo gerado (padrão: NOME_cortado.mp4 ao lado do vídeo)\n",
    KORTAVO_CLI_PICTURES(run_cut),
}};

const cli::Registration join{{
    "join",
    "junta vídeos na ordem dada (MP4)",
    "Uso: kortavo-cli join VÍDEO VÍDEO... [-o SAÍDA.mp4]\n\n"
    "Junta os vídeos um depois do outro. Vídeos de tamanhos diferentes ficam\n"
    "centralizados num quadro comum; vídeos sem som ganham silêncio. Mostra o\n"
    "caminho gravado; o progresso sai no stderr.\n\n"
    "Opções:\n"
    "  -o SAÍDA    arquivo gerado (padrão: unido_AAAAMMDD_HHMMSS.mp4 ao lado do\n"
    "              primeiro vídeo)\n",
    KORTAVO_CLI_PICTURES(run_join),
}};

const cli::Registration audio{{
    "audio",
    "remove, substitui ou mixa o som de um vídeo (MP4)",
    "Uso: kortavo-cli audio VÍDEO --remove | --replace ÁUDIO | --mix ÁUDIO [opções]\n\n"
    "  --remove            tira o som do vídeo (NOME_mudo.mp4)\n"
    "  --replace ÁUDIO     troca o som pelo áudio novo (NOME_novo_audio.mp4)\n"
    "  --mix ÁUDIO         toca o som original junto com o novo (NOME_audio_mix.mp4)\n\n"
    "O áudio novo é cortado no tamanho do vídeo. Mostra o caminho gravado; o\n"
    "progresso sai no stderr.\n\n"
    "Opções:\n"
    "  --volume-original V   volume do som original ao mixar, de 0 a 2 (padrão 0.5)\n"
    "  --volume-novo V       volume do áudio novo, de 0 a 2 (padrão 1.0)\n"
    "  -o SAÍDA              arquivo gerado\n",
    KORTAVO_CLI_PICTURES(run_audio),
}};

} // namespace
