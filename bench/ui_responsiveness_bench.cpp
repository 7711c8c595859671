// The interface thread never waits on the engines: while a conversion (a
// 10-minute WAV to MP3) and a local transcription (through the "Áudio → Texto"
// screen, with the stand-in Whisper engine installed from the offline test
// fixture) run, a 10 ms timer on the interface thread keeps ticking. Reports
// the worst gap between ticks (target: at most 50 ms).
#include "tools/components.h"
#include "tools/config.h"
#include "tools/converter.h"
#include "tools/settings_keys.h"
#include "ui/audio_to_text_view.h"
#include "ui/transcribe_provider_widget.h"

#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// Set by main before prepare, which builds the other two paths from it. The folder is temporary,
// so this media is made anew on each run.
QString g_dir;
QString g_long_wav;
QString g_speech_wav;

// True only for a program that started, ended within ms and returned 0. The exit code is read only
// after waitForFinished has succeeded.
bool run(const QString &program, const QStringList &args, int ms = 120000)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(ms) && p.exitCode() == 0;
}

// Installs the stand-in engine from a loopback copy of the test fixture.
bool prepare()
{
    const QString fixture = g_dir + "/fixture";
    if (!run("/usr/bin/python3", {QString(KORTAVO_SOURCE_DIR) + "/tests/support/component_fixture.py", fixture}))
        return false;
    QProcess server;
    server.start("/usr/bin/python3", {QString(KORTAVO_SOURCE_DIR) + "/tests/support/static_server.py", fixture});
    // The server's first line of output is its port number, so waiting for it also means waiting
    // until the server has started. Without the trim its line break would end up inside the URL.
    if (!server.waitForReadyRead(15000))
        return false;
    const QString base = "http://127.0.0.1:" + QString::fromLatin1(server.readLine().trimmed()) + "/";
    QFile archive(fixture + "/runtime.tar.gz");
    archive.open(QIODevice::ReadOnly);
    config::set_value(settings::COMPONENT_RUNTIME_URL, base + "runtime.tar.gz");
    // The checksum is taken from the archive just built, so it matches whatever the fixture script
    // produced. The addresses and the checksum must be in the settings before install runs.
    config::set_value(settings::COMPONENT_RUNTIME_SHA256,
                      QCryptographicHash::hash(archive.readAll(), QCryptographicHash::Sha256).toHex());
    config::set_value(settings::COMPONENT_INDEX_URL, base + "simple");
    try {
        components::install("transcricao-local");
    } catch (...) {
        // The QProcess destructor ends the server on this early return.
        return false;
    }
    // The server has to stay up until install has returned.
    server.kill();
    server.waitForFinished();
    g_long_wav = g_dir + "/longo.wav";
    g_speech_wav = g_dir + "/fala.wav";
    return run("ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=600", g_long_wav})
           && run("ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=30", g_speech_wav});
}

void BM_InterfaceThreadWhileEnginesRun(benchmark::State &state)
{
    for (auto _ : state) {
        QFile::remove(g_dir + "/longo.mp3");
        AudioToTextView view;
        view.provider()->combo()->setCurrentIndex(1); // Whisper
        view.model_combo()->setCurrentIndex(0);       // tiny
        Converter converter;
        // Written only by the queued calls below, which run on the interface thread, so it needs
        // no lock. Success and failure both set it, otherwise a failed conversion would keep the
        // loop waiting forever.
        bool converted = false;
        qint64 worst = 0;
        QElapsedTimer since;
        QTimer ticker;
        ticker.setInterval(10);
        // restart returns the milliseconds since the previous tick and starts counting again.
        // Ticks at 10, 20 and 75 ms give gaps of 10, 10 and 55, so worst becomes 55. An idle
        // thread shows about 10, the timer's own interval.
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            worst = std::max(worst, since.restart());
        });
        since.start();
        ticker.start();
        converter.convert(g_long_wav, "MP3", "192 kbps", 1.5, {}, [&](const QString &) {
            QMetaObject::invokeMethod(qApp, [&] { converted = true; }, Qt::QueuedConnection);
        }, [&](const QString &) { QMetaObject::invokeMethod(qApp, [&] { converted = true; }, Qt::QueuedConnection); });
        // Like convert, this is called with the ticker already running, so time spent inside the
        // call itself counts as a gap.
        view.transcribe_file(g_speech_wav);
        // This loop delivers the ticks and the queued calls. It must not end before converted is
        // set, because those calls hold references to local variables.
        while (!converted || view.busy())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        ticker.stop();
        state.counters["worst_gap_ms"] = static_cast<double>(worst);
    }
}
BENCHMARK(BM_InterfaceThreadWhileEnginesRun)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    // Also becomes HOME before the application object exists, so whatever looks up the home folder
    // lands here and not in the user's own.
    QTemporaryDir home;
    g_dir = home.path();
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    // Needs the HOME set above, because it writes settings and installs the engine.
    if (!prepare()) {
        std::fprintf(stderr, "could not prepare the stand-in engine and media\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
