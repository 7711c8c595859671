/*
 * Runs audio conversions with a real FFmpeg on files made under the test home, and checks the
 * converter's helpers directly. A typical test generates a media file, runs one job through
 * convert_and_wait, then compares what the callbacks left in an Outcome with the file on disk.
 * Callbacks write under the Outcome's mutex; the tests read it without the lock once wait() or the
 * destructor has ended the job. Several tests then look into the fixture's work folder for copies
 * left behind. The tests that change PATH or the current folder restore it before their last
 * checks.
 */
#include "tools/converter.h"

#include "platform/media_paths.h"
#include "support/child_processes.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "tools/config.h"
#include "tools/error.h"
#include "tools/settings_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace fs = std::filesystem;
using media_fixtures::ScopedTmpDir;

namespace {

// Tests build std::filesystem paths while the converter takes and reports QString, so both sides
// of a comparison go through here. fromStdString reads the bytes as UTF-8, which keeps the
// accented names intact.
QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// What one conversion reported, filled from its worker thread.
struct Outcome {
    // Guards the fields below while a job is running.
    std::mutex mutex;
    QStringList progress;
    QString done;
    QString error;
    // Counts done and error calls together, so expecting 1 catches a job that ends twice as well
    // as one that ends without a word.
    int endings = 0;
};

// Runs one job to its end. The default gain of 1.0 adds no volume filter.
void convert_and_wait(Converter &converter, Outcome &out, const fs::path &input, const QString &fmt,
                      const QString &quality = "192 kbps", double gain = 1.0)
{
    converter.convert(
        q(input), fmt, quality, gain,
        [&](const QString &m) {
            std::lock_guard lock(out.mutex);
            out.progress << m;
        },
        [&](const QString &p) {
            std::lock_guard lock(out.mutex);
            out.done = p;
            ++out.endings;
        },
        [&](const QString &e) {
            std::lock_guard lock(out.mutex);
            out.error = e;
            ++out.endings;
        });
    // The callbacks refer to the caller's Outcome, so the job must be over before this returns;
    // from then on the caller may read it without the lock.
    converter.wait();
}

// Every message after the first must be a percentage, at most 99.
void expect_percentages(const QStringList &progress, const QString &suffix)
{
    // Group 1 is the number and group 2 all that follows it: "Convertendo... 37%  (volume +150%)"
    // gives 37 and "  (volume +150%)", both leading spaces included.
    static const QRegularExpression re(R"(^Convertendo\.\.\. (\d+)%(.*)$)");
    // The opening message is skipped because a gain changes its wording. With fewer than two
    // messages nothing is checked, so a test that needs a percentage has to assert that itself.
    for (qsizetype i = 1; i < progress.size(); ++i) {
        const auto m = re.match(progress[i]);
        // A failed ASSERT leaves this helper but not the calling test. It stands first because the
        // captured groups mean nothing without a match.
        ASSERT_TRUE(m.hasMatch()) << progress[i].toStdString();
        EXPECT_LE(m.captured(1).toInt(), 99);
        EXPECT_EQ(m.captured(2), suffix);
    }
}

class ConverterTest : public ::testing::Test {
protected:
    fs::path home = test_env::home();
    // The temporary folder lies inside the test home, and tests list its work_dir() to find copies
    // that were not removed.
    ScopedTmpDir tmp{test_env::home() / "tmp"};
};

// FFmpeg on Linux reads UTF-8 paths: "Vídeos/aula.mp4" is handed over as it
// is, never copied (a multi-GB video would not fit a memory-backed /tmp).
// Where the platform needs ASCII paths, such a path is copied under a random
// name, and an ASCII path never is.
TEST_F(ConverterTest, PathsGoToFfmpegAsTheyAreUnlessThePlatformNeedsAsciiCopies)
{
    // Three shapes of path: plain ASCII, an accented folder around an ASCII file name, and an
    // accented name with no extension.
    const fs::path plain = home / "media/aula.mp4";
    const fs::path accented = home / "Vídeos/aula.mp4";
    const fs::path no_ext = home / "Vídeos/gravação";
    for (const auto &p : {plain, accented, no_ext})
        test_env::write_file(p, "conteudo de " + p.filename().string());
    // An old time stamp shows the copy keeps it.
    const auto stamp = fs::last_write_time(accented) - std::chrono::hours(48);
    fs::last_write_time(accented, stamp);

    EXPECT_FALSE(platform::ffmpeg_needs_ascii_paths());
    for (const auto &p : {plain, accented, no_ext}) {
        // The pair is the path to hand to FFmpeg and the copy to remove later. An empty second
        // value means that no copy was made.
        const auto [same, none] = converter::_to_ascii_safe_path(q(p));
        EXPECT_EQ(same, q(p));
        EXPECT_TRUE(none.isEmpty());
    }
    // Not even the folder may exist at this point, which shows that the calls above prepared no
    // copy.
    EXPECT_FALSE(fs::exists(tmp.work_dir()));

    // Forcing needs_ascii runs the copying branch on a platform that would not choose it. An ASCII
    // path must still come back unchanged.
    const auto [same, none] = converter::_to_ascii_safe_path(q(plain), /*needs_ascii=*/true);
    EXPECT_EQ(same, q(plain));
    EXPECT_TRUE(none.isEmpty());
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty());

    struct Case {
        fs::path source;
        QString extension;
    };
    // The copy keeps the source's extension, and a source without one gets ".bin".
    for (const Case &c : {Case{accented, ".mp4"}, Case{no_ext, ".bin"}}) {
        const auto [safe, copy] = converter::_to_ascii_safe_path(q(c.source), /*needs_ascii=*/true);
        EXPECT_EQ(safe, copy);
        EXPECT_EQ(QFileInfo(copy).absolutePath(), q(tmp.work_dir()));
        // The literal ends in a single backslash, which escapes the dot of the extension: ".mp4"
        // gives ^[0-9a-f]{32}\.mp4$, so nothing of the accented name may remain in the copy's.
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}\\" + c.extension + "$").match(QFileInfo(copy).fileName()).hasMatch())
            << copy.toStdString();
        EXPECT_EQ(test_env::read_file(copy.toStdString()), test_env::read_file(c.source));
        if (c.source == accented) {
            EXPECT_EQ(fs::last_write_time(copy.toStdString()), stamp);
        }
        // Whoever asked for the copy has to remove it; the empty folder expected after the loop
        // depends on this call.
        converter::_remove_temp(copy);
    }
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty());

    // The source does not exist, so copying fails. The error must reach the caller and leave no
    // half-made file in the work folder.
    EXPECT_THROW(converter::_to_ascii_safe_path(q(home / "Vídeos/sumiu.mp4"), true), KortavoError);
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty());
}

// With no usable work folder at all (a file stands where it would be made),
// an accented source still converts into an accented folder: nothing of it
// goes through the temporary folder.
TEST_F(ConverterTest, AccentedPathsConvertWithoutTheWorkFolder)
{
    ASSERT_TRUE(media_fixtures::tone(home / "Vídeos/Área de trabalho/reunião.wav", 2));
    test_env::write_file(tmp.work_dir(), "não é uma pasta");
    Converter converter;
    Outcome out;
    convert_and_wait(converter, out, home / "Vídeos/Área de trabalho/reunião.wav", "MP3");
    EXPECT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    EXPECT_EQ(out.done, q(home / "Vídeos/Área de trabalho/reunião.mp3"));
    EXPECT_TRUE(media_fixtures::report(home / "Vídeos/Área de trabalho/reunião.mp3").contains("Audio: mp3"));
    // The probe is held to the same condition: the work folder is still blocked, and it gets an
    // accented path too.
    const auto seconds = converter::probe_duration(q(home / "Vídeos/Área de trabalho/reunião.wav"));
    ASSERT_TRUE(seconds.has_value());
    EXPECT_NEAR(*seconds, 2.0, 0.05);
}

TEST_F(ConverterTest, FfmpegIsFoundFromTheSettingThenThePath)
{
    // Nothing is set yet, so the search falls through to PATH. The expected location ties this
    // test to a machine with FFmpeg in /usr/bin.
    const QString on_path = converter::get_ffmpeg_exe();
    EXPECT_EQ(on_path, "/usr/bin/ffmpeg");

    // A setting naming an executable wins; one naming nothing is passed over.
    const fs::path own = home / "bin/ffmpeg";
    fs::create_directories(own.parent_path());
    // copy_file carries the permission bits over, so the copy is executable, as the setting needs.
    fs::copy_file("/usr/bin/ffmpeg", own);
    config::set_value(settings::FFMPEG_PATH, q(own));
    EXPECT_EQ(converter::get_ffmpeg_exe(), q(own));
    config::set_value(settings::FFMPEG_PATH, q(home / "nada/ffmpeg"));
    EXPECT_EQ(converter::get_ffmpeg_exe(), on_path);

    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (home / "vazio").c_str(), 1);
    // Both sources are now exhausted: the setting still names the missing nada/ffmpeg, and PATH
    // holds just a folder that this test does not create.
    EXPECT_TRUE(converter::get_ffmpeg_exe().isEmpty());
    try {
        converter::require_ffmpeg();
        ADD_FAILURE() << "require_ffmpeg did not fail";
    } catch (const KortavoError &e) {
        EXPECT_EQ(e.text(), "FFmpeg não encontrado — reinstale o Kortavo ou verifique o antivírus.");
    }
    test_env::write_file(home / "a.txt", "x");
    // Without FFmpeg the probe reports no duration instead of throwing as require_ffmpeg does.
    EXPECT_FALSE(converter::probe_duration(q(home / "a.txt")).has_value());

    Converter converter;
    Outcome out;
    // a.wav is not created either, yet the message expected is the one about FFmpeg: its absence
    // takes precedence over a missing input, and arrives through on_error.
    convert_and_wait(converter, out, home / "a.wav", "MP3");
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(out.error, "FFmpeg não encontrado — reinstale o Kortavo ou verifique o antivírus.");
    EXPECT_EQ(out.endings, 1);
}

TEST_F(ConverterTest, DurationIsReadFromFfmpegsReport)
{
    ASSERT_TRUE(media_fixtures::tone(home / "Músicas/tom.wav", 3.5));
    const auto seconds = converter::probe_duration(q(home / "Músicas/tom.wav"));
    ASSERT_TRUE(seconds.has_value());
    EXPECT_NEAR(*seconds, 3.5, 0.02);
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty()) << "the probe's copy was left behind";

    test_env::write_file(home / "texto.txt", "nada de mídia aqui");
    // A file that is no media and a file that does not exist give the same answer, no value, and
    // neither throws.
    EXPECT_FALSE(converter::probe_duration(q(home / "texto.txt")).has_value());
    EXPECT_FALSE(converter::probe_duration(q(home / "não existe.wav")).has_value());

    // The fraction is hundredths whatever its digit count.
    EXPECT_DOUBLE_EQ(*converter::_parse_duration("  Duration: 01:02:03.5, start"), 3723.05);
    // Two digits give the usual reading, 10 s and 25 hundredths. The single 5 above counts as 5
    // hundredths: 3600 + 120 + 3 + 0.05 = 3723.05, not 3723.5. The space after the colon is
    // optional.
    EXPECT_DOUBLE_EQ(*converter::_parse_duration("Duration:00:00:10.25"), 10.25);
    // FFmpeg prints N/A when it does not know the length. That has to stay "no value", not become
    // zero seconds.
    EXPECT_FALSE(converter::_parse_duration("Duration: N/A, start: 0.000000").has_value());
}

TEST_F(ConverterTest, ConversionsWriteBesideTheInputWithTheRightEncoding)
{
    struct Case {
        const char *input;
        QString fmt;
        QString quality;
        // The input's stem with the format's extension, in the same folder. When that would name
        // the input itself, "_convertido" is added. Letter case is ignored here: voz.MP3 to MP3
        // gives voz_convertido.mp3, although voz.mp3 would be another file on Linux.
        const char *output;
        QString expect_in_report; // the stream line of the result
        // False for WAV and FLAC, where the chosen quality is not passed on to FFmpeg.
        bool bitrate_passed;
    };
    const Case cases[] = {
        {"musica.wav", "MP3", "320 kbps", "musica.mp3", "320 kb/s", true},
        {"musica.wav", "WAV", "320 kbps", "musica_convertido.wav", "pcm_s16le", false},
        {"voz.MP3", "MP3", "128 kbps", "voz_convertido.mp3", "128 kb/s", true},
        {"aula.mp4", "OGG", "192 kbps", "aula.ogg", "vorbis", true},
        {"aula.mp4", "FLAC", "128 kbps", "aula.flac", "flac", false},
        {"aula.mp4", "M4A", "128 kbps", "aula.m4a", "aac", true},
    };
    ASSERT_TRUE(media_fixtures::tone(home / "in/musica.wav", 4));
    // Encoded at 64 kb/s, a rate that no case asks for, so the check after the loop can tell the
    // untouched input from a 128 kb/s result.
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=d=3", "-b:a", "64k"}, home / "in/voz.MP3"));
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "in/aula.mp4", 3));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " → " + c.fmt.toStdString());
        const fs::path input = home / "in" / c.input;
        // This builds the argument list without running anything, so the output name can be
        // arbitrary.
        const QStringList args = converter::_build_args(q(input), "out", c.fmt, c.quality, 1.0);
        EXPECT_EQ(args.contains("-b:a"), c.bitrate_passed);
        EXPECT_FALSE(args.contains("-af"));

        Converter converter;
        Outcome out;
        convert_and_wait(converter, out, input, c.fmt, c.quality);
        EXPECT_TRUE(out.error.isEmpty()) << out.error.toStdString();
        EXPECT_EQ(out.done, q(home / "in" / c.output));
        EXPECT_EQ(out.endings, 1);
        // Must hold before first() is called, which needs a non-empty list.
        ASSERT_FALSE(out.progress.isEmpty());
        EXPECT_EQ(out.progress.first(), "Convertendo... 0%");
        expect_percentages(out.progress, QString());
        const QString report = media_fixtures::report(home / "in" / c.output);
        EXPECT_TRUE(report.contains("Audio: ")) << report.toStdString();
        EXPECT_TRUE(report.contains(c.expect_in_report)) << report.toStdString();
        EXPECT_FALSE(report.contains("Video: ")) << "the picture must be dropped";
    }
    // The input survives a same-name conversion.
    EXPECT_TRUE(media_fixtures::report(home / "in/voz.MP3").contains("64 kb/s"));
}

TEST_F(ConverterTest, CommandLineKeepsItsOrder)
{
    // FFmpeg applies options to the file that follows them, so -vn, the codec, the bit rate and
    // the filter have to stand between the input and the output. -y makes it overwrite without
    // asking, as nobody is there to answer. "192 kbps" becomes 192k and the gain is written with
    // two decimals.
    EXPECT_EQ(converter::_build_args("in.wav", "out.mp3", "MP3", "192 kbps", 2.5),
              (QStringList{"-y", "-i", "in.wav", "-vn", "-c:a", "libmp3lame", "-b:a", "192k", "-af", "volume=2.50",
                           "out.mp3"}));
    // FLAC drops the bit rate and gain 1.0 drops the filter; the other arguments keep their
    // places.
    EXPECT_EQ(converter::_build_args("in.wav", "out.flac", "FLAC", "192 kbps", 1.0),
              (QStringList{"-y", "-i", "in.wav", "-vn", "-c:a", "flac", "out.flac"}));
    // Gain 0 means "not given", like 1.0.
    EXPECT_FALSE(converter::_build_args("a", "b", "MP3", "128 kbps", 0.0).contains("-af"));
}

TEST_F(ConverterTest, ProgressLinesUseWholeSecondsAndStopAt99)
{
    struct Case {
        const char *line;
        std::optional<double> duration;
        double gain;
        // No value means that the line gives no message: it carries no time, or the duration is
        // unknown or zero and there is nothing to divide by.
        std::optional<QString> message;
    };
    // 37.99 s of 100 s gives 37, not 38. 59 s of 60 s is 98.3 and gives 98. 120 s of 60 s would be
    // 200 and is held at 99.
    const Case cases[] = {
        {"size=  512kB time=00:00:37.99 bitrate= 128.0kbits/s speed=40x", 100.0, 2.5,
         QString("Convertendo... 37%  (volume +150%)")},
        {"size=  512kB time=01:00:00.00 bitrate= 128.0kbits/s", 7200.0, 1.0, QString("Convertendo... 50%")},
        {"size=  512kB time=00:00:59.00 bitrate= 128.0kbits/s", 60.0, 1.0, QString("Convertendo... 98%")},
        {"size=  512kB time=00:02:00.00 bitrate= 128.0kbits/s", 60.0, 1.0, QString("Convertendo... 99%")},
        {"Stream mapping:", 60.0, 1.0, std::nullopt},
        {"size=  512kB time=00:00:10.00", std::nullopt, 1.0, std::nullopt},
        {"size=  512kB time=00:00:10.00", 0.0, 1.0, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(converter::_progress_message(c.line, c.duration, c.gain), c.message);
    }
}

TEST_F(ConverterTest, GainIsAppliedAboveOnePercentAndNamedInTheMessages)
{
    ASSERT_TRUE(media_fixtures::tone(home / "baixo.wav", 6));
    const auto source_db = media_fixtures::mean_volume(home / "baixo.wav");
    ASSERT_TRUE(source_db.has_value());
    struct Case {
        double gain;
        QString first;
        QString suffix;
        // Expected change of the mean level, 20 * log10(gain): 12.04 dB for 4.0 and 7.96 dB for
        // 2.5. The messages show (gain - 1) * 100, so 4.0 reads +300%.
        double db_change;
    };
    // A gain of 1.005 is half a percent and counts as none. Applied, it would add about 0.04 dB,
    // well inside the 0.3 dB tolerance, so it is the plain messages that show it being ignored.
    for (const Case &c : {Case{1.005, "Convertendo... 0%", "", 0.0},
                          Case{4.0, "Convertendo com +300% de volume...", "  (volume +300%)", 12.04},
                          Case{2.5, "Convertendo com +150% de volume...", "  (volume +150%)", 7.96}}) {
        SCOPED_TRACE(c.gain);
        Converter converter;
        Outcome out;
        convert_and_wait(converter, out, home / "baixo.wav", "WAV", "192 kbps", c.gain);
        ASSERT_TRUE(out.error.isEmpty()) << out.error.toStdString();
        ASSERT_GE(out.progress.size(), 2) << "the end of the run reports a time";
        EXPECT_EQ(out.progress.first(), c.first);
        expect_percentages(out.progress, c.suffix);
        const auto db = media_fixtures::mean_volume(out.done.toStdString());
        ASSERT_TRUE(db.has_value());
        EXPECT_NEAR(*db - *source_db, c.db_change, 0.3);
    }
}

TEST_F(ConverterTest, UnknownDurationGivesOnlyTheFirstMessage)
{
    // Matroska streamed to a pipe carries no duration.
    QProcess make;
    // FFmpeg treats pipe:1 as a stream it cannot seek in, even though standard output is a file
    // here, so it cannot go back and fill in the duration.
    make.setStandardOutputFile(q(home / "ao_vivo.mkv"));
    make.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=d=5", "-c:a", "libvorbis", "-f", "matroska", "pipe:1"});
    ASSERT_TRUE(make.waitForFinished(60000));
    // waitForFinished returns true whatever the exit code, so this report is what confirms that
    // the file is readable and has no duration.
    ASSERT_TRUE(media_fixtures::report(home / "ao_vivo.mkv").contains("Duration: N/A"));

    Converter converter;
    Outcome out;
    convert_and_wait(converter, out, home / "ao_vivo.mkv", "MP3", "128 kbps", 2.0);
    EXPECT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    // The whole list is compared: without a duration there is nothing to take a percentage of, so
    // no message may follow the opening one.
    EXPECT_EQ(out.progress, QStringList{"Convertendo com +100% de volume..."});
    EXPECT_EQ(out.done, q(home / "ao_vivo.mp3"));
    EXPECT_TRUE(QFileInfo(out.done).size() > 0);
}

TEST_F(ConverterTest, PercentStaysBelowOneHundredWhenTheFileOutlastsItsProbe)
{
    // Two CBR MP3s joined without a header: FFmpeg estimates the duration
    // from the first one's bit rate (about 4 s) but the file plays for 22 s.
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=d=2", "-b:a", "320k", "-write_xing", "0"}, home / "a.mp3"));
    // 20 s at 32 kb/s take about 80,000 bytes, as many as 2 s at 320 kb/s. Read at the first
    // part's rate, the joined 160,000 bytes look like 4 s. -write_xing 0 leaves out the header
    // that would state the real length.
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "sine=d=20", "-b:a", "32k", "-write_xing", "0"}, home / "b.mp3"));
    test_env::write_file(home / "junto.mp3", test_env::read_file(home / "a.mp3") + test_env::read_file(home / "b.mp3"));
    const auto probed = converter::probe_duration(q(home / "junto.mp3"));
    ASSERT_TRUE(probed.has_value());
    // The test depends on an estimate that is too short; with a correct one the percentage would
    // not have to be held back.
    ASSERT_LT(*probed, 10.0);

    Converter converter;
    Outcome out;
    convert_and_wait(converter, out, home / "junto.mp3", "WAV");
    EXPECT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    expect_percentages(out.progress, QString());
    // Ten seconds into the file the raw figure is already about 250%, so 99 must appear, while the
    // check above rules out anything higher.
    EXPECT_TRUE(out.progress.contains("Convertendo... 99%")) << out.progress.join(" | ").toStdString();
}

TEST_F(ConverterTest, VideoWithoutSoundFailsAndLeavesNoCopy)
{
    // -vn drops the picture, so a video without sound leaves FFmpeg no stream to write and it
    // fails.
    ASSERT_TRUE(media_fixtures::silent_video(home / "Vídeos sem som/tela.mp4", 2));
    Converter converter;
    Outcome out;
    convert_and_wait(converter, out, home / "Vídeos sem som/tela.mp4", "MP3");
    EXPECT_EQ(out.error, "ffmpeg falhou ao processar o áudio. Confira se o arquivo tem faixa de áudio.");
    EXPECT_TRUE(out.done.isEmpty());
    EXPECT_EQ(out.endings, 1);
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty()) << media_fixtures::entries(tmp.work_dir()).join(", ").toStdString();
    // A failed job must not leave an empty or partial file under the name of a result.
    EXPECT_FALSE(fs::exists(home / "Vídeos sem som/tela.mp3"));
}

TEST_F(ConverterTest, AccentedDestinationReplacesAnOlderFileWithTheWorkFolderOnAnotherFilesystem)
{
    // The work folder on tmpfs, the destination on the disk: a rename through
    // it would fail where outputs are staged there.
    const fs::path shm = fs::path("/dev/shm") / ("kortavo-conv-" + std::to_string(::getpid()));
    ScopedTmpDir on_tmpfs(shm);
    struct stat a {}, b {};
    ASSERT_EQ(::stat(shm.c_str(), &a), 0);
    ASSERT_EQ(::stat(home.c_str(), &b), 0);
    // Equal device numbers mean a single filesystem, where a rename through the work folder would
    // succeed and the test would show nothing.
    if (a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is not its own filesystem here";

    ASSERT_TRUE(media_fixtures::tone(home / "Gravações/reunião.wav", 3));
    test_env::write_file(home / "Gravações/reunião.mp3", "arquivo antigo");
    Converter converter;
    Outcome out;
    convert_and_wait(converter, out, home / "Gravações/reunião.wav", "MP3");
    EXPECT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    EXPECT_EQ(out.done, q(home / "Gravações/reunião.mp3"));
    EXPECT_TRUE(media_fixtures::report(home / "Gravações/reunião.mp3").contains("Audio: mp3"));
    EXPECT_TRUE(media_fixtures::entries(on_tmpfs.work_dir()).isEmpty());
    // Comparing the whole listing also catches a staging file left beside the result, and an older
    // file kept under another name.
    EXPECT_EQ(media_fixtures::entries(home / "Gravações"), (QStringList{"reunião.mp3", "reunião.wav"}));
    fs::remove_all(shm);
}

TEST_F(ConverterTest, MoveReplacesTheTargetOnOneFilesystemAndAcrossTwo)
{
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path shm = fs::path("/dev/shm") / ("kortavo-move-" + std::to_string(::getpid()));
    // home/src shares the target's filesystem, so a rename is enough there. /dev/shm is normally
    // another one, where rename fails and the content has to be copied before the source is
    // deleted.
    for (const fs::path &from_dir : {home / "src", shm}) {
        SCOPED_TRACE(from_dir);
        test_env::write_file(from_dir / "novo.bin", "conteúdo novo");
        test_env::write_file(home / "dest/alvo.bin", "velho");
        converter::_move_replace(q(from_dir / "novo.bin"), q(home / "dest/alvo.bin"));
        EXPECT_EQ(test_env::read_file(home / "dest/alvo.bin"), "conteúdo novo");
        EXPECT_FALSE(fs::exists(from_dir / "novo.bin"));
        EXPECT_EQ(media_fixtures::entries(home / "dest"), QStringList{"alvo.bin"});
    }
    test_env::write_file(shm / "x.bin", "x");
    // The target's folder does not exist, so the move has to throw. The source may go only once
    // the target is in place, or its content would be lost here.
    EXPECT_THROW(converter::_move_replace(q(shm / "x.bin"), q(home / "não existe/alvo.bin")), KortavoError);
    EXPECT_TRUE(fs::exists(shm / "x.bin")) << "a failed move keeps the source";
    // This folder lies outside the test home, so the test removes it itself.
    fs::remove_all(shm);
}

TEST_F(ConverterTest, ARelativeNameThatLooksLikeAProtocolIsStillAFile)
{
    // FFmpeg reads "http:" at the start of a name as a protocol. The case needs a relative name,
    // since an absolute path starts with a slash.
    ASSERT_TRUE(media_fixtures::tone(home / "http:tom.wav", 1));
    const QString old_cwd = QDir::currentPath();
    QDir::setCurrent(q(home));
    Converter converter;
    Outcome out;
    convert_and_wait(converter, out, "http:tom.wav", "MP3");
    QDir::setCurrent(old_cwd);
    EXPECT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    // A relative input is reported back as an absolute path in the folder that was current during
    // the job.
    EXPECT_EQ(out.done, q(home / "http:tom.mp3"));
    EXPECT_TRUE(fs::exists(home / "http:tom.mp3"));
}

TEST_F(ConverterTest, UnknownFormatFailsThroughOnError)
{
    ASSERT_TRUE(media_fixtures::tone(home / "a.wav", 1));
    Converter converter;
    Outcome out;
    // The input is valid, so the format alone can fail. The failure has to arrive through the
    // callback and name the format; an exception out of convert() would end the test.
    convert_and_wait(converter, out, home / "a.wav", "AIFF");
    EXPECT_TRUE(out.error.contains("AIFF"));
    EXPECT_EQ(out.endings, 1);
}

TEST_F(ConverterTest, DestroyingTheConverterKillsItsFfmpeg)
{
    // A named pipe nobody writes to: FFmpeg waits on it forever.
    const fs::path fifo = home / "espera.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Declared outside the inner scope because on_error is called while the converter is being
    // destroyed and still writes here.
    Outcome out;
    {
        Converter converter;
        converter.convert(q(fifo), "MP3", "192 kbps", 1.0, {}, {}, [&](const QString &e) {
            std::lock_guard lock(out.mutex);
            out.error = e;
            ++out.endings;
        });
        // Waits until a process has the pipe on its command line. Leaving the scope earlier could
        // end the job before FFmpeg starts, and then no process would be there to kill.
        ASSERT_TRUE(test_env::wait_until([&] { return !media_fixtures::processes_with(q(fifo)).isEmpty(); }, 10000));
        // Leaving the scope stops the job and waits for it.
    }
    EXPECT_EQ(out.endings, 1);
    EXPECT_EQ(out.error, "Conversão cancelada.");
    EXPECT_TRUE(media_fixtures::processes_with(q(fifo)).isEmpty());
}

// Stopping a conversion of a long file in the middle, by destroying the
// converter (what closing the window does) or by cancel(): it ends at once
// with FFmpeg gone, no partial output and exactly one on_error.
TEST_F(ConverterTest, StoppingALongConversionEndsItAtOnceAndLeavesNothing)
{
    struct Case {
        bool destroy;
        const char *folder; // an accented one goes through the work folder both ways
    };
    for (const Case &c : {Case{true, "gravacoes"}, Case{false, "Gravações"}}) {
        SCOPED_TRACE(std::string(c.destroy ? "destroyed in " : "cancelled in ") + c.folder);
        // An hour of silence as 8 kHz 8-bit PCM: 29 MB written in a moment,
        // but tens of seconds of MP3 encoding.
        const fs::path input = home / c.folder / "longa.wav";
        const fs::path output = home / c.folder / "longa.mp3";
        // 3600 s * 8000 samples * 1 byte = 28.8 MB.
        ASSERT_TRUE(media_fixtures::ffmpeg(
            {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "3600", "-c:a", "pcm_u8"}, input));
        // Declared before the converter so that it is destroyed after it, even when an ASSERT
        // leaves the loop early with the job still running.
        Outcome out;
        // Held by pointer so that the destruction can happen at a chosen moment and be timed.
        auto converter = std::make_unique<Converter>();
        converter->convert(
            q(input), "MP3", "192 kbps", 1.0,
            [&](const QString &m) {
                std::lock_guard lock(out.mutex);
                out.progress << m;
            },
            [&](const QString &p) {
                std::lock_guard lock(out.mutex);
                out.done = p;
                ++out.endings;
            },
            [&](const QString &e) {
                std::lock_guard lock(out.mutex);
                out.error = e;
                ++out.endings;
            });
        // Under way: FFmpeg has reported a percentage and is writing the file.
        ASSERT_TRUE(test_env::wait_until(
            [&] {
                // The worker may be appending to the list while this condition is polled from the
                // test's thread.
                std::lock_guard lock(out.mutex);
                return out.progress.size() >= 2;
            },
            60000));

        const auto started = std::chrono::steady_clock::now();
        if (c.destroy) {
            converter.reset();
        } else {
            // cancel() is followed by wait() because the checks below need the job to be over, as
            // it is once the destructor returns.
            converter->cancel();
            converter->wait();
        }
        const auto took = std::chrono::steady_clock::now() - started;
        // Letting the encoding run to its end would take tens of seconds, so three seconds
        // separate a real stop from waiting for FFmpeg to finish.
        EXPECT_LT(took, std::chrono::seconds(3))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

        EXPECT_EQ(out.endings, 1);
        EXPECT_EQ(out.error, "Conversão cancelada.");
        EXPECT_TRUE(out.done.isEmpty());
        // 99 is the highest figure a job reports, so finding it would mean that the encoding was
        // about done before the stop.
        EXPECT_FALSE(out.progress.contains("Convertendo... 99%")) << "the conversion was not stopped halfway";
        EXPECT_TRUE(test_env::child_command_lines().isEmpty())
            << test_env::child_command_lines().join(", ").toStdString();
        EXPECT_TRUE(media_fixtures::processes_with(q(output)).isEmpty());
        EXPECT_FALSE(fs::exists(output)) << "a partial output was left behind";
        EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty());
        // The input alone may remain, which also rules out a partial file under a temporary name.
        EXPECT_EQ(media_fixtures::entries(home / c.folder), QStringList{"longa.wav"});
    }
}

} // namespace
