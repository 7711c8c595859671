/*
 * Drives the cut, join and audio commands on small videos made on the spot in the test home, then
 * inspects the results with the media report. The checks cover the printed path, the default
 * output name, the duration and the streams that remain. The last test feeds in mistakes and
 * confirms that each exits with 1, prints nothing on standard output and leaves no new video
 * behind.
 */
#include "support/cli_run.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "tools/converter.h"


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
    return test_env::run_cli(args);
}

// Reads the length in seconds out of the media report. When no duration can be parsed it gives -1,
// which lies outside the tolerance of the comparisons below, so an unreadable output fails there
// instead of throwing.
double duration_of(const fs::path &file)
{
    return converter::_parse_duration(media_fixtures::report(file)).value_or(-1);
}

TEST(CliVideoEditor, CutWritesBesideTheVideoAndPrintsThePath)
{
    const fs::path video = test_env::home() / "Vídeos/minha aula.mp4";
    // Seventy seconds leave room for an end at 00:01:05 and for a second cut that starts at 1:00.
    ASSERT_TRUE(media_fixtures::video_with_tone(video, 70));
    // The two times use different notations, plain seconds and HH:MM:SS. The start is 10 s and the
    // end 65 s, so 55 s must remain.
    const CliRun exact = cli({"cut", q(video), "--start", "10", "--end", "00:01:05"});
    ASSERT_EQ(exact.code, 0) << exact.err.toStdString();
    const fs::path out = test_env::home() / "Vídeos/minha aula_cortado.mp4";
    // The whole of standard output is compared, so a script can take it as the path; progress text
    // belongs on the error stream.
    EXPECT_EQ(exact.out, q(out) + "\n");
    EXPECT_TRUE(exact.err.contains("Cortando de 00:00:10 até 00:01:05...\n")) << exact.err.toStdString();
    EXPECT_TRUE(exact.err.contains("✓ Salvo: minha aula_cortado.mp4\n"));
    EXPECT_NEAR(duration_of(out), 55.0, 0.3);

    // There is no --end here, and -o replaces the default "_cortado" name. A stream copy can begin
    // only at a keyframe, so the checks look at the codecs and not at an exact length.
    const CliRun copy = cli({"cut", q(video), "--start", "1:00", "--copy", "-o", q(test_env::home() / "fim.mp4")});
    ASSERT_EQ(copy.code, 0) << copy.err.toStdString();
    EXPECT_EQ(copy.out, q(test_env::home() / "fim.mp4") + "\n");
    EXPECT_TRUE(copy.err.contains("Copiando as faixas sem recodificar...")) << copy.err.toStdString();
    const QString report = media_fixtures::report(test_env::home() / "fim.mp4");
    EXPECT_TRUE(report.contains("Video: h264") && report.contains("Audio: aac")) << report.toStdString();
}

TEST(CliVideoEditor, JoinAndAudioOperations)
{
    const fs::path home = test_env::home();
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "a.mp4", 2));
    // This clip has no sound track and its own frame size, so the join has to cope with inputs
    // whose streams differ.
    ASSERT_TRUE(media_fixtures::silent_video(home / "b.mp4", 2, 320, 240));
    ASSERT_TRUE(media_fixtures::tone(home / "musica.wav", 10, 1000));

    const CliRun join = cli({"join", q(home / "a.mp4"), q(home / "b.mp4"), q(home / "a.mp4"), "-o", q(home / "j.mp4")});
    ASSERT_EQ(join.code, 0) << join.err.toStdString();
    EXPECT_EQ(join.out, q(home / "j.mp4") + "\n");
    // The first clip is passed twice and has to count twice: 2 + 2 + 2 = 6 seconds.
    EXPECT_NEAR(duration_of(home / "j.mp4"), 6.0, 0.3);
    EXPECT_TRUE(media_fixtures::report(home / "j.mp4").contains("320x240"));

    // None of the rows gives -o, so the output name comes from the input plus a suffix for the
    // operation. The last field tells whether an AAC track has to be present afterwards.
    const struct {
        QStringList args;
        const char *output;
        bool sound;
    } cases[] = {
        {{"--remove"}, "a_mudo.mp4", false},
        {{"--replace", q(home / "musica.wav")}, "a_novo_audio.mp4", true},
        {{"--mix", q(home / "musica.wav"), "--volume-original", "1", "--volume-novo", "0.5"}, "a_audio_mix.mp4", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        const CliRun run = cli(QStringList{"audio", q(home / "a.mp4")} + c.args);
        ASSERT_EQ(run.code, 0) << run.err.toStdString();
        EXPECT_EQ(run.out, q(home / c.output) + "\n");
        EXPECT_EQ(media_fixtures::report(home / c.output).contains("Audio: aac"), c.sound);
        // The music lasts 10 seconds and the video 2, so the new sound must be cut to the length
        // of the picture.
        EXPECT_NEAR(duration_of(home / c.output), 2.0, 0.2);
    }
}

TEST(CliVideoEditor, MistakesExitWithStatusOneAndAPortugueseMessage)
{
    const fs::path home = test_env::home();
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "v.mp4", 2));
    // A real, readable video without sound: used as the replacement audio it gets past the check
    // that the file exists and fails when the audio is read.
    ASSERT_TRUE(media_fixtures::silent_video(home / "mudo.mp4", 1));
    const QString v = q(home / "v.mp4");
    // Apart from the missing-file row, these use a valid video, so the mistake lies in the other
    // arguments. Choosing two audio operations at once gets the same message as choosing none.
    const struct {
        QStringList args;
        const char *message;
    } cases[] = {
        {{"cut", v, "--start", "30", "--end", "20"}, "Erro: Tempo de início precisa ser menor que o de fim.\n"},
        {{"cut", v, "--start", "meio"}, "Erro: --start e --end esperam segundos"},
        {{"cut", v, "--end"}, "Erro: --end precisa de um valor."},
        {{"cut", q(home / "sumiu.mp4"), "--end", "1"}, "Erro: arquivo não encontrado"},
        {{"cut", v, "--inicio", "1"}, "Erro: opção não reconhecida: --inicio"},
        {{"join", v}, "Erro: informe pelo menos 2 vídeos"},
        {{"audio", v}, "Erro: escolha uma operação"},
        {{"audio", v, "--remove", "--mix", v}, "Erro: escolha uma operação"},
        {{"audio", v, "--replace", q(home / "mudo.mp4")}, "Erro: Não foi possível ler o áudio (formato não suportado?)."},
        {{"audio", v, "--mix", v, "--volume-novo", "3"}, "Erro: os volumes vão de 0 a 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun run = cli(c.args);
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.message))) << run.err.toStdString();
    }
    // A refused command must not leave a partial output: after all the rows the two source clips
    // are the only MP4 files in the home folder.
    EXPECT_EQ(media_fixtures::entries(home).filter(".mp4"), (QStringList{"mudo.mp4", "v.mp4"}));
}

} // namespace
