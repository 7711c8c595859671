#include "ui/timeline_widget.h"

#include "support/child_processes.h"
#include "support/media_fixtures.h"
#include "support/test_env.h"
#include "ui/theme.h"
#include "ui/widgets/image_preview.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;
using media_fixtures::ScopedTmpDir;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

void mouse(QWidget *strip, QEvent::Type type, double x, Qt::MouseButtons held)
{
    const QPointF pos(x, 30);
    QMouseEvent event(type, pos, strip->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      held, Qt::NoModifier);
    QApplication::sendEvent(strip, &event);
}
void press(QWidget *strip, double x)
{
    mouse(strip, QEvent::MouseButtonPress, x, Qt::LeftButton);
}
void drag_to(QWidget *strip, double x)
{
    mouse(strip, QEvent::MouseMove, x, Qt::LeftButton);
}
void release(QWidget *strip, double x)
{
    mouse(strip, QEvent::MouseButtonRelease, x, Qt::NoButton);
}

// The clock video's luma 16 + 2t read back as seconds (see media_fixtures).
double seconds_shown(const QImage &image)
{
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            sum += qGray(image.pixel(x, y));
    return sum / (image.width() * image.height()) * 219.0 / 255.0 / 2.0;
}

// FFmpeg runs writing BMP frames: single grabs (to a pipe) and thumbnail
// batches (to files).
int frame_grabs_running()
{
    int n = 0;
    for (const QString &line : test_env::child_command_lines())
        n += line.contains("bmp") ? 1 : 0;
    return n;
}

class TimelineWidgetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new QString(QDir::tempPath() + "/kortavo-timeline-" + QString::number(::getpid()));
        ASSERT_TRUE(media_fixtures::clock_video(clock().toStdString(), 95.4, 320, 240, 10));
    }
    static void TearDownTestSuite()
    {
        fs::remove_all(dir->toStdString());
        delete dir;
    }
    static QString clock() { return *dir + "/relógio.mp4"; }

    void SetUp() override { theme::apply("dark"); }

    // A shown timeline 720 wide, loaded with the clock video; every
    // selection change recorded.
    std::unique_ptr<TimelineWidget> loaded()
    {
        auto w = std::make_unique<TimelineWidget>(nullptr, 720,
                                                  [this](double a, double b) { changes.emplace_back(a, b); });
        w->resize(720, 440);
        w->show();
        w->load_video(clock());
        EXPECT_TRUE(test_env::wait_until([&] { return !w->loading() && w->preview()->has_image(); }, 60000));
        return w;
    }

    fs::path home = test_env::home();
    ScopedTmpDir tmp{test_env::home() / "tmp"};
    std::vector<std::pair<double, double>> changes;
    static QString *dir;
};
QString *TimelineWidgetTest::dir = nullptr;

TEST_F(TimelineWidgetTest, WithoutAVideoPressesDoNothing)
{
    TimelineWidget w(nullptr, 720, [this](double a, double b) { changes.emplace_back(a, b); });
    w.resize(720, 440);
    w.show();
    press(w.strip(), 300);
    drag_to(w.strip(), 400);
    release(w.strip(), 400);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(w.get_in_time(), 0);
    EXPECT_EQ(w.get_out_time(), 0);
    EXPECT_EQ(w.time_label()->text(), "00:00:00 / 00:00:00");
    EXPECT_EQ(w.in_label()->text(), "Início: 00:00:00");
    EXPECT_EQ(w.selection_label()->text(), "");
    EXPECT_EQ(w.out_label()->text(), "Fim: 00:00:00");
    EXPECT_EQ(w.preview()->placeholder(), "Escolha um vídeo para ver o preview");
    EXPECT_FALSE(w.preview()->has_image());
    EXPECT_EQ(w.grabs_started(), 0);
    test_env::render_png(&w, "timeline_empty_dark");
}

TEST_F(TimelineWidgetTest, LoadingFillsTheLabelsTheStripAndThePreview)
{
    auto w = loaded();
    EXPECT_NEAR(w->duration(), 95.4, 0.01);
    EXPECT_EQ(w->time_label()->text(), "00:00:00 / 00:01:35");
    EXPECT_EQ(w->in_label()->text(), "Início: 00:00:00");
    EXPECT_EQ(w->selection_label()->text(), "Seleção: 00:01:35");
    EXPECT_EQ(w->out_label()->text(), "Fim: 00:01:35");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, 0);
    EXPECT_NEAR(changes[0].second, 95.4, 0.01);
    EXPECT_TRUE(w->loading_label()->text().isEmpty());
    // 720 wide: 16 slots of 45 pixels, thumbnails extracted to fit 90 × 64.
    ASSERT_EQ(w->thumbnails().size(), 16u);
    EXPECT_EQ(w->thumbnails()[0].second.size(), QSize(85, 64));
    EXPECT_NEAR(seconds_shown(w->preview()->image()), 0.0, 1.0);
    EXPECT_EQ(w->preview()->image().size(), QSize(320, 240));

    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        const QImage shot = test_env::render_png(w.get(), "timeline_loaded_" + mode);
        const int strip_y = w->strip()->y() + 32;
        // Green start handle at the left edge, red end handle at the right.
        EXPECT_EQ(QColor(shot.pixel(2, strip_y)), QColor(TimelineWidget::HANDLE_IN));
        EXPECT_EQ(QColor(shot.pixel(717, strip_y)), QColor(TimelineWidget::HANDLE_OUT));
    }
}

TEST_F(TimelineWidgetTest, HandlesAreClampedAndTheStartHandleWinsWhenBothAreNear)
{
    auto w = loaded();
    QWidget *strip = w->strip();
    const double d = w->duration();
    // The x of a time, for a 720-pixel strip.
    auto x = [&](double t) { return t / d * 720.0; };

    // The end handle never goes past the duration.
    press(strip, 718);
    drag_to(strip, 2000);
    release(strip, 2000);
    EXPECT_NEAR(w->get_out_time(), d, 1e-9);
    EXPECT_NEAR(w->playhead(), d, 1e-9);

    // Start handle past the end: 0.1 s before the end.
    press(strip, 2);
    drag_to(strip, 500);
    drag_to(strip, 900);
    release(strip, 900);
    EXPECT_NEAR(w->get_in_time(), d - 0.1, 1e-9);
    EXPECT_NEAR(w->playhead(), d - 0.1, 1e-9);
    EXPECT_NEAR(w->get_out_time(), d, 1e-9);

    // Both handles are within 14 pixels now; a press 12 pixels right of the
    // start takes the start handle.
    press(strip, w->x_of(w->get_in_time()) + 12);
    drag_to(strip, x(20.5));
    release(strip, x(20.5));
    EXPECT_NEAR(w->get_in_time(), 20.5, 1e-6);
    EXPECT_NEAR(w->get_out_time(), d, 1e-9);

    // End handle before the start: 0.1 s after the start.
    press(strip, 718);
    drag_to(strip, 0);
    release(strip, 0);
    EXPECT_NEAR(w->get_out_time(), 20.6, 1e-6);

    // A click away from the handles moves only the playhead.
    changes.clear();
    press(strip, x(60));
    release(strip, x(60));
    EXPECT_NEAR(w->playhead(), 60.0, 1e-6);
    EXPECT_NEAR(w->get_in_time(), 20.5, 1e-6);
    EXPECT_NEAR(w->get_out_time(), 20.6, 1e-6);
    ASSERT_EQ(changes.size(), 1u) << "a playhead move is reported too";
    EXPECT_EQ(w->time_label()->text(), "00:01:00 / 00:01:35");
    EXPECT_EQ(w->in_label()->text(), "Início: 00:00:20");
    EXPECT_EQ(w->selection_label()->text(), "Seleção: 00:00:00");
    EXPECT_EQ(w->out_label()->text(), "Fim: 00:00:20");
    // That frame reaches the preview.
    ASSERT_TRUE(test_env::wait_until([&] { return std::abs(seconds_shown(w->preview()->image()) - 60.0) < 1.5; }));
}

// A drag across the whole strip asks for a frame at every movement; only one
// grab runs at a time, the newest request waiting for it, and the preview
// ends on the frame under the playhead.
TEST_F(TimelineWidgetTest, ADragKeepsAtMostOneGrabInFlight)
{
    auto w = loaded();
    QWidget *strip = w->strip();
    const int before = w->grabs_started();
    std::vector<double> shown;
    QObject::connect(w.get(), &TimelineWidget::preview_shown, [&](double t) { shown.push_back(t); });
    int most_children = 0;
    press(strip, 300);
    for (int x = 300; x <= 700; x += 5) {
        drag_to(strip, x);
        QApplication::processEvents();
        most_children = std::max(most_children, frame_grabs_running());
    }
    release(strip, 700);
    ASSERT_TRUE(test_env::wait_until([&] { return !shown.empty() && shown.back() == w->playhead(); }, 30000));
    EXPECT_EQ(w->max_grabs_at_once(), 1);
    EXPECT_LE(most_children, 1);
    EXPECT_LT(w->grabs_started() - before, 81) << "every movement ran its own grab";
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_NEAR(seconds_shown(w->preview()->image()), w->playhead(), 1.5);
    ASSERT_TRUE(test_env::wait_until([] { return frame_grabs_running() == 0; }));
}

TEST_F(TimelineWidgetTest, ResizingRedrawsTheSameThumbnailsAtTheNewWidth)
{
    auto w = loaded();
    std::vector<qint64> keys;
    for (const auto &t : w->thumbnails())
        keys.push_back(t.second.cacheKey());
    const int grabs = w->grabs_started();
    w->resize(960, 440);
    QApplication::processEvents();
    EXPECT_EQ(w->canvas_width(), 960);
    const QImage shot = test_env::render_png(w.get(), "timeline_resized_dark");
    EXPECT_EQ(QColor(shot.pixel(957, w->strip()->y() + 32)), QColor(TimelineWidget::HANDLE_OUT));
    std::vector<qint64> after;
    for (const auto &t : w->thumbnails())
        after.push_back(t.second.cacheKey());
    EXPECT_EQ(after, keys);
    EXPECT_EQ(w->grabs_started(), grabs);
}

// A slow first load (a 1080p video with a single key frame, so every
// thumbnail decodes from its start) never replaces the video chosen after it,
// and its FFmpeg runs stop.
TEST_F(TimelineWidgetTest, ANewerVideoAlwaysWinsOverASlowerOlderLoad)
{
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=40", "-c:v",
                                        "libx264", "-preset", "ultrafast", "-g", "1000", "-pix_fmt", "yuv420p"},
                                       home / "lento.mp4"));
    TimelineWidget w(nullptr, 720);
    w.resize(720, 440);
    w.show();
    w.load_video(q(home / "lento.mp4"));
    ASSERT_TRUE(test_env::wait_until([] { return frame_grabs_running() > 0; }, 30000));
    w.load_video(clock());
    ASSERT_TRUE(test_env::wait_until([&] { return !w.loading(); }, 60000));
    EXPECT_NEAR(w.duration(), 95.4, 0.01);
    ASSERT_TRUE(test_env::wait_until([&] { return test_env::child_command_lines().isEmpty(); }, 10000))
        << test_env::child_command_lines().join(", ").toStdString();
    QApplication::processEvents();
    EXPECT_EQ(w.video_path(), clock());
    EXPECT_NEAR(w.duration(), 95.4, 0.01);
    EXPECT_EQ(w.thumbnails()[0].second.size(), QSize(85, 64));

    // An unreadable file: the error in red under the strip.
    test_env::write_file(home / "texto.mp4", "não é vídeo");
    w.load_video(q(home / "texto.mp4"));
    ASSERT_TRUE(test_env::wait_until([&] { return w.loading_label()->text().startsWith("Erro"); }));
    EXPECT_EQ(w.loading_label()->text(), "Erro: Não foi possível ler o vídeo (formato não suportado?).");
    EXPECT_EQ(w.loading_label()->colour(), "red");
    EXPECT_EQ(w.time_label()->text(), "00:00:00 / 00:00:00") << "the previous video's times stay on screen";
    EXPECT_FALSE(w.preview()->has_image());
    test_env::render_png(&w, "timeline_error_dark");
}

// A raw H.264 stream reports a size but no duration: it opens, but the strip
// stays empty and clicks do nothing.
TEST_F(TimelineWidgetTest, AVideoWithoutDurationShowsTheEmptyStrip)
{
    ASSERT_TRUE(media_fixtures::ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "libx264", "-f", "h264"},
        home / "cru.h264"));
    TimelineWidget w(nullptr, 720, [this](double a, double b) { changes.emplace_back(a, b); });
    w.resize(720, 440);
    w.show();
    w.load_video(q(home / "cru.h264"));
    ASSERT_TRUE(test_env::wait_until([&] { return !w.loading(); }, 30000));
    changes.clear();
    press(w.strip(), 300);
    release(w.strip(), 300);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(w.get_out_time(), 0);
}

} // namespace
