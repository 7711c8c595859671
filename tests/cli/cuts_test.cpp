#include "support/cli_run.h"
#include "support/fake_ai_server.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"
#include "tools/config.h"
#include "tools/settings_keys.h"


#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using test_env::CliRun;

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

CliRun cli(const QStringList &args)
{
    return test_env::run_cli(args, 240000);
}

} // namespace

// --local never asks the AI even with a key saved: the fake would record it.
TEST(CliCuts, LocalVerticalClipsPrintTheirPaths)
{
    install_whisper_standin();
    FakeAiServer fake;
    fake.use_in_settings();
    config::set_value(settings::GEMINI_API_KEY, FakeAiServer::GEMINI_KEY);
    const fs::path video = test_env::home() / "live.mp4";
    // A 30-second picture at 5 frames per second is only 150 frames, which keeps encoding short.
    // The sine tone gives the video the audio track that transcription reads.
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=5:duration=30", "-f",
                                        "lavfi", "-i", "sine=f=440:d=30", "-c:v", "libx264", "-preset", "ultrafast",
                                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
                                       video));
    const CliRun run = cli({"cuts", q(video), "--count", "2", "--vertical", "--local", "--min", "5", "--max", "8",
                            "--model", "tiny"});
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    const QStringList paths = run.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(paths.size(), 2) << run.out.toStdString();
    // The clips go to a folder named after the video's stem, and each file name is built from the
    // texts spoken in the clip. The second clip starts at piece 16, the first piece of the second
    // half when 30 one-second pieces are shared between two clips.
    const QString dir = q(test_env::home() / "Cortes - live");
    EXPECT_EQ(paths[0], dir + "/corte_01_trecho_1_trecho_2_trecho_3.mp4");
    EXPECT_EQ(paths[1], dir + "/corte_02_trecho_16_trecho_17_trecho_18.mp4");
    // A 9:16 picture 1080 high would be 607.5 wide, and 608 is the even width next to it. The
    // space before the number keeps a longer width such as 1608 from matching.
    for (const QString &p : paths)
        EXPECT_TRUE(media_fixtures::report(p.toStdString()).contains(" 608x1080")) << p.toStdString();
    // This message belongs to local mode as a whole: it appears here although a key is saved.
    EXPECT_TRUE(run.err.contains("Sem API key — selecionando trechos automaticamente (modo local)..."))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("✓ 2 cortes prontos! Pasta: " + dir)) << run.err.toStdString();
    EXPECT_TRUE(fake.requests().empty());
}

TEST(CliCuts, BadInputsExitWithOneAndSayWhy)
{
    // A real video, so that a missing file cannot be the reason the option cases fail.
    const fs::path video = test_env::home() / "v.mp4";
    ASSERT_TRUE(media_fixtures::silent_video(video, 1));
    struct Case {
        QStringList args;
        QString message;
    };
    // The numbers sit just outside the limits: 11 for a maximum of 10, and 4 for a minimum of 5.
    // In the pair 40 and 30 each value is in range and only their order is wrong.
    const std::vector<Case> cases = {
        {{"cuts"}, "Erro: informe o vídeo a cortar."},
        {{"cuts", q(test_env::home() / "nada.mp4")}, "Erro: arquivo não encontrado: "},
        {{"cuts", q(video), "--count", "11"}, "Erro: --count espera um número inteiro de 1 a 10 (recebeu \"11\")."},
        {{"cuts", q(video), "--min", "4"}, "Erro: --min espera um número inteiro de 5 a 3600"},
        {{"cuts", q(video), "--min", "40", "--max", "30"}, "Erro: --min precisa ser menor que --max."},
        {{"cuts", q(video), "--local", "--gemini"}, "Erro: --local e --gemini não combinam."},
        {{"cuts", q(video), "--caption-size", "enorme"}, "Erro: --caption-size espera pequeno, médio ou grande"},
        {{"cuts", q(video), "--count"}, "Erro: --count precisa de um valor."},
    };
    for (const Case &c : cases) {
        const CliRun run = cli(c.args);
        EXPECT_EQ(run.code, 1) << c.args.join(' ').toStdString();
        // The error has to open standard error, so no progress line may come before these checks.
        EXPECT_TRUE(run.err.startsWith(c.message)) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
}
