#include "support/cli_run.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"
#include "tools/frame_extractor.h"

#include <QImage>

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
    return test_env::run_cli(args, 180000);
}

// Yellow pixels (the "Amarelo" text) in a band of rows of a frame.
int yellow_in(const QImage &frame, int top, int bottom)
{
    int count = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < frame.width(); ++x) {
            // The thresholds leave room for the colour shifts of video compression and smoothed
            // letter edges, so pure (255, 255, 0) is not required. The row at bottom itself is not
            // counted.
            const QColor c = frame.pixelColor(x, y);
            if (c.red() > 180 && c.green() > 180 && c.blue() < 90)
                ++count;
        }
    return count;
}

} // namespace

// The chosen look reaches the picture: yellow upper-case text at the top of
// a black video, none at the bottom.
TEST(CliSubtitle, BurnsTheChosenLookAndPrintsThePath)
{
    install_whisper_standin();
    const fs::path video = test_env::home() / "palestra.mp4";
    // Black has no yellow of its own, so the yellow pixels found later come from the subtitles.
    // The sine gives the video an audio track to transcribe.
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=10:d=2", "-f", "lavfi", "-i",
                                        "sine=f=440:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                        "yuv420p", "-c:a", "aac", "-shortest"},
                                       video));
    const fs::path dir = test_env::home() / "saída";
    const CliRun run = cli({"subtitle", q(video), "--style", "tiktok", "--color", "amarelo", "--size", "Grande",
                            "--position", "Topo", "--uppercase", "--output-dir", q(dir)});
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    const QString out = run.out.trimmed();
    // The rest of the name varies, so only the folder and the start are compared; the printed path
    // is then used to open the file.
    EXPECT_TRUE(out.startsWith(q(dir) + "/palestra_legendado_")) << out.toStdString();
    ASSERT_TRUE(fs::exists(out.toStdString()));
    EXPECT_TRUE(run.err.contains("Transcrevendo o áudio (Whisper)...")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("✓ Pronto: palestra_legendado_")) << run.err.toStdString();

    FrameExtractor frames(out);
    // Half a second in, well inside the 2 s clip and while a subtitle is expected on screen.
    const QImage frame = frames.get_frame(0.5);
    frames.close();
    ASSERT_FALSE(frame.isNull());
    // Bands follow the frame's height: at 240 rows the text must be in rows 0 to 79, and rows 120
    // to 239 must have none.
    EXPECT_GT(yellow_in(frame, 0, frame.height() / 3), 30);
    EXPECT_EQ(yellow_in(frame, frame.height() / 2, frame.height()), 0);
}

TEST(CliSubtitle, BadInputsExitWithOneAndSayWhy)
{
    const fs::path video = test_env::home() / "v.mp4";
    ASSERT_TRUE(media_fixtures::silent_video(video, 1));
    struct Case {
        QStringList args;
        QString message;
    };
    // Prefixes are enough here, since some messages continue with a path or the accepted values.
    const std::vector<Case> cases = {
        {{"subtitle"}, "Erro: informe o vídeo a legendar."},
        {{"subtitle", q(test_env::home() / "nada.mp4")}, "Erro: arquivo não encontrado: "},
        {{"subtitle", q(video), "--style", "neon"}, "Erro: valor desconhecido para --style: \"neon\""},
        {{"subtitle", q(video), "--color", "roxo"}, "Erro: valor desconhecido para --color: \"roxo\""},
        {{"subtitle", q(video), "--position"}, "Erro: --position precisa de um valor."},
        {{"subtitle", q(video), "--model", "huge"}, "Erro: modelo desconhecido \"huge\""},
        {{"subtitle", q(video), "--legenda"}, "Erro: opção não reconhecida: --legenda"},
    };
    for (const Case &c : cases) {
        const CliRun run = cli(c.args);
        EXPECT_EQ(run.code, 1) << c.args.join(' ').toStdString();
        EXPECT_TRUE(run.err.startsWith(c.message)) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
}
