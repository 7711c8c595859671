/*
 * Records the screen for a fixed number of seconds and prints the path of the finished file.
 * Options are checked first, then the recorder is started, and a polling loop on the calling
 * thread waits for the time limit, for Ctrl+C or for the recorder to end by itself. The SIGINT
 * handler and the loop share one flag. Whichever way the loop ends, stop() is called to finish the
 * file, and the previous handler is put back afterwards.
 */
#include "cli/command.h"

#include "tools/audio_io.h"
#include "tools/error.h"
#include "tools/screen_recorder.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

#include <csignal>
#include <thread>

namespace {

// Written by the signal handler and read by the loop; volatile sig_atomic_t is the type the
// standard lets a handler assign.
volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int)
{
    interrupted = 1;
}

// The corner may be negative but the size may not: "-100,0,800,600" parses, while "0,0,-800,600"
// fails the pattern and gives nullopt.
std::optional<screen_recorder::Region> parse_region(const QString &text)
{
    static const QRegularExpression re(R"(^\s*(-?\d+)\s*,\s*(-?\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*$)");
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    screen_recorder::Region r{m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt()};
    // toInt() yields 0 for digits that overflow an int, so an oversized width or height is refused
    // here along with 0 and 1.
    if (r.width < 2 || r.height < 2)
        return std::nullopt;
    return r;
}

int run_screen_record(const QStringList &args)
{
    QMap<QString, QString> opts;
    if (!cli::parse_options(args, {"--seconds", "--region", "--fps", "--mic", "--monitor", "-o"},
                            {"--system-audio", "--sem-cursor"}, opts))
        return 1;
    bool ok = false;
    // Without --seconds the value is an empty string, which does not convert, so the option is in
    // effect required.
    const int seconds = opts.value("--seconds").toInt(&ok);
    if (!ok || seconds <= 0) {
        cli::print_err("Erro: --seconds espera um número inteiro de segundos maior que zero.\n");
        return 1;
    }
    screen_recorder::StartOptions o;
    o.fps = opts.value("--fps", "30").toInt(&ok);
    if (!ok || !QList<int>{15, 24, 30, 60}.contains(o.fps)) {
        cli::print_err("Erro: --fps espera 15, 24, 30 ou 60.\n");
        return 1;
    }
    if (opts.contains("--region")) {
        o.region = parse_region(opts.value("--region"));
        if (!o.region) {
            cli::print_err("Erro: --region espera X,Y,LARGURA,ALTURA em pixels (ex.: 0,0,1280,720).\n");
            return 1;
        }
    }
    o.system_audio = opts.contains("--system-audio");
    o.show_cursor = !opts.contains("--sem-cursor");
    if (opts.contains("--mic")) {
        const auto mic = audio_io::find_microphone(opts.value("--mic"));
        if (!mic) {
            cli::print_err("Erro: microfone não encontrado: " + opts.value("--mic")
                           + " (veja os nomes com kortavo-cli audio-devices).\n");
            return 1;
        }
        o.mic_device = mic->id;
    }
    o.out_path = opts.contains("-o") ? QFileInfo(opts.value("-o")).absoluteFilePath()
                                     : screen_recorder::output_path(screen_recorder::output_dir(),
                                                                    QDateTime::currentDateTime());

    ScreenRecorder recorder;
    // Set before start(); an empty string is passed when --monitor is absent.
    recorder.set_system_source(opts.value("--monitor"));
    try {
        recorder.start(o);
    } catch (const KortavoError &e) {
        cli::print_err("Erro ao iniciar: " + e.text() + "\n");
        return 1;
    }
    // The handler goes in after start() has succeeded, so the early returns above have no signal
    // action to restore.
    interrupted = 0;
    auto previous = std::signal(SIGINT, on_interrupt);
    cli::print_err("🔴 Gravando em " + o.out_path + " (Ctrl+C para parar)\n");
    // Starts below any elapsed second so that 0 is shown too; the loop wakes about every 50 ms but
    // prints when the whole second changes.
    int shown = -1;
    while (recorder.is_recording() && !interrupted && recorder.elapsed() < seconds) {
        const int now = static_cast<int>(recorder.elapsed());
        if (now != shown) {
            shown = now;
            cli::print_err("⏺️ " + screen_recorder::clock_text(now) + " / " + screen_recorder::clock_text(seconds) + "\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (interrupted)
        cli::print_err("⏹️ Parando (Ctrl+C)...\n");
    // A second Ctrl+C during the finishing is ignored: it would leave an
    // unplayable file.
    try {
        // Both outcomes restore the previous handler, and they do so after stop() has returned or
        // thrown.
        const QString path = recorder.stop(std::chrono::seconds(8), [](const QString &t) { cli::print_err(t + "\n"); });
        std::signal(SIGINT, previous);
        cli::print_err("✓ Gravação salva: " + QFileInfo(path).fileName() + "\n");
        cli::print_out(path + "\n");
        return 0;
    } catch (const KortavoError &e) {
        std::signal(SIGINT, previous);
        cli::print_err("Erro: " + e.text() + "\n");
        return 1;
    }
}

// The handler is named directly, without KORTAVO_CLI_PICTURES, because run_screen_record is
// compiled in the light build too.
const cli::Registration registration({
    "screen-record",
    "grava a tela (X11) em MP4, com microfone e som do PC",
    "Uso: kortavo-cli screen-record --seconds N [--region X,Y,L,A] [--fps 15|24|30|60]\n"
    "                               [--mic NOME] [--system-audio] [--monitor FONTE] [--sem-cursor] [-o SAIDA.mp4]\n\n"
    "Grava a tela toda (ou a região dada) por N segundos em MP4 (H.264). O caminho do\n"
    "arquivo sai na saída padrão; o progresso, na saída de erro. Ctrl+C para antes e salva.\n\n"
    "Opções:\n"
    "  --seconds N         duração da gravação, em segundos\n"
    "  --region X,Y,L,A    só a área com canto em X,Y e tamanho L×A (largura e altura\n"
    "                      ímpares perdem 1 pixel: 801×601 vira 800×600)\n"
    "  --fps N             quadros por segundo: 15, 24, 30 (padrão) ou 60\n"
    "  --mic NOME          grava também este microfone (nome ou id de kortavo-cli audio-devices)\n"
    "  --system-audio      grava também o som do PC (o monitor da saída padrão)\n"
    "  --monitor FONTE     com --system-audio: outra fonte monitor do servidor de som\n"
    "  --sem-cursor        não desenha o cursor do mouse\n"
    "  -o SAIDA.mp4        arquivo de saída (padrão: gravacao_AAAAMMDD_HHMMSS.mp4 em Vídeos/Kortavo)\n\n"
    "Só funciona numa sessão X11 (em Wayland a gravação é recusada).\n",
    run_screen_record,
});

} // namespace
