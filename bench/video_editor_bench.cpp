// The video editor on a one-hour 1080p H.264/AAC video (key frame every 10 s):
// - scrubbing: from a move of the end handle on the timeline to the new frame
//   on screen, for one move and for a burst of moves as a drag makes them;
// - loading the timeline (16 thumbnails and the first preview);
// - cutting one minute out of the middle by stream copy against re-encoding.
#include "tools/process_runner.h"
#include "tools/video_editor.h"
#include "ui/timeline_widget.h"
#include "ui/widgets/image_preview.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Built once and kept: it takes minutes to make.
const fs::path &hour_video()
{
    // The lambda runs on the first call only; later calls return the stored path at once.
    static const fs::path video = [] {
        const fs::path dir = fs::temp_directory_path() / "kortavo-bench-media";
        fs::create_directories(dir);
        const fs::path file = dir / "uma_hora_1080p.mp4";
        if (!fs::exists(file)) {
            std::fprintf(stderr, "making a one-hour 1080p video (once)...\n");
            process_runner::Options o;
            o.program = "ffmpeg";
            // 5 frames a second with a key frame every 50 frames puts one every 10 s. The hour has
            // 18000 frames.
            o.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=5:duration=3600", "-f",
                      "lavfi", "-i", "sine=f=440:d=3600", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                      "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                      QString::fromStdString((dir / "tmp.mp4").string())};
            if (process_runner::run(o).exit_code != 0)
                std::fprintf(stderr, "could not make the video\n");
            // The final name appears only after the encoding, so an interrupted run does not leave
            // half a video to be taken for the whole one.
            fs::rename(dir / "tmp.mp4", file);
        }
        return file;
    }();
    return video;
}

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// Delivers one left-button event straight to the strip, at a fixed height of 30. sendEvent returns
// after the event has been handled, so the caller can read the new handle position right away.
void mouse(QWidget *strip, QEvent::Type type, double x, Qt::MouseButtons held)
{
    const QPointF pos(x, 30);
    // As Qt expects, a move names no button as its cause; held tells which buttons are down during
    // the event. It is therefore the left button for press and move, and none for the release.
    QMouseEvent e(type, pos, strip->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                  Qt::NoModifier);
    QApplication::sendEvent(strip, &e);
}

// Processes events until the preview shows the frame at `time`.
bool wait_for_frame(TimelineWidget &w, double time, int timeout_ms = 60000)
{
    bool shown = false;
    // Only a frame for exactly this time counts, so frames of earlier positions that arrive late
    // do not end the wait. The comparison is exact, so callers pass the value get_out_time gave
    // them.
    const auto connection =
        QObject::connect(&w, &TimelineWidget::preview_shown, [&](double t) { shown = shown || t == time; });
    QElapsedTimer timer;
    timer.start();
    while (!shown && timer.elapsed() < timeout_ms)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    // The slot refers to the local variable shown, so it must be gone before the function returns.
    QObject::disconnect(connection);
    return shown;
}

std::unique_ptr<TimelineWidget> loaded_timeline()
{
    // Made without a parent, so the unique_ptr is its only owner.
    auto w = std::make_unique<TimelineWidget>(nullptr, 720);
    w->resize(720, 440);
    w->show();
    w->load_video(q(hour_video()));
    QElapsedTimer timer;
    timer.start();
    // Waits for the thumbnails to finish and for a first preview, whichever comes last. After ten
    // minutes it gives up and returns the widget as it stands.
    while ((w->loading() || !w->preview()->has_image()) && timer.elapsed() < 600000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return w;
}

void BM_LoadTimeline(benchmark::State &state)
{
    // Makes the video beforehand, so that its minutes of encoding are not timed as loading.
    hour_video();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto w = loaded_timeline();
        // Taken before w is destroyed, so closing the timeline is not part of the figure.
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}
BENCHMARK(BM_LoadTimeline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// One move of the end handle, then the wait for its frame.
void BM_ScrubOneHandleMove(benchmark::State &state)
{
    auto w = loaded_timeline();
    QWidget *strip = w->strip();
    // Targets run 400, 453, 506, 559, 612, 665 and then 418, since 318 % 300 is 18. They stay
    // between 400 and 699 and do not repeat within the ten iterations, so every move asks for a
    // new position.
    int step = 0;
    for (auto _ : state) {
        // The end handle goes back and forth over the second half of the strip.
        const double target = 400 + (step++ * 53) % 300;
        QElapsedTimer timer;
        timer.start();
        // The press has to land on the handle, so its position is worked out from the current end
        // time, which the previous iteration changed.
        mouse(strip, QEvent::MouseButtonPress, w->x_of(w->get_out_time()), Qt::LeftButton);
        mouse(strip, QEvent::MouseMove, target, Qt::LeftButton);
        mouse(strip, QEvent::MouseButtonRelease, target, Qt::NoButton);
        if (!wait_for_frame(*w, w->get_out_time()))
            state.SkipWithError("no frame");
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}
BENCHMARK(BM_ScrubOneHandleMove)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// A drag of 40 movements, 10 ms apart, then the wait for the last one's frame.
void BM_ScrubDragBurst(benchmark::State &state)
{
    auto w = loaded_timeline();
    QWidget *strip = w->strip();
    int round = 0;
    for (auto _ : state) {
        // The widget's count runs on over its whole life, so the start value is kept and
        // subtracted later.
        const int grabs = w->grabs_started();
        // Even rounds drag from 310 up to 700, odd ones from 690 down to 300, so each drag begins
        // near the place where the one before it ended.
        const bool right = round++ % 2 == 0;
        QElapsedTimer timer;
        timer.start();
        mouse(strip, QEvent::MouseButtonPress, w->x_of(w->get_out_time()), Qt::LeftButton);
        for (int i = 1; i <= 40; ++i) {
            const double x = right ? 300 + i * 10 : 700 - i * 10;
            mouse(strip, QEvent::MouseMove, x, Qt::LeftButton);
            // Events are processed during the pause, so the widget can start and finish grabs
            // between movements as in a real drag. Forty pauses make the drag last at least 400
            // ms.
            QElapsedTimer pause;
            pause.start();
            while (pause.elapsed() < 10)
                QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // Read before the release, which is then sent at this very position so that it does not
        // ask for another move.
        const double last = w->get_out_time();
        mouse(strip, QEvent::MouseButtonRelease, w->x_of(last), Qt::NoButton);
        const double drag_ms = timer.nsecsElapsed() / 1e6;
        if (!wait_for_frame(*w, last))
            state.SkipWithError("no frame");
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        // The wait left once the button is up: 490 ms in total after a 430 ms drag gives 60.
        // Counters are overwritten in each round, so the last round's values are reported.
        state.counters["after_release_ms"] = timer.nsecsElapsed() / 1e6 - drag_ms;
        state.counters["grabs"] = w->grabs_started() - grabs;
        state.counters["most_at_once"] = w->max_grabs_at_once();
    }
}
BENCHMARK(BM_ScrubDragBurst)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void cut_minute(benchmark::State &state, video_editor::CutMode mode)
{
    const fs::path out = fs::temp_directory_path() / "kortavo-bench-media" / "corte.mp4";
    // Also creates the folder that the cut is written to.
    hour_video();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        try {
            // From 30:00 to 31:00. 1800 is a multiple of the 10 s key frame spacing, so a stream
            // copy can begin right at the requested start.
            VideoEditor::_run_cut(q(hour_video()), q(out), 1800, 1860, mode, {});
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
        }
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
    fs::remove(out);
}

void BM_CutMinuteStreamCopy(benchmark::State &state)
{
    cut_minute(state, video_editor::CutMode::StreamCopy);
}
BENCHMARK(BM_CutMinuteStreamCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_CutMinuteReencode(benchmark::State &state)
{
    cut_minute(state, video_editor::CutMode::Exact);
}
BENCHMARK(BM_CutMinuteReencode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // QApplication and Initialize have already removed the options they know, so anything still
    // left is a mistyped flag and ends the program before a long run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
