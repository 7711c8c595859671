/*
 * Runs the download commands against a small video site set up for each test. The tests follow a
 * link through information, video, audio and transcript, then go through the failures, and finally
 * interrupt a download in the middle of its merge. Printed paths and text are read from standard
 * output, progress and errors from standard error. The interruption test works with process ids
 * and a replaced FFmpeg, so that it can tell whether each child process has really ended.
 */
#include "tools/config.h"
#include "tools/settings_keys.h"

#include "support/cli_run.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "support/video_site.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace {

using test_env::CliRun;

// The order of the members matters: they are destroyed in reverse, so the site goes away before
// the temporary folder it was given.
struct CliDownload : ::testing::Test {
    QTemporaryDir site_dir;
    std::unique_ptr<VideoSite> site;

    void SetUp() override
    {
        site = std::make_unique<VideoSite>(site_dir.path().toStdString());
        install_downloader();
    }
    QString folder() const { return QString::fromStdString((test_env::home() / "saida").string()); }
};

TEST_F(CliDownload, InfoDownloadAudioAndTranscribe)
{
    CliRun r = test_env::run_cli({"download", "--info", site->page("simples")});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // The length is shown in minutes and two-digit seconds: 4min07s is 4 × 60 + 7 = 247 seconds.
    // The title is printed with its colon and question mark unchanged.
    EXPECT_EQ(r.out, "Título: Aula de teste: revisão?\nCanal: Canal Kortavo\nDuração: 4min07s\n");

    r = test_env::run_cli({"download", site->page("dash"), "-o", folder()});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, folder() + "/Aula em DASH.mp4\n");
    EXPECT_TRUE(r.err.contains("Conectando ao YouTube...\n")) << r.err.toStdString();
    // Merger is the yt-dlp step that joins separate video and audio streams, so this line shows
    // that the page really led to a merge.
    EXPECT_TRUE(r.err.contains("Pós-processamento (Merger)...\n")) << r.err.toStdString();

    r = test_env::run_cli({"download", site->page("dash"), "--audio", "-o", folder()});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, folder() + "/Aula em DASH.m4a\n");

    // The Whisper stand-in gives one piece per second of the 4-second audio.
    r = test_env::run_cli({"download", site->page("dash"), "--transcribe", "-o", folder()});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    // One line for the path and one for the transcript: the four pieces are joined into a single
    // line.
    ASSERT_EQ(lines.size(), 2) << r.out.toStdString();
    EXPECT_EQ(lines[0], folder() + "/Aula em DASH.m4a");
    EXPECT_TRUE(lines[1].startsWith("trecho 1") && lines[1].contains("trecho 4")) << lines[1].toStdString();
    EXPECT_TRUE(r.err.contains("✓ Concluído  |  Idioma: ")) << r.err.toStdString();
}

TEST_F(CliDownload, FailuresAndVersionAreReportedInPortuguese)
{
    struct Case {
        QStringList args;
        QString message;
    };
    const Case cases[] = {
        {{"download"}, "Erro: informe um link"},
        {{"download", "file:///etc/passwd"}, "Erro: Link inválido"},
        {{"download", site->page("sumiu")}, "Erro: Unable to download webpage: HTTP Error 404"},
        {{"downloader"}, "Erro: use kortavo-cli downloader --version ou --update."},
    };
    for (const Case &c : cases) {
        const CliRun r = test_env::run_cli(c.args);
        EXPECT_EQ(r.code, 1) << c.args.join(' ').toStdString();
        // The last line says why (technical detail for the log may come before it).
        EXPECT_TRUE(r.err.trimmed().section('\n', -1).startsWith(c.message)) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
    const CliRun version = test_env::run_cli({"downloader", "--version"});
    EXPECT_EQ(version.code, 0) << version.err.toStdString();
    EXPECT_EQ(version.out, "yt-dlp 2023.03.04\n");
}

// Ctrl+C during the merge: yt-dlp and the FFmpeg it started both end. The
// FFmpeg here is a stand-in that records its pid and hangs on the merge.
TEST_F(CliDownload, CtrlCEndsYtDlpAndItsFFmpeg)
{
    const auto wrapper = test_env::home() / "ffmpeg-lento";
    const auto pid_file = test_env::home() / "ffmpeg.pid";
    // The script looks through its arguments for "-i". A call without one goes on to the real
    // FFmpeg, while a call with an input records its pid and hangs. exec replaces the shell with
    // sleep under the same pid, so the number in the file is that of the process that must later
    // be gone.
    test_env::write_file(wrapper, "#!/bin/sh\n"
                                  "for a in \"$@\"; do\n"
                                  "  if [ \"$a\" = \"-i\" ]; then\n"
                                  // Written whole before the test can see the file.
                                  "    echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '"
                                      + pid_file.string() + "'\n"
                                  "    exec sleep 600\n"
                                  "  fi\n"
                                  "done\n"
                                  "exec /usr/bin/ffmpeg \"$@\"\n");
    // The execute bit is needed for the script to be started as a program.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    config::set_value(settings::FFMPEG_PATH, QString::fromStdString(wrapper.string()));

    QProcess p;
    const QStringList args{"download", site->page("dash"), "-o", folder()};
    test_env::start_cli(p, args);
    // Also stops waiting when the program ends early. The check after it then fails at once and
    // shows the program's error output, instead of using up the two minutes.
    ASSERT_TRUE(test_env::wait_until(
        [&] { return std::filesystem::exists(pid_file) || p.state() == QProcess::NotRunning; }, 120000));
    ASSERT_TRUE(std::filesystem::exists(pid_file)) << p.readAllStandardError().toStdString();
    const pid_t ffmpeg = std::stoi(test_env::read_file(pid_file));
    // Signal 0 is not delivered and only tests whether the process exists. It must be alive here,
    // or its absence later would prove nothing.
    ASSERT_EQ(::kill(ffmpeg, 0), 0);
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    // The interrupt went to kortavo-cli alone. A terminal would send it to the whole foreground
    // process group, so here the program has to end yt-dlp and FFmpeg itself.
    const CliRun r = test_env::finish_cli(p, args, 20000);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.endsWith("Erro: Cancelado pelo usuário.\n")) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
    // Killed (a zombie until something reaps it counts as ended).
    const bool gone = test_env::wait_until(
        [&] {
            // The file starts with the pid, the name in parentheses and a one-letter state. When
            // the process is gone the file cannot be opened, the reads fail and the result is
            // true. Reading the name as one word works because "(sleep)" has no space in it.
            std::ifstream stat("/proc/" + std::to_string(ffmpeg) + "/stat");
            std::string pid, name, state;
            return !(stat >> pid >> name >> state) || state == "Z";
        },
        5000);
    EXPECT_TRUE(gone);
    // The page's link is on the command line of the program, so this finds any process started
    // with it that is still alive.
    EXPECT_TRUE(media_fixtures::processes_with(site->page("dash")).isEmpty());
}

} // namespace
