/*
 * Downloads a video or its audio, can transcribe it, and reports or updates the tool that does the
 * downloading. run_download takes one of three paths: show_info alone, a plain download, or an
 * audio download whose saved path goes on to transcribe. Each engine is started, waited for under
 * an InterruptScope, and judged by the strings its callbacks filled, where a non-empty error means
 * failure. run_downloader serves the separate version and update command.
 */
#include "cli/command.h"

#include "tools/config.h"
#include "tools/error_text.h"
#include "tools/settings_keys.h"
#include "tools/transcriber.h"
#include "tools/youtube_downloader.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>

namespace {

int fail(const QString &message)
{
    cli::print_err("Erro: " + message + "\n");
    return 1;
}

// Formats whole seconds, dropping the fraction: 3725.9 becomes 3725 and gives "1h02min05s", while
// 65 gives "1min05s". Anything below one second, negative numbers included, counts as unknown.
QString duration_text(double seconds)
{
    const int total = static_cast<int>(std::floor(seconds));
    if (total <= 0)
        return "desconhecida";
    const int h = total / 3600, m = total % 3600 / 60, s = total % 60;
    return h > 0 ? QString("%1h%2min%3s").arg(h).arg(m, 2, 10, QChar('0')).arg(s, 2, 10, QChar('0'))
                 : QString("%1min%2s").arg(m).arg(s, 2, 10, QChar('0'));
}

// The callbacks write to locals by reference, so wait() has to return before those locals are read
// or go out of scope.
int show_info(const QString &url)
{
    YouTubeDownloader downloader;
    youtube_downloader::VideoInfo info;
    QString error;
    downloader.get_info(
        url,
        [&](const youtube_downloader::VideoInfo &i) {
            info = i;
        },
        [&](const QString &message) {
            error = message;
        });
    {
        // Covers the wait alone: Ctrl+C cancels the engine while it works and has its former
        // effect again afterwards.
        cli::InterruptScope ctrl_c([&] { downloader.cancel(); });
        downloader.wait();
    }
    if (!error.isEmpty())
        return fail(error);
    cli::print_out("Título: " + info.title + "\nCanal: " + info.uploader + "\nDuração: " + duration_text(info.duration)
                   + "\n");
    return 0;
}

// Transcribes the downloaded audio with the local engine; the text goes to stdout.
int transcribe(const QString &audio)
{
    Transcriber transcriber;
    QString text, language, error;
    Transcriber::Callbacks cb;
    cb.on_progress = [](const QString &p) { cli::print_err(p.section('\n', 0, 0) + "\n"); };
    cb.on_done = [&](const QString &t, const QString &l) {
        text = t;
        language = l;
    };
    cb.on_error = [&](const QString &message) {
        error = message;
    };
    transcriber.transcribe(audio, "small", std::nullopt, Transcriber::PROVIDER_WHISPER, {}, cb);
    {
        cli::InterruptScope ctrl_c([&] { transcriber.cancel(); });
        transcriber.wait();
    }
    if (!error.isEmpty())
        return fail(error_text::friendly_error(error));
    // Silence isn't a failure: text that is empty after trimming is replaced by a notice, still on
    // stdout and with status 0.
    cli::print_out((text.trimmed().isEmpty() ? QString("(Nenhuma fala detectada no áudio.)") : text.trimmed()) + "\n");
    cli::print_err("✓ Concluído  |  Idioma: " + language + "\n");
    return 0;
}

int run_download(const QStringList &args)
{
    // Both -o and --pasta are stored under "-o", so a repeated folder option keeps the last value;
    // flags map to "1".
    QMap<QString, QString> o;
    QStringList rest;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == "-o" || a == "--pasta") {
            if (i + 1 >= args.size())
                return fail(a + " precisa de um valor.");
            o["-o"] = args[++i];
        } else if (a == "--audio" || a == "--transcribe" || a == "--info") {
            o[a] = "1";
        } else if (a.startsWith("-") && a != "-") {
            // One dash is enough to count as an option, so "-x" is refused, while "-" alone is
            // kept as a word.
            return fail("opção não reconhecida: " + a);
        } else {
            rest << a;
        }
    }
    if (rest.size() != 1)
        return fail("informe um link: kortavo-cli download URL");
    const QString url = rest.first();
    // --info wins over --audio, --transcribe and -o, which then have no effect.
    if (o.contains("--info"))
        return show_info(url);

    // Transcribing needs only the sound, so --transcribe selects audio_m4a even without --audio.
    const bool then_transcribe = o.contains("--transcribe");
    const QString mode = o.contains("--audio") || then_transcribe ? "audio_m4a" : "video";
    // The -o value comes first, then the stored setting, then the default folder. The fallbacks
    // are evaluated before value() is called, so the setting is read even when -o is given. A
    // relative folder is made absolute.
    const QString folder = QDir(o.value("-o", config::get(settings::YOUTUBE_OUTPUT_DIR, config::default_youtube_output_dir())))
                               .absolutePath();

    YouTubeDownloader downloader;
    QString path, error;
    YouTubeDownloader::Callbacks cb;
    QString last_line;
    cb.on_progress = [&last_line](const QString &text) {
        // The first line says it all; the megabytes change on every report.
        const QString line = text.section('\n', 0, 0);
        if (line != last_line)
            cli::print_err(line + "\n");
        last_line = line;
    };
    cb.on_info = [](const QString &title, double) { cli::print_err("Vídeo: " + title + "\n"); };
    cb.on_done = [&](const QString &p) {
        path = p;
    };
    cb.on_error = [&](const QString &message) {
        error = message;
    };
    downloader.download(url, mode, folder, cb);
    {
        // This scope closes before transcribe opens its own, so Ctrl+C reaches the engine that is
        // running and not the finished download.
        cli::InterruptScope ctrl_c([&] { downloader.cancel(); });
        downloader.wait();
    }
    if (!error.isEmpty())
        return fail(error);
    cli::print_err("✓ Download concluído: " + QFileInfo(path).fileName() + "\n");
    // Printed before transcribing starts, so the saved path is on stdout even if the transcription
    // then fails.
    cli::print_out(path + "\n");
    return then_transcribe ? transcribe(path) : 0;
}

// Takes exactly one argument. --update runs the update and then goes on to the same version line
// as --version, so both end with the version in use on stdout.
int run_downloader(const QStringList &args)
{
    if (args.size() != 1 || (args.first() != "--version" && args.first() != "--update"))
        return fail("use kortavo-cli downloader --version ou --update.");
    if (args.first() == "--update") {
        cli::print_err(QString("Atualizando o ") + youtube_downloader::DOWNLOADER_NAME + "...\n");
        try {
            youtube_downloader::update([](const QString &line) { cli::print_err(line + "\n"); });
        } catch (const std::exception &e) {
            return fail(QString::fromUtf8(e.what()));
        }
    } else if (!youtube_downloader::is_installed()) {
        return fail(QString("o ") + youtube_downloader::DOWNLOADER_NAME
                    + " ainda não está instalado (é instalado no primeiro download, ou com kortavo-cli downloader --update).");
    }
    // Read after any update, so it reflects the tool as it now stands; empty text is treated as a
    // failure to read it.
    const QString version = youtube_downloader::installed_version();
    if (version.isEmpty())
        return fail(QString("não consegui ler a versão do ") + youtube_downloader::DOWNLOADER_NAME + ".");
    cli::print_out(QString(youtube_downloader::DOWNLOADER_NAME) + " " + version + "\n");
    return 0;
}

const cli::Registration download_registration({
    "download",
    "baixa vídeo ou áudio de um link do YouTube (e transcreve, se pedir)",
    "Uso: kortavo-cli download URL [--audio] [--transcribe] [-o PASTA]\n"
    "     kortavo-cli download --info URL\n\n"
    "  --audio        baixa só o áudio (M4A, como o site entrega)\n"
    "  --transcribe   baixa o áudio e transcreve com o Whisper local\n"
    "  -o PASTA       pasta de saída (padrão: a das configurações, Downloads/Kortavo)\n"
    "  --info         só mostra título, canal e duração, sem baixar\n\n"
    "O caminho do arquivo salvo sai no stdout (e depois a transcrição, com --transcribe);\n"
    "o andamento, no stderr. Ctrl+C cancela o download.\n"
    "Na primeira vez, o yt-dlp é instalado nos componentes do Kortavo.\n",
    run_download,
});

const cli::Registration downloader_registration({
    "downloader",
    "mostra a versão do yt-dlp ou atualiza para a mais nova",
    "Uso: kortavo-cli downloader --version   mostra a versão do yt-dlp em uso\n"
    "     kortavo-cli downloader --update    atualiza o yt-dlp para a versão mais nova\n\n"
    "Se downloads pararem de funcionar, atualize: o YouTube muda com frequência.\n",
    run_downloader,
});

} // namespace
