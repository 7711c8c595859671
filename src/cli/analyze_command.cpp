/*
 * Implements the analyze command, which turns a recording or a link into a transcript, a printed
 * summary and answers to the --ask questions. The arguments and the needed keys are checked first,
 * so that bad input ends the run before any long work. Three workers then run one after the other:
 * download (links only), transcription, and the AI calls. Each reports through callbacks, and
 * small helpers turn that into a blocking call that returns text and fills a shared error string.
 * An empty error means success, and the run stops at the first one that is not. Results go to
 * standard output and progress to standard error, so the output can be piped.
 */
#include "cli/command.h"

#include "tools/ai_chat.h"
#include "tools/config.h"
#include "tools/converter.h"
#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/live_analyzer.h"
#include "tools/settings_keys.h"
#include "tools/transcriber.h"
#include "tools/youtube_downloader.h"

#include <QFile>
#include <QFileInfo>

#include <future>
#include <optional>

namespace {

// Must stay above the registration at the end: objects at namespace scope are initialised in the
// order of their definition within a file, and the registration reads this string.
const QString USAGE =
    "Uso: kortavo-cli analyze ARQUIVO|LINK [--ask PERGUNTA]... [--ia gemini|openai|claude] [--provider whisper|gemini]\n\n"
    "Transcreve a gravação de uma live ou aula (um arquivo, ou o link de um vídeo,\n"
    "cujo áudio é baixado e apagado no fim), imprime o resumo do que importa\n"
    "e depois responde, em ordem, cada pergunta dada com --ask, com a transcrição\n"
    "como contexto (as respostas anteriores fazem parte da conversa).\n\n"
    "Opções:\n"
    "  --ask PERGUNTA   uma pergunta sobre o conteúdo (pode repetir)\n"
    "  --ia P           quem resume e responde: gemini (padrão), openai (ChatGPT) ou claude\n"
    "  --provider P     quem transcreve: whisper (padrão, offline) ou gemini\n\n"
    "As chaves vêm das configurações do aplicativo (⚙️ Configurações).\n"
    "O resumo e as respostas saem na saída padrão; o andamento, na saída de erro.\n";

// Returns the exit status 1, so a caller can print and leave with a single return statement.
int fail(const QString &message)
{
    cli::print_err("Erro: " + message + "\n");
    return 1;
}

// The transcript of `file`, or the failure's text in `error`.
QString transcribe(Transcriber &transcriber, const QString &file, const QString &provider, QString &error)
{
    // Turns the callback interface into a blocking call. A promise accepts one value only, so
    // exactly one of on_done and on_error may fire, and only once.
    std::promise<void> finished;
    QString text;
    Transcriber::Callbacks cb;
    // Progress text may have several lines; just the first is shown, so "50%\nabc" prints "50%".
    cb.on_progress = [](const QString &line) { cli::print_err(line.section('\n', 0, 0) + "\n"); };
    // The text is stored before set_value(), because the waiting thread reads it as soon as the
    // future is ready.
    cb.on_done = [&](const QString &done, const QString &) {
        text = done;
        finished.set_value();
    };
    cb.on_error = [&](const QString &message) {
        error = message;
        finished.set_value();
    };
    // The Gemini key is passed for either provider; run_analyze has already refused an empty one
    // when the provider is gemini.
    transcriber.transcribe(file, "small", std::nullopt, provider, config::get(settings::GEMINI_API_KEY).trimmed(),
                           cb);
    finished.get_future().wait();
    // The callbacks refer to locals of this function, so the worker is waited for before those go
    // out of scope.
    transcriber.wait();
    return text;
}

// The link's audio in the temporary work folder, or the failure's text in
// `error`.
QString fetch_audio(YouTubeDownloader &downloader, const QString &url, QString &error)
{
    QString path;
    try {
        const QString folder = converter::_work_dir() + "/lives";
        YouTubeDownloader::Callbacks cb;
        cb.on_progress = [](const QString &line) { cli::print_err(line.section('\n', 0, 0) + "\n"); };
        cb.on_done = [&](const QString &done) { path = done; };
        cb.on_error = [&](const QString &message) { error = message; };
        downloader.download(url, "audio_m4a", folder, cb);
        // There is no promise here: path and error are written by the callbacks through references
        // and may be read only after this wait.
        downloader.wait();
    } catch (const KortavoError &e) {
        // A failure thrown by the set-up or the download call ends up in the same error string as
        // one reported by callback, so the caller has one thing to test.
        error = e.text();
    }
    return path;
}

// One analyzer call to its end: the text, or the failure's text in `error`.
QString finish(LiveAnalyzer &analyzer, const std::function<void(LiveAnalyzer::Callbacks)> &start, QString &error)
{
    // Same promise scheme as transcribe(), but the call to make comes in as start, which lets
    // summarize() and chat() share it. The callbacks are moved into start, so cb must not be used
    // after that.
    std::promise<void> finished;
    QString text;
    LiveAnalyzer::Callbacks cb;
    cb.on_progress = [](const QString &line) { cli::print_err(line + "\n"); };
    cb.on_done = [&](const QString &done) {
        text = done;
        finished.set_value();
    };
    cb.on_error = [&](const QString &message) {
        error = message;
        finished.set_value();
    };
    start(std::move(cb));
    finished.get_future().wait();
    analyzer.wait();
    return text;
}

// Options may stand before or after the source. Their values are checked after the loop, once
// everything has been read.
int run_analyze(const QStringList &args)
{
    QStringList sources, questions;
    QString thinking = "gemini", provider = Transcriber::PROVIDER_WHISPER;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool takes_value = a == "--ask" || a == "--ia" || a == "--provider";
        // Tested once for the three options, so that args[++i] below stays in range. With
        // "live.mp4 --ask", i is 1 and the size 2: 2 >= 2, and the run ends here.
        if (takes_value && i + 1 >= args.size())
            return fail(a + " precisa de um valor.");
        if (a == "--ask") {
            const QString question = args[++i].trimmed();
            if (question.isEmpty())
                return fail("--ask precisa de uma pergunta.");
            questions << question;
        } else if (a == "--ia") {
            thinking = args[++i].toLower();
        } else if (a == "--provider") {
            provider = args[++i].toLower();
        } else if (a == "--") {
            // What follows a bare -- is taken as a source even when it begins with dashes, so "--
            // --aula.mp4" names one file.
            sources << args.mid(i + 1);
            break;
        } else if (a.startsWith("--")) {
            return fail("opção não reconhecida: " + a);
        } else {
            sources << a;
        }
    }
    // Exactly one source is accepted. An argument with a single dash counts as a source too, so
    // "-x live.mp4" makes two and is refused.
    if (sources.size() != 1)
        return fail("informe um arquivo de vídeo ou áudio da live, ou o link dela.\n\n" + USAGE);
    const QString source = sources.first();
    if (thinking != "gemini" && thinking != "openai" && thinking != "claude")
        return fail("--ia espera gemini, openai ou claude.");
    if (provider != Transcriber::PROVIDER_WHISPER && provider != Transcriber::PROVIDER_GEMINI)
        return fail("--provider espera whisper ou gemini.");

    // Each name accepted above needs an entry in THINKERS(), as the pointer is used right after
    // the loop.
    const ai_chat::Thinker *thinker = nullptr;
    for (const ai_chat::Thinker &t : ai_chat::THINKERS())
        if (t.provider == thinking)
            thinker = &t;
    if (config::get(thinker->setting).trimmed().isEmpty())
        return fail("Configure a chave de " + thinker->label + " em ⚙️ Configurações.");
    if (provider == Transcriber::PROVIDER_GEMINI && config::get(settings::GEMINI_API_KEY).trimmed().isEmpty())
        return fail("API key do Gemini não configurada (provedor de transcrição).");
    // Anything with "://" is a link. Without it, an existing file wins over a name that looks like
    // a video address, so such an address typed without its scheme counts as a link only when no
    // file has that name.
    const bool is_link = source.contains("://") || (!QFileInfo::exists(source) && youtube_downloader::is_youtube_url(source));
    QString url;
    if (is_link) {
        try {
            url = youtube_downloader::checked_url(source);
        } catch (const KortavoError &e) {
            return fail(e.text());
        }
    } else if (!QFileInfo(source).isFile()) {
        return fail("arquivo não encontrado: " + source);
    }

    // Declared before the interrupt scope, whose handler refers to all three. Locals are destroyed
    // in reverse order, so the scope goes first. The handler cancels all three because it does not
    // know which one is running.
    YouTubeDownloader downloader;
    Transcriber transcriber;
    LiveAnalyzer analyzer;
    cli::InterruptScope ctrl_c([&] {
        downloader.cancel();
        transcriber.cancel();
        analyzer.cancel();
    });

    QString error;
    QString audio = QFileInfo(source).absoluteFilePath();
    // The downloaded audio is only a step of the analysis: removed at the end.
    struct Downloaded {
        // Stays empty for a local source, so the user's own file is not touched. Being a
        // destructor, the removal also happens on the early returns further down.
        QString path;
        ~Downloaded()
        {
            if (!path.isEmpty())
                QFile::remove(path);
        }
    } downloaded;
    if (is_link) {
        cli::print_err("Baixando áudio da live...\n");
        audio = fetch_audio(downloader, url, error);
        if (!error.isEmpty())
            return fail(error);
        downloaded.path = audio;
    }

    cli::print_err("Transcrevendo a live... (pode demorar em lives longas)\n");
    const QString transcript = transcribe(transcriber, audio, provider, error).trimmed();
    if (!error.isEmpty())
        return fail(error_text::friendly_error(error));
    // Silence is not reported as an error by the transcriber call, so it is caught here, before an
    // empty text is sent to the AI.
    if (transcript.isEmpty())
        return fail("Nenhuma fala detectada na live.");

    cli::print_err("Resumindo o que importa...\n");
    const ai_chat::Keys keys = ai_chat::keys_from_settings();
    const QString summary = finish(
        analyzer, [&](LiveAnalyzer::Callbacks cb) { analyzer.summarize(transcript, thinking, keys, std::move(cb)); },
        error);
    if (!error.isEmpty())
        return fail(error_text::friendly_error(error));
    cli::print_out(summary.trimmed() + "\n");

    std::vector<ai_chat::Message> history;
    // The answers depend on each other, so the questions run one by one. A failure ends the
    // command, but the summary and the answers already printed stay on standard output.
    for (const QString &question : questions) {
        const QString answer = finish(
            analyzer,
            [&](LiveAnalyzer::Callbacks cb) {
                analyzer.chat(question, transcript, history, thinking, keys, std::move(cb));
            },
            error);
        if (!error.isEmpty())
            return fail(error_text::friendly_error(error));
        // Added only after the answer, because chat() receives the current question separately.
        // When the third question is asked, history holds four messages: two questions and two
        // answers.
        history.push_back({"user", question});
        history.push_back({"assistant", answer});
        cli::print_out("\n🧑 Você: " + question + "\n🤖 IA: " + answer.trimmed() + "\n");
    }
    cli::print_err("✓ Pronto!\n");
    return 0;
}

const cli::Registration registration({
    "analyze",
    "resume uma live ou aula gravada e responde perguntas sobre ela",
    USAGE,
    run_analyze,
});

} // namespace
