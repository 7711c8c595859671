/*
 * Records a meeting, transcribes it live and saves the text, with a summary on request.
 * run_meeting checks the options and starts a MeetingAssistant whose callbacks print as text
 * arrives. It then polls until the assistant finishes, the time is up or Ctrl+C is pressed, and in
 * the last two cases stops the recording and waits for the remaining text. A promise fulfilled by
 * on_finished tells the polling loop that the assistant is done.
 */
#include "cli/command.h"

#include "tools/config.h"
#include "tools/error_text.h"
#include "tools/job_runner.h"
#include "tools/meeting_assistant.h"
#include "tools/paths.h"
#include "tools/settings_keys.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>

namespace {

// Minutes are not carried into hours: 75 seconds give 01:15 and 3725 seconds give 62:05.
QString mm_ss(int seconds)
{
    return QString("%1:%2").arg(seconds / 60, 2, 10, QChar('0')).arg(seconds % 60, 2, 10, QChar('0'));
}

// The name holds the start time down to the second, so recordings begun in different seconds do
// not overwrite each other.
QString default_output(const QDateTime &when)
{
    const std::filesystem::path dir = paths::documents_dir() / "Kortavo" / std::filesystem::path(u8"Reuniões");
    return QString::fromStdString((dir / ("reuniao_" + when.toString("yyyyMMdd_HHmmss") + ".txt").toStdString()).string());
}

// Creates missing folders and overwrites an existing file. flush() is part of the result because
// write() may only fill a buffer, so a full disk can first show up there.
bool write_file(const QString &path, const QString &text)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0 && file.flush();
}

int run_meeting(const QStringList &args)
{
    QMap<QString, QString> opts;
    if (!cli::parse_options(args, {"--provider", "--seconds", "--model", "--mic", "--monitor", "-o"}, {"--summary", "--cleanup"},
                            opts))
        return 1;
    const QString provider = opts.value("--provider", MeetingAssistant::PROVIDER_WHISPER).toLower();
    if (provider != MeetingAssistant::PROVIDER_WHISPER && provider != MeetingAssistant::PROVIDER_GEMINI) {
        cli::print_err("Erro: --provider espera whisper ou gemini.\n");
        return 1;
    }
    int seconds = 0; // 0: until Ctrl+C
    // Testing for the option itself keeps an explicit 0 apart from a missing option: the first is
    // refused, the second records until Ctrl+C.
    if (opts.contains("--seconds")) {
        bool ok = false;
        seconds = opts.value("--seconds").toInt(&ok);
        if (!ok || seconds <= 0) {
            cli::print_err("Erro: --seconds espera um número inteiro de segundos maior que zero.\n");
            return 1;
        }
    }
    const QString model = opts.value("--model", "small");
    const QString key = config::get(settings::GEMINI_API_KEY).trimmed();
    // Checked before recording starts, so a missing key does not come to light only when the
    // summary is due at the end of a long meeting.
    if ((provider == MeetingAssistant::PROVIDER_GEMINI || opts.contains("--summary")) && key.isEmpty()) {
        cli::print_err("Erro: API key do Gemini não configurada (Configurações do Kortavo).\n");
        return 1;
    }

    MeetingAssistant meeting;
    meeting.set_devices(opts.value("--mic"), opts.value("--monitor"));
    // Held by on_error while it writes failure, since that callback may come from another thread
    // than the one waiting here.
    std::mutex mutex;
    QString failure;
    // A promise can be fulfilled only once and a second set_value throws, so on_finished must come
    // a single time per start.
    std::promise<void> finished;
    MeetingAssistant::Callbacks cb;
    // The stamp is the recording time at which the text arrives, which is somewhat later than when
    // it was spoken.
    cb.on_segment = [&meeting](const QString &speaker, const QString &text, const QString &, int) {
        cli::print_out("[" + mm_ss(meeting.elapsed()) + "] " + speaker + ": " + text + "\n");
    };
    // The first wording is already on stdout and cannot be taken back, so corrections go to
    // stderr.
    cb.on_segment_updated = [](int, const QString &speaker, const QString &text, const QString &) {
        cli::print_err("✨ " + speaker + " (limpo): " + text + "\n");
    };
    cb.on_status = [](const QString &message) { cli::print_err(message + "\n"); };
    cb.on_warning = [](const QString &message) { cli::print_err("⚠️ " + message + "\n"); };
    cb.on_error = [&](const QString &message) {
        const std::lock_guard lock(mutex);
        failure = message;
        cli::print_err("Erro: " + error_text::friendly_error(message) + "\n");
    };
    cb.on_finished = [&finished] { finished.set_value(); };

    // Ctrl+C stops the recording (a second one abandons the drain); during
    // the summary it ends the program as usual.
    std::optional<cli::InterruptScope> ctrl_c(std::in_place);
    // Taken before the model loads. It names the default file and is passed on for its contents,
    // but plays no part in measuring the length.
    const QDateTime began = QDateTime::currentDateTime();
    meeting.start(model, provider, cb, opts.contains("--cleanup"), key);
    // The promise keeps its result, so nothing is missed if the assistant has already finished by
    // now.
    std::future<void> done = finished.get_future();
    // The length is counted from the moment capture began, not from the
    // model loading before it.
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (ctrl_c->presses() || (seconds > 0 && meeting.elapsed() >= seconds))
            break;
    }
    // The loop also ends when the assistant finishes by itself, for instance after an error, and
    // then there is nothing to stop.
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        cli::print_err(ctrl_c->presses() ? "\n⏹️ Parando (Ctrl+C) — transcrevendo o que falta...\n" : "⏹️ Parando — transcrevendo o que falta...\n");
        meeting.stop();
        // A second Ctrl+C abandons the drain.
        ctrl_c->reset();
        // Polls in steps of 100 ms instead of blocking, so that a new press is noticed while the
        // remaining text is still being transcribed.
        while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (ctrl_c->presses()) {
                meeting.cancel();
                break;
            }
        }
        // Needed after cancel() too: on_finished uses the local promise, so the function must not
        // go on until it has been called.
        done.wait();
    }
    ctrl_c.reset();

    QString summary;
    if (opts.contains("--summary") && !meeting.full_transcript().isEmpty()) {
        // Turns the callbacks into a blocking call: success and failure both fulfil the promise,
        // failure with an empty text.
        std::promise<QString> summary_done;
        QString summary_error;
        meeting.summarize(
            key, [&](const QString &text) { summary_done.set_value(text); },
            [&](const QString &message) {
                // Stored before the promise is fulfilled, because get() may return in the main
                // thread immediately afterwards.
                summary_error = message;
                summary_done.set_value({});
            },
            [](const QString &message) { cli::print_err(message + "\n"); });
        summary = summary_done.get_future().get();
        if (!summary_error.isEmpty())
            cli::print_err("Erro: " + summary_error + "\n");
    }
    // The callbacks refer to locals declared after meeting, which are destroyed before it, so its
    // work has to end here.
    meeting.wait();

    if (meeting.full_transcript().isEmpty()) {
        // A failed recording has already printed its error through on_error, so nothing is added.
        // Plain silence is no failure and gives status 0.
        cli::print_err(failure.isEmpty() ? QString("Nada foi transcrito.\n") : QString());
        return failure.isEmpty() ? 0 : 1;
    }
    // Made absolute so that the path printed at the end holds from any folder.
    const QString path = opts.contains("-o") ? QFileInfo(opts.value("-o")).absoluteFilePath() : default_output(began);
    // A failed summary does not cost the transcript: summary is then empty and the file is written
    // all the same.
    if (!write_file(path, MeetingAssistant::meeting_file_text(summary, meeting.get_full_text(), began))) {
        cli::print_err("Erro: não consegui salvar a transcrição em " + path + ".\n");
        return 1;
    }
    if (!summary.trimmed().isEmpty())
        cli::print_out("\nRESUMO\n" + summary.trimmed() + "\n\n");
    cli::print_out(path + "\n");
    // If recording broke off after some text had arrived, the file is saved but the status is
    // still 1, so a script can tell.
    const std::lock_guard lock(mutex);
    return failure.isEmpty() ? 0 : 1;
}

// The defaults in this text, such as whisper and small, are typed by hand and must change together
// with those in run_meeting.
const cli::Registration meeting_registration({
    "meeting",
    "grava microfone + som do computador e transcreve a reunião ao vivo",
    "Uso: kortavo-cli meeting [--provider whisper|gemini] [--seconds N] [--summary] [--model TAMANHO]\n"
    "                         [--cleanup] [--mic NOME] [--monitor FONTE] [-o SAIDA.txt]\n\n"
    "Grava ao mesmo tempo o microfone (\"Você\") e o som que o computador toca (\"Outros\") e\n"
    "transcreve os dois ao vivo em português. Cada fala sai no stdout assim que chega, como\n"
    "\"[mm:ss] Você: …\" ou \"[mm:ss] Outros: …\"; no fim sai o caminho da transcrição salva.\n\n"
    "  --provider  whisper (padrão, offline) ou gemini (usa a chave das configurações)\n"
    "  --seconds   grava N segundos; sem ele, grava até o Ctrl+C\n"
    "  --summary   gera também o resumo da reunião com o Gemini e o inclui no arquivo\n"
    "  --model     tamanho do modelo Whisper: small (padrão), base, tiny ou medium\n"
    "  --cleanup   com o Whisper, corrige cada fala com o Gemini (usa a chave das configurações)\n"
    "  --mic       nome ou identificador do microfone (padrão: o microfone padrão)\n"
    "  --monitor   fonte de monitor a gravar (padrão: o monitor da saída de áudio padrão)\n"
    "  -o          onde salvar (padrão: Documentos/Kortavo/Reuniões/reuniao_AAAAMMDD_HHMMSS.txt)\n\n"
    "Ctrl+C para a gravação e transcreve o que falta; um segundo Ctrl+C desiste do que falta.\n",
    run_meeting,
});

} // namespace
