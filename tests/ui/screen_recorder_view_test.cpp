/*
 * Exercises a ScreenRecorderView and the pieces around it: the region picker, the red frame, the
 * disk estimate and whole recordings made by FFmpeg. A region picked by dragging or set directly
 * changes the estimate, places the frame and bounds the capture, and a finished capture goes on to
 * the history and the transcriber. The helpers play the user's hand on the picker, a separate
 * top-level window, and turn the disk line back into a number. Much of this happens after a click
 * returns, so the tests wait on what the widgets show. The tests that capture need a private
 * display.
 */
#include "ui/screen_recorder_view.h"

#include "tools/config.h"
#include "tools/history.h"
#include "tools/settings_keys.h"
#include "ui/region_border.h"
#include "ui/region_picker.h"
#include "ui/theme.h"
#include "ui/transcribe_provider_widget.h"
#include "ui/widgets/status_line.h"

#include "support/media_fixtures.h"
#include "support/screen_capture.h"
#include "support/sound_server.h"
#include "support/test_env.h"
#include "support/whisper_standin.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

using Region = screen_recorder::Region;

// Finds the picker among the application's top-level windows, as the view does not hand it out
// here. It may appear a little after the request, so this polls for up to five seconds and returns
// null if none shows up; callers assert on that before using it. The pointer is borrowed, not
// owned.
RegionPicker *open_picker()
{
    RegionPicker *found = nullptr;
    test_env::wait_until(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *p = qobject_cast<RegionPicker *>(w); p && p->isVisible())
                    found = p;
            return found != nullptr;
        },
        5000);
    return found;
}

// Drags over the picker from `a` to `b` (desktop pixels).
void drag(RegionPicker *picker, QPoint a, QPoint b)
{
    // Mouse events take positions inside the widget, while the cases are written in desktop
    // pixels. If the desktop started at x = -1920, the desktop point 100 would be 2020 inside the
    // picker.
    const QPoint origin = picker->geometry().topLeft();
    QTest::mousePress(picker, Qt::LeftButton, {}, a - origin);
    // A stop halfway and one at the end, so the picker sees a drag in progress and not just a
    // press and a release.
    QTest::mouseMove(picker, (a + b) / 2 - origin);
    QTest::mouseMove(picker, b - origin);
    QTest::mouseRelease(picker, Qt::LeftButton, {}, b - origin);
}

// The minutes of a disk line ("cabe ~1h05min" is 65).
double minutes_in(const QString &line)
{
    // The hours are optional: "~59min" leaves the first capture empty, which converts to 0 and
    // gives 59. A line without an estimate gives -1, which is not near any expected value, so a
    // waiting test keeps waiting.
    const auto m = QRegularExpression(R"(cabe ~(?:(\d+)h)?(\d+)min)").match(line);
    return m.hasMatch() ? m.captured(1).toDouble() * 60 + m.captured(2).toDouble() : -1;
}

TEST(ScreenRecorderView, DiskLine)
{
    struct Case {
        std::int64_t free_bytes, total;
        double minutes;
        const char *text;
    };
    // Sizes count in steps of 1024: 12884901888 is 12 × 1024³ and shows as 12.0 GB. Minutes are
    // cut, not rounded, so 65.9 gives 1h05min and 59.99 stays 59min instead of becoming an hour.
    for (const Case c : {
             Case{12884901888LL, 107374182400LL, 65.9, "💾 Livre: 12.0 GB de 100.0 GB  •  cabe ~1h05min de gravação"},
             Case{1073741824LL, 1099511627776LL, 59.99, "💾 Livre: 1.0 GB de 1.0 TB  •  cabe ~59min de gravação"},
             Case{512, 2048, 0.0, "💾 Livre: 512.0 B de 2.0 KB  •  cabe ~0min de gravação"},
         })
        EXPECT_EQ(ScreenRecorderView::disk_text(c.free_bytes, c.total, c.minutes), c.text);
}

TEST(ScreenRecorderView, RendersInBothThemes)
{
    QImage shots[2];
    int i = 0;
    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        ScreenRecorderView view;
        view.resize(1180, 720);
        view.show();
        // Shows the provider frame, which is then checked and included in the picture.
        view.auto_transcribe_box()->setChecked(true);
        // The disk line is filled in after the view is shown; a picture taken earlier would lack
        // it.
        ASSERT_TRUE(test_env::wait_until([&] { return !view.disk_label()->text().isEmpty(); }));
        EXPECT_TRUE(view.provider_frame()->isVisible());
        EXPECT_EQ(view.clock()->text(), "00:00:00");
        EXPECT_EQ(view.state_line()->text(), "⏹  Pronto pra gravar");
        EXPECT_FALSE(view.stop_button()->isEnabled());
        EXPECT_FALSE(view.folder_button()->isVisible());
        EXPECT_FALSE(view.transcript_frame()->isVisible());
        EXPECT_EQ(view.mic_combo()->itemText(0), "Sem áudio");
        EXPECT_EQ(view.fps_combo()->currentText(), "30");
        EXPECT_TRUE(view.system_audio_box()->isChecked());
        EXPECT_TRUE(view.cursor_box()->isChecked());
        EXPECT_EQ(view.output_folder(), QString::fromStdString((test_env::home() / "Videos" / "Kortavo").string()));
        // The disk line follows the real free space: orange below 2 GiB.
        const auto [free_bytes, total] = screen_recorder::disk_space(view.output_folder());
        EXPECT_EQ(view.disk_label()->property("tone").toString() == "orange", free_bytes < 2147483648LL);
        shots[i++] = test_env::render_png(&view, QString("screen_recorder_view_") + mode);
    }
    // The loop order matters here: the first picture is the dark one, the second the light one.
    test_env::expect_theme_pair(shots[0], shots[1]);
    theme::apply("dark");
}

// The area choice opens the picker over the desktop (the screen hidden
// meanwhile); a drag gives the same region in either direction, a drag under
// 10 pixels or Escape cancels and returns to the whole screen.
TEST(ScreenRecorderView, RegionPickerDragsCancelsAndUpdatesTheEstimate)
{
    ScreenRecorderView view;
    view.resize(1180, 720);
    view.show();
    ASSERT_TRUE(test_env::wait_until([&] { return !view.disk_label()->text().isEmpty(); }));
    const QString whole_screen = view.disk_label()->text();

    struct Case {
        QPoint a, b;
        std::optional<Region> region;
        const char *label;
    };
    // The last two cases are 200 pixels long one way but 9 the other (109 - 100 and 59 - 50), so
    // one short side is enough to cancel.
    for (const Case &c : {
             Case{{300, 250}, {100, 50}, Region{100, 50, 200, 200}, "Região: 200x200 px  (a partir de 100,50)"},
             Case{{100, 50}, {300, 250}, Region{100, 50, 200, 200}, "Região: 200x200 px  (a partir de 100,50)"},
             Case{{100, 50}, {109, 250}, std::nullopt, "Seleção cancelada."},
             Case{{100, 50}, {300, 59}, std::nullopt, "Seleção cancelada."},
         }) {
        view.area_combo()->setCurrentIndex(1);
        // Qt emits activated for a choice made by the user, not for setCurrentIndex, so the signal
        // is sent by hand.
        Q_EMIT view.area_combo()->activated(1);
        RegionPicker *picker = open_picker();
        ASSERT_NE(picker, nullptr);
        EXPECT_FALSE(view.isVisible()) << "the screen stays over the desktop";
        EXPECT_EQ(picker->geometry(), RegionPicker::virtual_desktop());
        drag(picker, c.a, c.b);
        EXPECT_TRUE(view.isVisible());
        EXPECT_EQ(view.region(), c.region);
        EXPECT_EQ(view.region_label()->text(), c.label);
        // After a cancelled drag the combo must not go on naming a region that does not exist.
        EXPECT_EQ(view.area_combo()->currentText(), c.region ? "Selecionar região..." : "Tela cheia");
    }

    // Escape.
    Q_EMIT view.area_combo()->activated(1);
    RegionPicker *picker = open_picker();
    ASSERT_NE(picker, nullptr);
    QTest::keyClick(picker, Qt::Key_Escape);
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.region(), std::nullopt);
    EXPECT_EQ(view.region_label()->text(), "Seleção cancelada.");

    // The estimate follows the region, the frame rate and the way back to the
    // whole screen (the free space itself moves a little meanwhile).
    const double whole = minutes_in(whole_screen);
    // The line shows whole minutes, so the ratios below mean little on an almost full disk.
    ASSERT_GT(whole, 10);
    // Waits until the line is within 5% of the expected minutes, as it is refreshed after the
    // change. With 100 minutes for the whole screen, the large region expects 100 × 7 / 35 = 20
    // and accepts values between 19 and 21.
    const auto settles_near = [&](double expected) {
        return test_env::wait_until([&] { return std::abs(minutes_in(view.disk_label()->text()) - expected) < expected * 0.05; });
    };
    view.set_region(Region{0, 0, 3840, 2160}); // 35 MiB a minute instead of 7
    EXPECT_TRUE(settles_near(whole * 7 / 35)) << view.disk_label()->text().toStdString();
    view.area_combo()->setCurrentIndex(0);
    Q_EMIT view.area_combo()->activated(0);
    EXPECT_EQ(view.region(), std::nullopt);
    EXPECT_TRUE(view.region_label()->text().isEmpty());
    EXPECT_TRUE(settles_near(whole)) << view.disk_label()->text().toStdString();
    // Twice the frames take twice the space, so half the minutes fit.
    view.fps_combo()->setCurrentText("60");
    EXPECT_TRUE(settles_near(whole / 2)) << view.disk_label()->text().toStdString();
}

// Mid-drag over a desktop: the screenshot dimmed, the chosen area bright with
// its blue outline, the hint on top.
TEST(ScreenRecorderView, RegionPickerLooksLikeADimmedDesktop)
{
    // A made-up desktop with known colours: a blue background with a light window and its dark
    // title bar, so that single pixels can be compared.
    QPixmap desktop(800, 500);
    desktop.fill(QColor("#3A7BD5"));
    {
        QPainter p(&desktop);
        p.fillRect(60, 80, 420, 300, QColor("#F5F5F5"));
        p.fillRect(60, 80, 420, 28, QColor("#2D2D2D"));
    }
    std::optional<Region> chosen;
    RegionPicker picker(QRect(0, 0, 800, 500), desktop, [&](std::optional<Region> r) { chosen = r; });
    picker.show();
    QTest::mousePress(&picker, Qt::LeftButton, {}, QPoint(100, 150));
    QTest::mouseMove(&picker, QPoint(400, 330));
    // Taken before the release, while the selection is still being drawn.
    const QImage shot = test_env::render_png(&picker, "screen_recorder_region_picker");
    // This point lies inside both the light window and the dragged area, so it must keep its exact
    // colour. The next one, at 600,400, is plain background outside both and must come out darker.
    EXPECT_EQ(shot.pixelColor(120, 200), QColor("#F5F5F5")) << "the chosen area is not dimmed";
    EXPECT_LT(shot.pixelColor(600, 400).blue(), QColor("#3A7BD5").blue()) << "the rest is dimmed";
    // On the left edge of the selection, which starts at x = 100.
    EXPECT_EQ(shot.pixelColor(100, 240), RegionPicker::OUTLINE);
    QTest::mouseRelease(&picker, Qt::LeftButton, {}, QPoint(400, 330));
    // The release reports the region as a corner and a size: 400 - 100 = 300 wide and 330 - 150 =
    // 180 high.
    EXPECT_EQ(chosen, (Region{100, 150, 300, 180}));
}

TEST(ScreenRecorderView, TheRedFrameIsClickThroughAndOutsideTheRegion)
{
    // The order is top, bottom, left, right, each 3 pixels thick and outside the region, so the
    // frame is not captured with it. The top side starts at 10 - 3 = 7 and 20 - 3 = 17 and is 100
    // + 2 × 3 = 106 wide, covering the corners; the right side starts at 10 + 100 = 110.
    const auto rects = RegionBorder::rects(Region{10, 20, 100, 50});
    EXPECT_EQ(rects[0], QRect(7, 17, 106, 3));
    EXPECT_EQ(rects[1], QRect(7, 70, 106, 3));
    EXPECT_EQ(rects[2], QRect(7, 20, 3, 50));
    EXPECT_EQ(rects[3], QRect(110, 20, 3, 50));
    EXPECT_EQ(RegionBorder::rects(Region{5, 5, 0, 0})[2], QRect(2, 5, 3, 1)) << "each side at least 1 × 1";
    RegionBorder border(Region{10, 20, 100, 50});
    for (QWidget *w : border.windows()) {
        // Clicks on the frame have to reach the window below it, as the user goes on working
        // during a recording.
        EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowTransparentForInput));
        EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(w->isVisible());
    }
    border.close();
    // The entries stay in place but become null after close(), so they must not be used without a
    // check.
    EXPECT_EQ(border.windows()[0], nullptr);
}

TEST(ScreenRecorderView, AWaylandSessionIsRefusedClearly)
{
    const char *old = std::getenv("XDG_SESSION_TYPE");
    // Copied before setenv, which may invalidate the pointer from getenv. From here on the pointer
    // only tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ScreenRecorderView view;
    view.resize(1180, 720);
    view.show();
    // Put back as soon as the view is shown, so later tests see the real session; the view has
    // made its decision by then. A variable that was not set is removed rather than left empty.
    old ? ::setenv("XDG_SESSION_TYPE", saved.c_str(), 1) : ::unsetenv("XDG_SESSION_TYPE");
    EXPECT_FALSE(view.start_button()->isEnabled());
    EXPECT_EQ(view.status()->text(), "⚠️ " + QString(screen_recorder::WAYLAND_REFUSAL));
    EXPECT_EQ(view.status()->colour(), "orange");
    test_env::render_png(&view, "screen_recorder_view_wayland");
}

// A new user records a region with the computer's sound, stops, gets the MP4
// in the history and its transcript (by the local engine's stand-in).
TEST(ScreenRecorderView, RecordsStopsSavesAndTranscribes)
{
    REQUIRE_PRIVATE_DISPLAY(display);
    REQUIRE_SOUND_SERVER();
    install_whisper_standin();
    media_fixtures::ScopedTmpDir tmp(test_env::home() / "tmp");
    sound_server::NullSink out("tela_view_saida");
    QProcess tone;
    // Plays a tone into the private output at normal speed (-re), so there is sound to capture for
    // as long as the recording lasts.
    tone.start("ffmpeg", {"-v", "error", "-re", "-f", "lavfi", "-i", "sine=f=500:d=20", "-f", "pulse", "-device", out.name(), "tom"});

    theme::apply("light");
    ScreenRecorderView view;
    // The monitor of an output carries what is played on it, here the tone. It has to be chosen
    // before the start.
    view.recorder().set_system_source(out.name() + ".monitor");
    view.resize(1180, 720);
    view.show();
    // Odd on purpose: the recording is cut to 320 × 240, as the frame's position and the width of
    // the file show below.
    view.set_region(Region{0, 0, 321, 241});
    view.auto_transcribe_box()->setChecked(true);
    view.provider()->combo()->setCurrentIndex(1); // Whisper local

    view.start_button()->click();
    ASSERT_TRUE(view.stop_button()->isEnabled()) << view.status()->text().toStdString();
    EXPECT_FALSE(view.start_button()->isEnabled());
    EXPECT_EQ(view.state_line()->text(), "🔴  Gravando...");
    EXPECT_TRUE(view.status()->text().startsWith("Salvando em: gravacao_")) << view.status()->text().toStdString();
    ASSERT_NE(view.border(), nullptr);
    // Window 3 is the right side: it starts at x = 0 + 320 and is 240 high, not 241.
    EXPECT_EQ(view.border()->windows()[3]->geometry(), QRect(320, 0, 3, 240)) << "the frame hugs the even region";
    ASSERT_TRUE(test_env::wait_until([&] { return view.clock()->text() == "00:00:03"; }, 15000)) << view.clock()->text().toStdString();
    test_env::render_png(&view, "screen_recorder_view_recording");

    view.stop_button()->click();
    // The file is finished in the background after the click, so both the disabled button and its
    // text tell the user to wait, while the frame disappears at once.
    EXPECT_FALSE(view.stop_button()->isEnabled());
    EXPECT_EQ(view.stop_button()->text(), "Salvando...");
    EXPECT_EQ(view.border(), nullptr);
    // A red status also ends the wait, so a failed save shows its message in the next assertion
    // instead of running into the timeout.
    ASSERT_TRUE(test_env::wait_until([&] { return !view.last_output().isEmpty() || view.status()->colour() == "red"; }, 30000));
    const QString path = view.last_output();
    ASSERT_FALSE(path.isEmpty()) << view.status()->text().toStdString();
    EXPECT_TRUE(path.startsWith(view.output_folder() + "/gravacao_"));
    const auto streams = screen_capture::probe(path.toStdString());
    EXPECT_EQ(streams.width, 320);
    EXPECT_EQ(streams.audio_streams, 1);
    EXPECT_EQ(view.stop_button()->text(), "⏹  Parar e salvar");
    EXPECT_EQ(view.state_line()->text(), "⏹  Pronto pra gravar");
    EXPECT_TRUE(view.folder_button()->isVisible());
    const auto entries = history::get_all();
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.first().tool, "Gravar Tela");
    EXPECT_EQ(entries.first().path, path);

    // Only the beginning is compared, since the detected language follows it.
    ASSERT_TRUE(test_env::wait_until([&] { return view.status()->text().startsWith("✓ Transcrição concluída  |  Idioma: "); }, 60000))
        << view.status()->text().toStdString();
    EXPECT_TRUE(view.transcript_frame()->isVisible());
    EXPECT_TRUE(view.transcript()->toPlainText().startsWith("trecho 1 ")) << view.transcript()->toPlainText().toStdString();
    EXPECT_TRUE(view.start_button()->isEnabled());
    test_env::render_png(&view, "screen_recorder_view_done");

    QString revealed;
    // Replaced so that the click reports the path instead of opening a file manager.
    view.reveal = [&](const QString &p) { revealed = p; };
    view.folder_button()->click();
    EXPECT_EQ(revealed, path);
    // The tone would play for 20 seconds; it is ended here, before the output it plays into is
    // destroyed.
    tone.kill();
    tone.waitForFinished();
    theme::apply("dark");
}

// A capture that FFmpeg ends by itself (here: a region off the screen) is
// noticed by the clock and reported with FFmpeg's words; start is offered again.
TEST(ScreenRecorderView, ACaptureThatEndsByItselfIsReported)
{
    REQUIRE_PRIVATE_DISPLAY(display);
    theme::apply("dark");
    ScreenRecorderView view;
    view.resize(1180, 720);
    view.show();
    // Without the computer's sound the test needs no sound server, and the region is left as the
    // cause of the failure.
    view.system_audio_box()->setChecked(false);
    view.set_region(Region{5000, 5000, 100, 100});
    view.start_button()->click();
    // Nobody presses stop: the view has to notice by itself that the capture is over.
    ASSERT_TRUE(test_env::wait_until([&] { return view.status()->colour() == "red"; }, 30000)) << view.status()->text().toStdString();
    EXPECT_TRUE(view.status()->text().startsWith("Erro: A gravação falhou: nenhum vídeo foi gerado. Detalhe: ")) << view.status()->text().toStdString();
    EXPECT_TRUE(view.start_button()->isEnabled());
    EXPECT_FALSE(view.stop_button()->isEnabled());
    // No file was produced, so there is no folder to open and nothing is added to the history.
    EXPECT_FALSE(view.folder_button()->isVisible());
    EXPECT_TRUE(history::get_all().isEmpty());
    test_env::render_png(&view, "screen_recorder_view_failed");
}

} // namespace
