/*
 * Exercises the frame grabber against a generated 100 second video whose brightness rises with
 * time, so a picture itself tells the moment it was taken from. The video is built once for the
 * suite; tests open their own extractor on it, ask for single frames or thumbnails and turn the
 * gray back into seconds. They also watch the temp folder and the list of child processes, so
 * leftover copies and FFmpeg runs show up. The size parser is tested apart, on report text alone.
 */
#include "tools/frame_extractor.h"

#include "support/child_processes.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "tools/error.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>

namespace fs = std::filesystem;
using media_fixtures::ScopedTmpDir;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// The mean gray of a frame of the clock video, turned back into seconds:
// luma 16 + 2t maps to RGB (2t) × 255 / 219.
double seconds_shown(const QImage &image)
{
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            sum += qGray(image.pixel(x, y));
    const double gray = sum / (image.width() * image.height());
    // Undoes the mapping. At t = 50 luma is 116, which shows as gray 100 × 255 / 219 ≈ 116.4, and
    // this line gives 50 again. One gray level is worth about 0.43 s, so comparisons need a
    // tolerance.
    return gray * 219.0 / 255.0 / 2.0;
}

class FrameExtractorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id in the name keeps runs at the same time out of each other's folder.
        clock_dir = new QString(QDir::tempPath() + "/kortavo-frames-" + QString::number(::getpid()));
        ASSERT_TRUE(media_fixtures::clock_video((clock_dir->toStdString() + "/Relógio/relógio.mp4"), 100));
    }
    static void TearDownTestSuite()
    {
        fs::remove_all(clock_dir->toStdString());
        delete clock_dir;
    }
    static fs::path clock_video() { return clock_dir->toStdString() + "/Relógio/relógio.mp4"; }

    fs::path home = test_env::home();
    // Tests list its work_dir to see whether an open left a copy behind.
    ScopedTmpDir tmp{test_env::home() / "tmp"};
    static QString *clock_dir;
};
QString *FrameExtractorTest::clock_dir = nullptr;

// FFmpeg here reads the accented path itself: no copy is made, and closing
// (twice) leaves an extractor that gives no frames.
TEST_F(FrameExtractorTest, OpensTheAccentedPathInPlaceAndCloses)
{
    FrameExtractor video(q(clock_video()));
    EXPECT_EQ(video.path, q(clock_video()));
    EXPECT_NEAR(video.duration, 100.0, 0.05);
    EXPECT_EQ(video.width, 64);
    EXPECT_EQ(video.height, 48);
    EXPECT_TRUE(video.temp_copy().isEmpty());
    EXPECT_EQ(video.input_path(), QFileInfo(q(clock_video())).absoluteFilePath());
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty());
    EXPECT_FALSE(video.get_frame(1).isNull());
    video.close();
    video.close();
    EXPECT_TRUE(fs::exists(clock_video()));
    EXPECT_TRUE(video.get_frame(1).isNull()) << "a closed video gives no frames";
}

TEST_F(FrameExtractorTest, ThumbnailsSitAtTheCentresOfEqualSlices)
{
    FrameExtractor video(q(clock_video()));
    const auto thumbs = video.get_thumbnails(8, QSize(32, 32));
    ASSERT_EQ(thumbs.size(), 8u);
    for (size_t i = 0; i < thumbs.size(); ++i) {
        // 100 s in 8 slices of 12.5 s: the first centre is 6.25 and the last, i = 7, is 93.75.
        const double expected = 6.25 + 12.5 * static_cast<double>(i);
        SCOPED_TRACE(expected);
        EXPECT_NEAR(thumbs[i].first, expected, 0.1);
        // Scaled down into the box with the 4:3 shape kept.
        EXPECT_EQ(thumbs[i].second.size(), QSize(32, 24));
        EXPECT_NEAR(seconds_shown(thumbs[i].second), expected, 2.0);
        // Taken several to one FFmpeg run, yet the very picture a single grab gives.
        EXPECT_EQ(thumbs[i].second, video.get_frame(thumbs[i].first, QSize(32, 32)));
    }
    EXPECT_TRUE(video.get_thumbnails(0).empty());
}

// Cancelling the job that asks for thumbnails stops its grabs, those of the
// helpers too: it returns early with what it had and leaves no FFmpeg, while
// the extractor stays usable.
TEST_F(FrameExtractorTest, CancellingTheJobStopsTheThumbnailGrabs)
{
    FrameExtractor video(q(clock_video()));
    // Declared before the runner, so both outlive the job that writes them through references.
    std::vector<std::pair<double, QImage>> thumbs;
    std::atomic<bool> returned{false};
    JobRunner runner;
    runner.start([&](const CancelToken &) {
        thumbs = video.get_thumbnails(200, QSize(32, 32));
        returned = true;
    });
    // Cancelling too soon would prove nothing, so wait until an FFmpeg process on this video is
    // seen running.
    ASSERT_TRUE(test_env::wait_until([&] { return !media_fixtures::processes_with(video.input_path()).isEmpty(); }));
    const auto started = std::chrono::steady_clock::now();
    runner.cancel();
    runner.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(returned);
    EXPECT_LT(thumbs.size(), 200u);
    EXPECT_TRUE(test_env::child_command_lines().isEmpty())
        << test_env::child_command_lines().join(", ").toStdString();
    EXPECT_NEAR(seconds_shown(video.get_frame(50.0)), 50.0, 2.0);
}

TEST_F(FrameExtractorTest, TimesOutsideTheVideoAreClampedToItsEnds)
{
    FrameExtractor video(q(clock_video()));
    const QImage first = video.get_frame(0);
    // Reference for the clamp check below: time 5000 must give the same picture as a grab 0.05 s
    // before the end.
    const QImage last = video.get_frame(video.duration - 0.05);
    ASSERT_FALSE(first.isNull());
    ASSERT_FALSE(last.isNull());
    EXPECT_EQ(first.size(), QSize(64, 48)) << "no box: full size";
    EXPECT_NEAR(seconds_shown(first), 0.0, 1.0);
    EXPECT_NEAR(seconds_shown(last), 99.75, 2.0);
    EXPECT_EQ(video.get_frame(-7.5), first);
    EXPECT_EQ(video.get_frame(5000), last);
    // A box larger than the picture never enlarges it.
    EXPECT_EQ(video.get_frame(10, QSize(640, 480)).size(), QSize(64, 48));
}

TEST_F(FrameExtractorTest, AudioOpensWithoutSizeAndTextDoesNotOpen)
{
    ASSERT_TRUE(media_fixtures::tone(home / "som.wav", 2));
    FrameExtractor audio(q(home / "som.wav"));
    EXPECT_NEAR(audio.duration, 2.0, 0.05);
    EXPECT_EQ(audio.width, 0);
    EXPECT_EQ(audio.height, 0);
    EXPECT_TRUE(audio.get_frame(1).isNull());
    EXPECT_TRUE(audio.temp_copy().isEmpty());

    // A plain and an accented path must fail alike. The constructor throws, so the destructor does
    // not run to tidy up, and the check after the loop looks for leftovers.
    for (const fs::path &bad : {home / "texto.mp4", home / "Pasta ç/texto.mp4"}) {
        test_env::write_file(bad, "isto não é um vídeo");
        try {
            FrameExtractor video(q(bad));
            ADD_FAILURE() << "opened " << bad;
        } catch (const KortavoError &e) {
            EXPECT_EQ(e.text(), "Não foi possível ler o vídeo (formato não suportado?).");
        }
    }
    EXPECT_TRUE(media_fixtures::entries(tmp.work_dir()).isEmpty()) << "the failed open kept its copy";
}

TEST_F(FrameExtractorTest, SizeIsTakenFromTheVideoLineOnly)
{
    struct Case {
        const char *report;
        QSize size;
    };
    // Traps for a loose search for two numbers joined by x: the codec tag 0x31637661, the 1x1 in
    // an audio line and a size on the line after the video line must not be taken. In the second
    // case the audio line comes first and is skipped.
    const Case cases[] = {
        {"Stream #0:0: Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 1920x1080 [SAR 1:1 DAR 16:9]",
         QSize(1920, 1080)},
        {"Stream #0:1: Audio: aac, 44100 Hz, stereo\nStream #0:0: Video: mjpeg, yuvj420p, 640x360, 25 fps", QSize(640, 360)},
        {"Stream #0:0: Audio: pcm_s16le, 22050 Hz, 1x1 mono", QSize()},
        {"Stream #0:0: Video: rawvideo\n  1280x720", QSize()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report);
        const auto size = frame_extractor::_parse_size(c.report);
        // A default QSize is -1 × -1, so it stands for "no size" without clashing with a real one.
        EXPECT_EQ(size.value_or(QSize()), c.size);
    }
}

} // namespace
