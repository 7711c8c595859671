/*
 * Transcribes audio or video files one after another and prints their text. Arguments, file paths
 * and the Gemini key, if that provider is chosen, are checked before the first file starts. One
 * Transcriber serves the whole run; for each file its callbacks are turned into a single returned
 * result, and the first failure ends the command. The optional SRT export comes last, because it
 * draws on what that same Transcriber holds.
 */
#include "cli/command.h"

#include "tools/config.h"
#include "tools/error_text.h"
#include "tools/settings_keys.h"
#include "tools/transcriber.h"

#include <QFileInfo>

#include <future>

namespace {

const QStringList MODELS = {"tiny", "base", "small", "medium", "large"};
const QStringList LANGUAGES = {"pt", "en", "es", "fr"};

// ok tells which half is filled: text and language on success, error on failure.
struct Outcome {
    bool ok = false;
    QString text;
    QString language;
    QString error;
};

// Waits for the callbacks of one job and returns their result as a value. Exactly one of on_done
// and on_error has to arrive: a second set_value() throws, and with neither get() never returns.
Outcome transcribe_one(Transcriber &t, const QString &file, const QString &model, const std::optional<QString> &lang,
                       const QString &provider)
{
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    Transcriber::Callbacks cb;
    cb.on_progress = [](const QString &p) { cli::print_err(p + "\n"); };
    cb.on_done = [&promise](const QString &text, const QString &language) { promise.set_value({true, text, language, {}}); };
    cb.on_error = [&promise](const QString &message) { promise.set_value({false, {}, {}, message}); };
    t.transcribe(file, model, lang, provider, config::get(settings::GEMINI_API_KEY).trimmed(), cb);
    Outcome outcome = future.get();
    // The callbacks refer to the local promise, so the job must have ended before this function
    // returns.
    t.wait();
    return outcome;
}

int run_transcribe(const QStringList &args)
{
    QStringList files;
    QString provider = Transcriber::PROVIDER_WHISPER, model = "small", srt;
    // Stays empty when no language is fixed; auto typed by the user maps to the same empty value.
    std::optional<QString> lang;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool takes_value = a == "--provider" || a == "--model" || a == "--lang" || a == "--srt";
        if (takes_value && i + 1 >= args.size()) {
            cli::print_err("Erro: " + a + " precisa de um valor.\n");
            return 1;
        }
        if (a == "--provider") {
            provider = args[++i].toLower();
            // These words have to equal the PROVIDER_ constants, because the typed value is
            // compared with them further down.
            if (provider != "gemini" && provider != "whisper") {
                cli::print_err("Erro: --provider espera gemini ou whisper.\n");
                return 1;
            }
        } else if (a == "--model") {
            model = args[++i].toLower();
            if (!MODELS.contains(model)) {
                cli::print_err("Erro: --model espera " + MODELS.join(", ") + ".\n");
                return 1;
            }
        } else if (a == "--lang") {
            const QString code = args[++i].toLower();
            if (code != "auto" && !LANGUAGES.contains(code)) {
                cli::print_err("Erro: --lang espera auto, " + LANGUAGES.join(", ") + ".\n");
                return 1;
            }
            lang = code == "auto" ? std::nullopt : std::optional<QString>(code);
        } else if (a == "--srt") {
            srt = args[++i];
        } else if (a.startsWith("--")) {
            cli::print_err("Erro: opção não reconhecida: " + a + "\n");
            return 1;
        } else {
            files << a;
        }
    }
    if (files.isEmpty()) {
        cli::print_err("Erro: informe ao menos um arquivo de áudio ou vídeo.\n");
        return 1;
    }
    if (!srt.isEmpty() && (files.size() != 1 || provider != Transcriber::PROVIDER_WHISPER)) {
        cli::print_err("Erro: --srt vale para um único arquivo transcrito com whisper (só ele tem tempos).\n");
        return 1;
    }
    // Checking the whole list first means a wrong third path is reported before the first file has
    // been transcribed.
    for (const QString &f : files) {
        if (!QFileInfo(f).isFile()) {
            cli::print_err("Erro: arquivo não encontrado: " + f + "\n");
            return 1;
        }
    }
    // A key of blanks counts as missing, in line with the trimming in transcribe_one.
    if (provider == Transcriber::PROVIDER_GEMINI && config::get(settings::GEMINI_API_KEY).trimmed().isEmpty()) {
        cli::print_err("Erro: API key do Gemini não configurada (Configurações do Kortavo).\n");
        return 1;
    }

    // Shared by the files and by export_srt(), which is given a path and no text, so it must stay
    // alive until the end.
    Transcriber transcriber;
    cli::InterruptScope ctrl_c([&] { transcriber.cancel(); });
    for (const QString &f : files) {
        // The header goes to standard output with the text, so several transcriptions stay apart;
        // a single file prints its text alone.
        if (files.size() > 1)
            cli::print_out("==== " + QFileInfo(f).fileName() + " ====\n");
        const Outcome o = transcribe_one(transcriber, QFileInfo(f).absoluteFilePath(), model, lang, provider);
        // Texts already printed for earlier files stay on standard output, though the status is 1.
        if (!o.ok) {
            cli::print_err("Erro: " + error_text::friendly_error(o.error) + "\n");
            return 1;
        }
        cli::print_out(o.text + "\n");
        cli::print_err("✓ Concluído  |  Idioma: " + o.language + "\n");
    }
    if (!srt.isEmpty()) {
        try {
            transcriber.export_srt(srt);
            cli::print_err("✓ SRT salvo: " + srt + "\n");
        } catch (const std::exception &e) {
            cli::print_err("Erro: " + QString::fromUtf8(e.what()) + "\n");
            return 1;
        }
    }
    return 0;
}

// Registered without KORTAVO_CLI_PICTURES, since the code above has no KORTAVO_CLI_LIGHT guard.
const cli::Registration registration({
    "transcribe",
    "transcreve áudios e vídeos (Whisper local ou Gemini)",
    "Uso: kortavo-cli transcribe ARQUIVO... [--provider gemini|whisper] [--model small] [--lang pt] [--srt SAIDA.srt]\n\n"
    "  --provider   whisper (padrão, offline) ou gemini (usa a chave das configurações)\n"
    "  --model      tiny, base, small (padrão), medium ou large — só para o Whisper\n"
    "  --lang       auto (padrão), pt, en, es ou fr\n"
    "  --srt        salva a legenda com tempos (um arquivo, Whisper)\n\n"
    "A transcrição sai no stdout; o andamento, no stderr.\n",
    run_transcribe,
});

} // namespace
