// Ctrl+C in the middle of a long command: the command cancels its work, says
// so, exits 1, and leaves neither a running FFmpeg nor a partial file behind.
#include "support/cli_run.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// A video long and large enough that re-encoding it takes many seconds.
bool long_video(const fs::path &out)
{
    return media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=960x540:r=30:d=90", "-f", "lavfi", "-i",
                                   "sine=f=440:d=90", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                   "-shortest"},
                                  out);
}

struct Case {
    const char *name;
    QStringList args; // "{v}" is the source video, "{d}" its folder
    const char *interrupt_when;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class CliInterrupt : public ::testing::TestWithParam<Case> {};

TEST_P(CliInterrupt, CtrlCCancelsAndLeavesNothingBehind)
{
    install_whisper_standin();
    const fs::path dir = test_env::home() / "Ctrl C";
    const fs::path video = dir / "aula.mp4";
    ASSERT_TRUE(long_video(video));

    QStringList args;
    for (const QString &a : GetParam().args)
        args << QString(a).replace("{v}", q(video)).replace("{d}", q(dir));
    const test_env::InterruptedRun run = test_env::run_cli_interrupted(args, GetParam().interrupt_when);

    EXPECT_EQ(run.code, 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("Operação cancelada.")) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_EQ(media_fixtures::entries(dir), QStringList{"aula.mp4"});
    EXPECT_TRUE(media_fixtures::processes_with(q(dir)).isEmpty())
        << media_fixtures::processes_with(q(dir)).join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliInterrupt,
    ::testing::Values(Case{"cut", {"cut", "{v}", "--start", "1", "--end", "89"}, "Cortando de"},
                      Case{"join", {"join", "{v}", "{v}", "-o", "{d}/juntos.mp4"}, "Renderizando MP4 final"},
                      Case{"audio_mix", {"audio", "{v}", "--mix", "{v}"}, "Mixando"},
                      Case{"subtitle",
                           {"subtitle", "{v}", "--output-dir", "{d}", "--model", "tiny"},
                           "Gravando legendas no vídeo..."}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
