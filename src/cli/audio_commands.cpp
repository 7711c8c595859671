/*
 * Implements three sound commands: listing the devices, playing a test tone, and recording the
 * microphone with an optional transcription. They share one pattern: parse the options, find the
 * device, run a worker that reports by callback, and block until it ends. Recording goes furthest:
 * it captures, saves, moves the file if asked, prints its path and only then transcribes, so a
 * late failure does not cost the recording. Paths and text go to standard output, progress and
 * errors to standard error.
 */
#include "cli/command.h"

#include "tools/audio_diagnostics.h"
#include "tools/audio_io.h"
#include "tools/config.h"
#include "tools/error_text.h"
#include "tools/quick_recorder.h"
#include "tools/settings_keys.h"
#include "tools/transcriber.h"

#include <QFileInfo>
#include <QMap>

#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>

namespace {

// Prints one block of the listing, with the none text in place of an empty list. The star goes to
// the device whose name equals default_name; without a default, no line gets one.
void print_section(const QString &heading, const QVector<audio_io::Device> &devices, const std::optional<QString> &default_name,
                   const QString &none)
{
    cli::print_out(heading + "\n");
    if (devices.isEmpty()) {
        cli::print_out("  " + none + "\n");
        return;
    }
    for (const audio_io::Device &d : devices) {
        QString line = "  " + d.name;
        if (default_name && *default_name == d.name)
            line += "  ⭐ padrão";
        line += "  [" + d.id + ", " + QString::number(d.channels) + " canal(is)]";
        cli::print_out(line + "\n");
    }
}

int run_devices(const QStringList &args)
{
    QMap<QString, QString> opts;
    // Both lists of accepted options are empty, as this command takes none.
    if (!cli::parse_options(args, {}, {}, opts))
        return 1;
    const audio_io::Inventory inv = audio_io::list_devices();
    print_section("🔊  Saídas de áudio (alto-falantes / fones)", inv.speakers, inv.default_speaker, "Nenhuma saída encontrada.");
    print_section("🎤  Entradas de áudio (microfones)", inv.microphones, inv.default_microphone, "Nenhuma entrada encontrada.");
    // Reported after the two sections, so whatever was found is still shown, but the exit status
    // tells a script that the listing failed.
    if (!inv.error.isEmpty()) {
        cli::print_err("Erro: " + inv.error + "\n");
        return 1;
    }
    return 0;
}

int run_tone(const QStringList &args)
{
    QMap<QString, QString> opts;
    if (!cli::parse_options(args, {"--device"}, {}, opts))
        return 1;
    const QString device = opts.value("--device");
    // Without --device the name is an empty string, which is also what selects the wording of the
    // error below.
    const auto speaker = audio_io::find_speaker(device);
    if (!speaker) {
        cli::print_err(device.isEmpty() ? QString("Erro: Nenhuma saída de áudio encontrada.\n")
                                        : "Erro: Dispositivo não encontrado: " + device + "\n");
        return 1;
    }
    cli::print_err("🎵  Tocando 440 Hz em " + speaker->name + "...\n");
    AudioDiagnostics diagnostics;
    // Carries both results in one string, so each of the two callbacks must set it at most once,
    // and only one of them may run.
    std::promise<QString> outcome; // empty: played
    diagnostics.test_speaker(speaker->id, 1.5, 440.0, [&] { outcome.set_value({}); },
                             [&](const QString &message) { outcome.set_value(message); });
    const QString error = outcome.get_future().get();
    // The callbacks refer to outcome, so the worker must be finished before this function returns.
    diagnostics.wait();
    if (!error.isEmpty()) {
        cli::print_err("Erro: " + error_text::friendly_error(error) + "\n");
        return 1;
    }
    cli::print_out("✓ Som enviado para " + speaker->name + ". Ouviu?\n");
    return 0;
}

// Blocks until the transcriber has reported. An empty text alone does not mean failure, as a
// recording may hold no speech; callers must test error.
QString transcribe(const QString &wav, const QString &provider, QString &error)
{
    Transcriber transcriber;
    // Declared after the transcriber, so it is destroyed first and its handler does not outlive
    // the object it cancels.
    cli::InterruptScope ctrl_c([&] { transcriber.cancel(); });
    std::promise<QString> done;
    Transcriber::Callbacks cb;
    cb.on_progress = [](const QString &p) { cli::print_err(p + "\n"); };
    cb.on_done = [&](const QString &text, const QString &) { done.set_value(text); };
    // The error is stored before the promise is set, since setting it releases the waiting thread.
    // The empty value serves only to wake it.
    cb.on_error = [&](const QString &message) {
        error = message;
        done.set_value({});
    };
    transcriber.transcribe(wav, "small", QString("pt"), provider, config::get(settings::GEMINI_API_KEY).trimmed(), cb);
    const QString text = done.get_future().get();
    transcriber.wait();
    return text;
}

// The options are all checked before the microphone is opened. From the save onwards, each failure
// leaves the WAV on disk.
int run_record(const QStringList &args)
{
    QMap<QString, QString> opts;
    if (!cli::parse_options(args, {"--seconds", "--device", "-o", "--provider"}, {"--transcribe"}, opts))
        return 1;
    bool ok = false;
    // A missing --seconds yields an empty string, which does not parse, so it gets the same
    // message as a bad number. The upper limit is 6 * 3600 = 21600 seconds, or six hours;
    // fractions such as 1.5 are accepted.
    const double seconds = opts.value("--seconds").toDouble(&ok);
    if (!ok || seconds <= 0 || seconds > 6 * 3600) {
        cli::print_err("Erro: informe a duração com --seconds N (em segundos).\n");
        return 1;
    }
    const QString provider = opts.value("--provider", Transcriber::PROVIDER_WHISPER).toLower();
    if (provider != Transcriber::PROVIDER_WHISPER && provider != Transcriber::PROVIDER_GEMINI) {
        cli::print_err("Erro: --provider espera gemini ou whisper.\n");
        return 1;
    }
    const QString device = opts.value("--device");
    const auto mic = audio_io::find_microphone(device);
    if (!mic) {
        cli::print_err(device.isEmpty() ? QString("Erro: Nenhum microfone encontrado.\n")
                                        : "Erro: Microfone não encontrado: " + device + "\n");
        return 1;
    }

    QuickRecorder recorder;
    recorder.set_device(mic->id);
    // Guards capture_error, which the recorder's callback may write from another thread while this
    // one reads it.
    std::mutex mutex;
    QString capture_error;
    cli::print_err("🔴 Gravando " + QString::number(seconds) + " s de " + mic->name + "...\n");
    recorder.start({}, [&](const QString &message) {
        const std::lock_guard lock(mutex);
        capture_error = message;
    });
    // Counted in samples received, not in wall-clock time: the file holds at
    // least the duration asked for however the device delivers it (what the
    // device already holds at the stop is kept too).
    const auto wanted = static_cast<std::size_t>(std::llround(seconds * QuickRecorder::SAMPLE_RATE));
    // Two things end the loop: enough samples, or a recorder that is no longer recording, as after
    // a capture failure. Without the first test a device that stops would keep the command
    // waiting. Polling each 20 ms means the file can run slightly over the requested length.
    while (recorder.recording() && recorder.captured_frames() < wanted)
        job::sleep_for(std::chrono::milliseconds(20));

    QString path;
    try {
        path = recorder.stop_and_save();
    } catch (const KortavoError &e) {
        // A capture failure is the likelier cause of having nothing to save, so its text takes
        // precedence over the one from the save.
        const std::lock_guard lock(mutex);
        cli::print_err("Erro: " + (capture_error.isEmpty() ? e.text() : error_text::friendly_error(capture_error)) + "\n");
        return 1;
    }
    if (opts.contains("-o")) {
        const std::filesystem::path target = opts.value("-o").toStdString();
        std::error_code ec;
        // A bare file name has no parent folder to create. The error code is not read here: if the
        // folder could not be made, the rename and the copy below fail as well.
        if (target.has_parent_path())
            std::filesystem::create_directories(target.parent_path(), ec);
        // The overload with an error code does not throw, which is what lets a failed move fall
        // back to copying.
        std::filesystem::rename(path.toStdString(), target, ec);
        if (ec) { // another file system: copy, then remove
            ec.clear();
            std::filesystem::copy_file(path.toStdString(), target, std::filesystem::copy_options::overwrite_existing, ec);
            if (ec) {
                cli::print_err("Erro: não consegui salvar em " + opts.value("-o") + " (a gravação está em " + path + ").\n");
                return 1;
            }
            // Reached only after a successful copy, so there is at least one complete file at any
            // moment.
            std::filesystem::remove(path.toStdString(), ec);
        }
        path = QFileInfo(opts.value("-o")).absoluteFilePath();
    }
    // Printed before the checks below, so the path of a partial recording is known even when the
    // exit status is 1.
    cli::print_out(path + "\n");
    {
        const std::lock_guard lock(mutex);
        if (!capture_error.isEmpty()) {
            // What came before the failure is saved above; the run still failed.
            cli::print_err("Erro: a gravação parou antes do fim: " + error_text::friendly_error(capture_error) + "\n");
            return 1;
        }
    }
    cli::print_err("✓ Salvo: " + QFileInfo(path).fileName() + "\n");
    if (!opts.contains("--transcribe"))
        return 0;
    // Tested only when a transcription was asked for. A missing key then ends the command with an
    // error, but the WAV is already saved and its path printed.
    if (provider == Transcriber::PROVIDER_GEMINI && config::get(settings::GEMINI_API_KEY).trimmed().isEmpty()) {
        cli::print_err("Erro: API key do Gemini não configurada (Configurações do Kortavo).\n");
        return 1;
    }
    cli::print_err("Transcrevendo...\n");
    QString error;
    const QString text = transcribe(path, provider, error);
    if (!error.isEmpty()) {
        cli::print_err("Erro: " + error_text::friendly_error(error) + "\n");
        return 1;
    }
    cli::print_out(text + "\n");
    cli::print_err("✓ Transcrição concluída!\n");
    return 0;
}

// The three registrations are built before main() starts and tie a command name to its summary,
// its help text and its function.
const cli::Registration devices_registration({
    "audio-devices",
    "lista as saídas e entradas de áudio (a padrão marcada)",
    "Uso: kortavo-cli audio-devices\n\n"
    "Lista as saídas (alto-falantes / fones) e as entradas (microfones) de áudio, com a padrão\n"
    "marcada por ⭐ padrão, o identificador e o número de canais de cada uma.\n"
    "Sem servidor de som (PulseAudio/PipeWire), as listas saem vazias e o comando termina com erro.\n",
    run_devices,
});

const cli::Registration tone_registration({
    "tone",
    "toca um som de teste numa saída de áudio",
    "Uso: kortavo-cli tone [--device NOME]\n\n"
    "Toca 1,5 s de um som de teste de 440 Hz (com quinta e oitava) na saída padrão.\n\n"
    "  --device   nome ou identificador da saída (veja kortavo-cli audio-devices)\n",
    run_tone,
});

// The defaults named in this text, such as whisper, are set in run_record; change both together.
const cli::Registration record_registration({
    "record",
    "grava o microfone num WAV (e transcreve, se pedido)",
    "Uso: kortavo-cli record --seconds N [--device NOME] [-o SAIDA.wav] [--transcribe] [--provider whisper|gemini]\n\n"
    "  --seconds     duração da gravação, em segundos\n"
    "  --device      nome ou identificador do microfone (padrão: o microfone padrão)\n"
    "  -o            onde salvar (padrão: Documentos/Kortavo/Gravações/gravacao_AAAAMMDD_HHMMSS.wav)\n"
    "  --transcribe  transcreve a gravação em português\n"
    "  --provider    whisper (padrão, offline) ou gemini (usa a chave das configurações)\n\n"
    "O caminho do WAV sai no stdout, seguido da transcrição com --transcribe; o andamento, no stderr.\n",
    run_record,
});

} // namespace
