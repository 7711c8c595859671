#include "tools/config.h"
#include "tools/settings_keys.h"

#include "support/fake_ai_server.h"
#include "support/sound_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Result {
    int code;
    QString out, err;
};

void start(QProcess &p, const QStringList &args)
{
    // The environment has to be in place before p.start(). It begins as a copy of this process's
    // own, so PATH and the rest stay, and only HOME is replaced by the test's folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(test_env::home().string()));
    p.setProcessEnvironment(env);
    p.start(QString(KORTAVO_BIN_DIR) + "/kortavo-cli", args);
    // ASSERT_TRUE needs a function returning void, which is why the process is passed in by
    // reference. A failure here leaves only start(), and the caller still goes on to its next
    // statement.
    ASSERT_TRUE(p.waitForStarted());
}

Result finish(QProcess &p, int timeout_ms = 120000)
{
    // A test may already have waited for the process itself; the call then returns at once and the
    // buffered output is still there to collect. Reading empties the buffers, so finish() gives
    // the full text only once per process.
    p.waitForFinished(timeout_ms);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

Result cli(const QStringList &args)
{
    QProcess p;
    start(p, args);
    return finish(p);
}

// Keeps a pipe microphone talking (it sends only what is written to it):
// the phrase once, then silence until the object goes.
class MicFeeder {
public:
    // The thread holds the microphone by reference, so the PipeMic has to outlive the feeder; the
    // phrase's path is copied.
    MicFeeder(const sound_server::PipeMic &mic, const std::filesystem::path &phrase)
        : thread_([this, &mic, phrase] {
              mic.feed(phrase);
              while (!stop_) {
                  // Half a second of silence is written for every 0.4 s of sleep, so the pause is
                  // shorter than the sound that covers it.
                  mic.feed_lavfi("anullsrc=r=16000:cl=mono:d=0.5");
                  std::this_thread::sleep_for(400ms);
              }
          })
    {
    }
    ~MicFeeder()
    {
        // The flag must be set before the join, or the loop would never end. It is read once per
        // round, so the destructor can wait for the phrase being fed or for one more round of
        // silence and sleep.
        stop_ = true;
        thread_.join();
    }

private:
    // Declared before thread_ because members are initialised in this order: the thread reads the
    // flag as soon as it runs.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(MeetingCli, HelpAndRefusedOptions)
{
    const Result help = cli({"meeting", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.startsWith("Uso: kortavo-cli meeting [--provider whisper|gemini] [--seconds N] [--summary]")) << help.out.toStdString();
    struct Case {
        QStringList args;
        QString error;
    };
    // stderr is compared whole, so a refusal may print nothing besides its message. The two Gemini
    // key cases need a home where no key is stored; --summary asks for the key even without
    // --provider gemini.
    const Case cases[] = {
        {{"meeting", "--provider", "openai"}, "Erro: --provider espera whisper ou gemini.\n"},
        {{"meeting", "--seconds", "0"}, "Erro: --seconds espera um número inteiro de segundos maior que zero.\n"},
        {{"meeting", "--provider", "gemini"}, "Erro: API key do Gemini não configurada (Configurações do Kortavo).\n"},
        {{"meeting", "--summary"}, "Erro: API key do Gemini não configurada (Configurações do Kortavo).\n"},
        {{"meeting", "--falar"}, "Erro: opção não reconhecida: --falar\n"},
    };
    for (const Case &c : cases) {
        const Result r = cli(c.args);
        EXPECT_EQ(r.code, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.error);
    }
}

// Speech into a microphone and into an output: both speakers' lines come out
// as they arrive, then the saved file's path; --summary adds the summary.
TEST(MeetingCli, RecordsBothSpeakersSavesAndSummarises)
{
    REQUIRE_SOUND_SERVER();
    install_whisper_standin();
    FakeAiServer server;
    server.use_in_settings();
    // Stored before the child starts, since --summary is refused without a key.
    config::set_value(settings::GEMINI_API_KEY, QString(FakeAiServer::GEMINI_KEY));
    server.set({{"reply_text", "**📌 Resumo executivo** Planejamento e orçamento."}});
    sound_server::PipeMic mic("reuniao_cli_mic");
    sound_server::NullSink out("reuniao_cli_saida");
    ASSERT_TRUE(mic.loaded());
    // voce.wav goes into the microphone and must come out as "Você"; outros.wav is played to the
    // sink and must come out as "Outros".
    const auto voce = espeak_wav(test_env::home() / "voce.wav", "Bom dia, pessoal. Vamos começar a reunião.");
    const auto outros = espeak_wav(test_env::home() / "outros.wav", "Oi, tudo certo. Podemos falar do orçamento.");
    const QString file = QString::fromStdString((test_env::home() / "atas" / "reunião.txt").string());

    QProcess p;
    start(p, {"meeting", "--seconds", "9", "--summary", "--mic", mic.name(), "--monitor", out.name() + ".monitor", "-o", file});
    // Speak once both captures listen.
    ASSERT_TRUE(test_env::wait_until([&] {
        // Both streams must be open, or the start of a phrase could be lost. NotRunning ends the
        // wait early if the child dies, so its stderr is reported by the exit code check rather
        // than after a minute's timeout.
        return (sound_server::capture_streams_on(mic.name()) > 0 && sound_server::capture_streams_on(out.name() + ".monitor") > 0)
               || p.state() == QProcess::NotRunning;
    }, 60000));
    {
        // This scope keeps the microphone fed until the recording ends by its own 9 seconds, then
        // joins the feeder while mic still exists.
        MicFeeder feeder(mic, voce);
        QProcess play;
        play.start("paplay", {"--device=" + out.name(), QString::fromStdString(outros.string())});
        ASSERT_TRUE(play.waitForFinished(30000));
        ASSERT_TRUE(p.waitForFinished(60000));
    }
    const Result r = finish(p);
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.filter(QRegularExpression(R"(^\[\d\d:\d\d\] Você: trecho 1)")).size(), 1) << r.out.toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression(R"(^\[\d\d:\d\d\] Outros: trecho 1)")).size(), 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("RESUMO\n**📌 Resumo executivo** Planejamento e orçamento.\n")) << r.out.toStdString();
    EXPECT_EQ(lines.last(), file);
    const QString saved = QString::fromStdString(test_env::read_file(file.toStdString()));
    // The pattern spans the whole file: header, summary, then exactly two transcript lines in
    // either order. Times here have hours, as in 00:00:03, while stdout shows only minutes and
    // seconds.
    EXPECT_TRUE(QRegularExpression("^={60}\nREUNIÃO — \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d\n={60}\n\nRESUMO\n-{60}\n"
                                   "\\*\\*📌 Resumo executivo\\*\\* Planejamento e orçamento\\.\n\nTRANSCRIÇÃO COMPLETA\n-{60}\n"
                                   "(\\[(Você|Outros) \\d\\d:\\d\\d:\\d\\d\\] trecho[^\n]*\n){2}$")
                    .match(saved)
                    .hasMatch())
        << saved.toStdString();
}

TEST(MeetingCli, CtrlCStopsTheRecording)
{
    REQUIRE_SOUND_SERVER();
    install_whisper_standin();
    sound_server::PipeMic mic("reuniao_cli_ctrlc");
    sound_server::NullSink out("reuniao_cli_ctrlc_saida");
    QProcess p;
    // Without --seconds, the signal is what has to end this recording.
    start(p, {"meeting", "--mic", mic.name(), "--monitor", out.name() + ".monitor"});
    ASSERT_TRUE(test_env::wait_until(
        [&] { return sound_server::capture_streams_on(mic.name()) > 0 || p.state() == QProcess::NotRunning; }, 60000));
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    // The clock starts right after the signal. finish() may wait up to 10 s, so a slow stop is
    // reported by the 3 s check along with the output. Nothing is fed to the microphone or played,
    // hence the closing line about nothing transcribed.
    const auto begin = std::chrono::steady_clock::now();
    const Result r = finish(p, 10000);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("⏹️ Parando (Ctrl+C)")) << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith("Nada foi transcrito.\n")) << r.err.toStdString();
}

} // namespace
