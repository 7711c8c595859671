/*
 * Checks the screen-record command from its argument errors to finished MP4 files. Runs that end
 * by themselves go through run_cli, while the Ctrl+C test holds its own QProcess so that it can
 * read progress and send SIGINT at a known moment. The two recording tests ask for a private
 * display, and measure the saved video by probing it for size and duration.
 */
#include "tools/screen_recorder.h"

#include "support/cli_run.h"
#include "support/screen_capture.h"
#include "support/test_env.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;

TEST(ScreenRecordCli, HelpAndWrongArguments)
{
    const auto help = test_env::run_cli({"screen-record", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.startsWith("Uso: kortavo-cli screen-record --seconds N")) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains("Ctrl+C")) << help.out.toStdString();

    struct Case {
        QStringList args;
        QString error;
    };
    // Leaving out --seconds and giving 0 share one message. The later cases pass a valid
    // --seconds, so the option under test is the one refused: 25 is not among the listed frame
    // rates, and the region has three numbers instead of four.
    for (const Case &c : {
             Case{{"screen-record"}, "Erro: --seconds espera um número inteiro de segundos maior que zero.\n"},
             Case{{"screen-record", "--seconds", "0"}, "Erro: --seconds espera um número inteiro de segundos maior que zero.\n"},
             Case{{"screen-record", "--seconds", "2", "--fps", "25"}, "Erro: --fps espera 15, 24, 30 ou 60.\n"},
             Case{{"screen-record", "--seconds", "2", "--region", "10,10,800"},
                  "Erro: --region espera X,Y,LARGURA,ALTURA em pixels (ex.: 0,0,1280,720).\n"},
             Case{{"screen-record", "--seconds", "2", "--gravar"}, "Erro: opção não reconhecida: --gravar\n"},
         }) {
        const auto r = test_env::run_cli(c.args);
        EXPECT_EQ(r.code, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.error) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
}

TEST(ScreenRecordCli, WaylandIsRefusedInPortuguese)
{
    // The session type is changed in the test process itself, so it is removed straight after the
    // run to keep it from reaching later tests.
    qputenv("XDG_SESSION_TYPE", "wayland");
    const auto r = test_env::run_cli({"screen-record", "--seconds", "2"});
    qunsetenv("XDG_SESSION_TYPE");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Erro ao iniciar: " + QString(screen_recorder::WAYLAND_REFUSAL) + "\n");
}

// A region with a window in it: exit 0, the MP4's path on stdout, the odd
// size made even, and as long as asked.
TEST(ScreenRecordCli, RecordsARegionForTheSecondsAsked)
{
    REQUIRE_PRIVATE_DISPLAY(display);
    // The window covers the whole recorded region, which runs from (10, 10) to about (811, 611)
    // inside 900x700.
    screen_capture::Scene scene({"--window", "0,0,900,700,#1030F0"});
    ASSERT_TRUE(scene.ready());
    const QString out = QString::fromStdString((test_env::home() / "telas" / "aula.mp4").string());
    const auto r = test_env::run_cli({"screen-record", "--seconds", "3", "--region", "10,10,801,601", "--fps", "60", "-o", out});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_TRUE(r.err.contains("⏺️ 00:00:01 / 00:00:03")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("✓ Gravação salva: aula.mp4")) << r.err.toStdString();
    const auto s = screen_capture::probe(out.toStdString());
    // 801x601 was asked for; each odd side loses one pixel, giving 800x600.
    EXPECT_EQ(s.width, 800);
    EXPECT_EQ(s.height, 600);
    // Start and stop are not exact, so 3 seconds may come out anywhere between 2.5 and 4.5.
    EXPECT_GT(s.video_duration, 2.5);
    EXPECT_LT(s.video_duration, 4.5);
}

TEST(ScreenRecordCli, CtrlCStopsAndSaves)
{
    REQUIRE_PRIVATE_DISPLAY(display);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(test_env::home().string()));
    p.setProcessEnvironment(env);
    // 120 seconds is far more than the test waits for, so a short file proves that the signal
    // ended the recording. No -o is given, which makes the command choose the name under
    // Videos/Kortavo.
    p.start(QString(KORTAVO_BIN_DIR) + "/kortavo-cli", {"screen-record", "--seconds", "120", "--region", "0,0,64,64"});
    ASSERT_TRUE(p.waitForStarted());
    QString err;
    ASSERT_TRUE(test_env::wait_until(
        [&] {
            // No event loop runs here, so this wait is what lets QProcess take in new output. Each
            // read empties the buffer, so the text is gathered in err and the marker is found even
            // when it arrives in pieces.
            p.waitForReadyRead(50);
            err += QString::fromUtf8(p.readAllStandardError());
            // Waiting for the 00:00:02 mark before the signal is what makes the later minimum of
            // 1.5 seconds reasonable.
            return err.contains("⏺️ 00:00:02") || p.state() == QProcess::NotRunning;
        },
        30000))
        << err.toStdString();
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(30000));
    // Adds what was printed after the signal, including the stopping message checked below.
    err += QString::fromUtf8(p.readAllStandardError());
    const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
    EXPECT_TRUE(err.contains("⏹️ Parando (Ctrl+C)...")) << err.toStdString();
    EXPECT_TRUE(out.startsWith(QString::fromStdString((test_env::home() / "Videos" / "Kortavo" / "gravacao_").string())))
        << out.toStdString();
    const auto s = screen_capture::probe(out.toStdString());
    EXPECT_EQ(s.width, 64);
    EXPECT_GT(s.video_duration, 1.5);
    EXPECT_LT(s.video_duration, 20.0);
}

} // namespace
