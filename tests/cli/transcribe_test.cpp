#include "tools/config.h"
#include "tools/settings_keys.h"

#include "support/cli_run.h"
#include "support/fake_ai_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

using Result = test_env::CliRun;

Result cli(const QStringList &args)
{
    return test_env::run_cli(QStringList{"transcribe"} + args);
}

QString tone(const char *name, double seconds)
{
    const auto file = test_env::home() / name;
    QProcess ff;
    // -y lets FFmpeg replace a file of the same name without stopping to ask.
    ff.start("ffmpeg", {"-y", "-f", "lavfi", "-i", QString("sine=duration=%1").arg(seconds), QString::fromStdString(file.string())});
    ff.waitForFinished(30000);
    return QString::fromStdString(file.string());
}

TEST(TranscribeCli, WhisperTextOnStdoutProgressOnStderrAndSrt)
{
    install_whisper_standin();
    const QString wav = tone("fala.wav", 2.5);
    const QString srt = QString::fromStdString((test_env::home() / "fala.srt").string());
    const Result r = cli({wav, "--model", "tiny", "--lang", "pt", "--srt", srt});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "trecho 1 trecho 2\n");
    EXPECT_TRUE(r.err.contains("Baixando modelo 'tiny'... 0%\n"));
    EXPECT_TRUE(r.err.contains("✓ Concluído  |  Idioma: pt\n"));
    EXPECT_EQ(test_env::read_file(srt.toStdString()),
              "1\n00:00:00,000 --> 00:00:01,000\ntrecho 1\n\n2\n00:00:01,000 --> 00:00:02,000\ntrecho 2\n");
}

TEST(TranscribeCli, GeminiAndFailures)
{
    FakeAiServer fake;
    fake.use_in_settings();
    fake.set({{"reply_text", "Olá. Tchau."}});
    const QString wav = tone("g.wav", 1);

    // Must run before the key is stored below, because this case is about its absence.
    const Result no_key = cli({wav, "--provider", "gemini"});
    EXPECT_EQ(no_key.code, 1);
    EXPECT_TRUE(no_key.err.startsWith("Erro: API key do Gemini não configurada")) << no_key.err.toStdString();

    config::set_value(settings::GEMINI_API_KEY, FakeAiServer::GEMINI_KEY);
    const Result ok = cli({wav, "--provider", "gemini"});
    ASSERT_EQ(ok.code, 0) << ok.err.toStdString();
    EXPECT_EQ(ok.out, "Olá. Tchau.\n");
    EXPECT_TRUE(ok.err.contains("Enviando arquivo para o Gemini...\n"));

    const Result missing = cli({wav, "--provider", "whisper"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err.split('\n', Qt::SkipEmptyParts).last(), "Erro: Transcrição offline ainda não baixada.");

    // In order: no file, a file that does not exist, an unknown model, and --srt together with
    // Gemini. The key is already stored by now, so the last case cannot fail for lack of one.
    for (const QStringList &bad : {QStringList{}, QStringList{"/nao/existe.wav"}, QStringList{wav, "--model", "gigante"},
                                   QStringList{wav, "--provider", "gemini", "--srt", "x.srt"}}) {
        const Result r = cli(bad);
        EXPECT_EQ(r.code, 1) << bad.join(' ').toStdString();
        EXPECT_TRUE(r.err.startsWith("Erro: ")) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
}

} // namespace
