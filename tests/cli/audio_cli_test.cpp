/*
 * Starts the kortavo-cli program as a process of its own and checks the audio-devices, tone and
 * record commands by exit code and output. Launching and collecting are separate steps, so that a
 * recording test can feed the microphone between them; cli() joins the two for commands that need
 * nothing in between. Tests that play or record ask for a sound server first, while the one about
 * a missing server points PULSE_SERVER at a socket that does not exist.
 */
#include "support/sound_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

struct Result {
    int code;
    QString out, err;
};

// The caller owns the process object and must keep it until finish() has run, because destroying a
// QProcess kills a program that is still running.
QProcess *start(QProcess &p, const QStringList &args, const QString &pulse_server = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Gives the child the test's own home folder, so that paths it derives from HOME stay inside
    // it.
    env.insert("HOME", QString::fromStdString(test_env::home().string()));
    // When no server is named, an inherited PULSE_SERVER stays in force.
    if (!pulse_server.isEmpty())
        env.insert("PULSE_SERVER", pulse_server);
    p.setProcessEnvironment(env);
    p.start(QString(KORTAVO_BIN_DIR) + "/kortavo-cli", args);
    return &p;
}

Result finish(QProcess &p)
{
    p.waitForFinished(120000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

Result cli(const QStringList &args, const QString &pulse_server = {})
{
    QProcess p;
    start(p, args, pulse_server);
    return finish(p);
}

TEST(AudioCli, PortugueseHelpOfEachCommand)
{
    struct Case {
        const char *command;
        const char *usage;
    };
    for (const Case c : {Case{"audio-devices", "Uso: kortavo-cli audio-devices"}, Case{"tone", "Uso: kortavo-cli tone [--device NOME]"},
                         Case{"record", "Uso: kortavo-cli record --seconds N [--device NOME] [-o SAIDA.wav] [--transcribe]"}}) {
        const Result r = cli({c.command, "--help"});
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.out.startsWith(c.usage)) << r.out.toStdString();
    }
    const Result bad = cli({"record"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "Erro: informe a duração com --seconds N (em segundos).\n");
}

TEST(AudioCli, NoSoundServerGivesEmptyListsAndAnErrorAtOnce)
{
    const auto begin = std::chrono::steady_clock::now();
    const Result r = cli({"audio-devices"}, "unix:/nonexistent/kortavo/native");
    // The time includes starting the program, so little is left for repeated attempts to connect.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.contains("  Nenhuma saída encontrada.\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("  Nenhuma entrada encontrada.\n"));
    // Only the end is compared, which leaves room for other lines ahead of the message.
    EXPECT_TRUE(r.err.endsWith("Erro: Nenhum servidor de som respondeu — verifique se o PulseAudio ou o PipeWire está rodando.\n"))
        << r.err.toStdString();
    const Result rec = cli({"record", "--seconds", "1"}, "unix:/nonexistent/kortavo/native");
    EXPECT_EQ(rec.code, 1);
    EXPECT_TRUE(rec.err.endsWith("Erro: Nenhum microfone encontrado.\n")) << rec.err.toStdString();
}

TEST(AudioCli, DevicesToneAndRecordWithTranscript)
{
    REQUIRE_SOUND_SERVER();
    sound_server::NullSink sink("cli_saida");
    sound_server::PipeMic mic("cli_mic");

    const Result list = cli({"audio-devices"});
    ASSERT_EQ(list.code, 0) << list.err.toStdString();
    EXPECT_TRUE(list.out.contains("  Null Output  ⭐ padrão  [kortavo_test, 2 canal(is)]\n")) << list.out.toStdString();
    EXPECT_TRUE(list.out.contains("[" + mic.name() + ", 1 canal(is)]"));
    // PulseAudio offers the output of every sink as a source named with .monitor; these are not
    // microphones and must stay out of the list.
    EXPECT_FALSE(list.out.contains(".monitor"));

    const Result tone = cli({"tone", "--device", sink.name()});
    EXPECT_EQ(tone.code, 0) << tone.err.toStdString();
    EXPECT_EQ(tone.out, "✓ Som enviado para " + sink.name() + ". Ouviu?\n");
    const Result missing = cli({"tone", "--device", "nao_existe"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "Erro: Dispositivo não encontrado: nao_existe\n");

    install_whisper_standin();
    const auto speech = espeak_wav(test_env::home() / "cli.wav", "Gravando pela linha de comando.");
    // The test does not create the folder saida itself; the record command is left to do so.
    const QString target = QString::fromStdString((test_env::home() / "saida" / "nota.wav").string());
    QProcess p;
    start(p, {"record", "--seconds", "1", "--device", mic.name(), "-o", target, "--transcribe"});
    // The speech is fed only once the recorder is attached to the microphone, as sound sent
    // earlier might be missing from the recording.
    ASSERT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(mic.name()) == 1; }, 10000));
    ASSERT_TRUE(mic.feed(speech));
    const Result rec = finish(p);
    ASSERT_EQ(rec.code, 0) << rec.err.toStdString();
    EXPECT_EQ(rec.out, target + "\ntrecho 1 trecho 2\n");
    // A plain WAV header takes 44 bytes, and one second of 16-bit mono sound at 44,100 Hz takes
    // 44,100 * 2 = 88,200, so the file must be larger than 88,244 bytes.
    EXPECT_GT(QFileInfo(target).size(), 44 + 44100 * 2);
    EXPECT_TRUE(rec.err.contains("✓ Transcrição concluída!"));
}

// The default microphone of the run is the harness's pipe source.
TEST(AudioCli, RecordsTheDefaultMicrophone)
{
    REQUIRE_SOUND_SERVER();
    const char *fifo = std::getenv("KORTAVO_TEST_MIC_FIFO");
    if (!fifo)
        GTEST_SKIP() << "KORTAVO_TEST_MIC_FIFO is set by scripts/run-tests.sh";
    QProcess p;
    start(p, {"record", "--seconds", "0.5"});
    ASSERT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on("kortavo_mic") == 1; }, 10000));
    QProcess ff;
    // Raw samples carry no header, so the rate, width and channel count have to be what the pipe
    // source expects. One second is sent for a recording of half a second, and -y is needed
    // because the pipe already exists as a file.
    ff.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=f=500:d=1", "-f", "s16le", "-ar", "16000", "-ac", "1", "-y", fifo});
    ASSERT_TRUE(ff.waitForFinished(30000));
    const Result rec = finish(p);
    ASSERT_EQ(rec.code, 0) << rec.err.toStdString();
    // Without -o the command picks the file name itself, so the test learns it from the output,
    // less the line end.
    const QString path = rec.out.trimmed();
    EXPECT_TRUE(path.contains("/Documents/Kortavo/Gravações/gravacao_")) << path.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path));
}

} // namespace
