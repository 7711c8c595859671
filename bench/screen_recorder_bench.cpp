// ScreenRecorder on this machine: frames written against elapsed × fps, and
// the CPU FFmpeg used, at 30 and 60 frames per second, for the whole screen
// and a 1280 × 720 region. Needs an X display with something moving on it:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/screen_recorder_bench
// (ffplay plays a moving test picture on it during the runs when present).
#include "tools/screen_recorder.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>

namespace {

constexpr double SECONDS = 10.0;

double children_cpu_seconds()
{
    struct rusage u {};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int frames_in(const QString &file)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries", "stream=nb_read_packets",
                        "-of", "json", file});
    p.waitForFinished(60000);
    const QJsonArray streams = QJsonDocument::fromJson(p.readAllStandardOutput()).object().value("streams").toArray();
    return streams.isEmpty() ? 0 : streams.first().toObject().value("nb_read_packets").toString().toInt();
}

void BM_ScreenRecorder(benchmark::State &state)
{
    if (screen_recorder::session_refusal().size() > 0) {
        state.SkipWithError("no X display (run under xvfb-run)");
        return;
    }
    const int fps = static_cast<int>(state.range(0));
    const bool region = state.range(1) != 0;
    QTemporaryDir dir;
    // Motion on the screen, so the encoder has real work (a still screen
    // costs x264 almost nothing).
    QProcess motion;
    motion.start("ffplay", {"-loglevel", "quiet", "-noborder", "-left", "0", "-top", "0", "-f", "lavfi", "-i",
                            "testsrc2=s=1920x1080:r=60"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto _ : state) {
        ScreenRecorder rec;
        screen_recorder::StartOptions o;
        o.out_path = dir.filePath(QString("tela_%1.mp4").arg(fps));
        o.fps = fps;
        if (region)
            o.region = screen_recorder::Region{0, 0, 1280, 720};
        const double cpu_before = children_cpu_seconds();
        const auto begin = std::chrono::steady_clock::now();
        rec.start(o);
        while (rec.elapsed() < SECONDS && rec.is_recording())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double elapsed = rec.elapsed();
        const QString path = rec.stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double cpu = children_cpu_seconds() - cpu_before;
        const int frames = frames_in(path);
        state.SetIterationTime(wall);
        state.counters["frames"] = frames;
        state.counters["expected"] = elapsed * fps;
        state.counters["frames_pct"] = 100.0 * frames / (elapsed * fps);
        state.counters["ffmpeg_cpu_pct"] = 100.0 * cpu / wall; // of one core
        state.counters["MB_per_min"] = double(QFileInfo(path).size()) / 1e6 / (elapsed / 60.0);
    }
    motion.kill();
    motion.waitForFinished();
}
BENCHMARK(BM_ScreenRecorder)
    ->ArgNames({"fps", "region720p"})
    ->Args({30, 0})
    ->Args({60, 0})
    ->Args({30, 1})
    ->Args({60, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
