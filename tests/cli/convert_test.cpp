/*
 * Drives the convert command from end to end with audio and video made on the spot. A successful
 * run prints only the output path on standard output and keeps progress on standard error, while a
 * failed one leaves standard output empty and exits with 1. The last test starts the program by
 * hand instead of through cli(), since it has to act on the process while it is still running.
 */
#include "support/cli_run.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <sys/stat.h>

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

} // namespace

TEST(CliConvert, ConvertsWithGainAndReportsProgressOnStderr)
{
    const fs::path input = test_env::home() / "Áudios/aula baixa.wav";
    ASSERT_TRUE(media_fixtures::tone(input, 4));
    // A gain of 1.5 is shown as +50%, that is (1.5 - 1) × 100. With no output path given, the
    // result takes the source's folder and stem with the new extension.
    const CliRun run = cli({"convert", q(input), "--format", "mp3", "--quality", "128 kbps", "--gain", "1.5"});
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    const fs::path output = test_env::home() / "Áudios/aula baixa.mp3";
    EXPECT_EQ(run.out, q(output) + "\n");
    EXPECT_TRUE(run.err.startsWith("Convertendo com +50% de volume...\n")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("%  (volume +50%)\n")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("✓ Salvo: aula baixa.mp3"));
    EXPECT_TRUE(media_fixtures::report(output).contains("128 kb/s"));
    // A finished conversion leaves nothing behind in the temporary folder.
    EXPECT_TRUE(media_fixtures::entries(test_env::home() / "tmp/velunor_tools").isEmpty());
}

TEST(CliConvert, FailuresExitWithStatusOneAndAPortugueseMessage)
{
    ASSERT_TRUE(media_fixtures::silent_video(test_env::home() / "mudo.mp4", 1));
    ASSERT_TRUE(media_fixtures::tone(test_env::home() / "a.wav", 1));
    // Messages are searched for inside standard error, so most entries hold just the beginning of
    // the expected text. The silent video is a valid file that fails only once FFmpeg looks for an
    // audio track.
    const struct {
        QStringList args;
        QString message;
    } cases[] = {
        {{"convert", q(test_env::home() / "mudo.mp4")},
         "Erro: ffmpeg falhou ao processar o áudio. Confira se o arquivo tem faixa de áudio.\n"},
        {{"convert", q(test_env::home() / "a.wav"), "--format", "aiff"}, "Erro: formato desconhecido \"aiff\""},
        {{"convert", q(test_env::home() / "a.wav"), "--gain", "9"}, "Erro: --gain espera um número de 1.0 a 4.0"},
        {{"convert", q(test_env::home() / "a.wav"), "--quality", "alta"}, "Erro: --quality espera"},
        {{"convert", q(test_env::home() / "sumiu.wav")}, "Erro: arquivo não encontrado"},
        {{"convert"}, "Erro: informe o vídeo ou áudio"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun run = cli(c.args);
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
    }
}

TEST(CliConvert, FfmpegDiesWithTheProgram)
{
    // A named pipe nobody writes to keeps FFmpeg waiting for ever.
    const fs::path fifo = test_env::home() / "espera.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", q(test_env::home()));
    p.setProcessEnvironment(env);
    p.start(QString(KORTAVO_BIN_DIR) + "/kortavo-cli", {"convert", q(fifo)});
    ASSERT_TRUE(p.waitForStarted());
    // Taken while the program runs, because QProcess reports 0 as the process id once it has
    // ended.
    const QString cli_pid = QString::number(p.processId());
    // The path of the pipe is on the command line of both kortavo-cli and FFmpeg, so the program's
    // own pid is taken out and what remains is FFmpeg.
    auto ffmpeg_running = [&] {
        QStringList pids = media_fixtures::processes_with(q(fifo));
        pids.removeAll(cli_pid);
        return !pids.isEmpty();
    };
    // FFmpeg must be seen running first, or the final check would pass without it ever having
    // started.
    ASSERT_TRUE(test_env::wait_until(ffmpeg_running, 10000));
    // On Unix this sends SIGKILL, which a program cannot catch, so FFmpeg's end cannot depend on
    // cleanup code in kortavo-cli.
    p.kill();
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_TRUE(test_env::wait_until([&] { return !ffmpeg_running(); }, 5000)) << "FFmpeg outlived kortavo-cli";
}
