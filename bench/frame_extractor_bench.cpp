// Eight thumbnails of a 1-hour H.264 video with get_thumbnails (one short
// FFmpeg run per frame, seeking before the input) against one FFmpeg run that
// extracts the same eight frames; the aim is no worse than 1.5×.
#include "tools/frame_extractor.h"
#include "tools/process_runner.h"

#include <benchmark/benchmark.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr int COUNT = 8;
constexpr double HOUR = 3600.0;

// A 1-hour 640×360 H.264 video with a key frame every 10 s, built once and kept.
const fs::path &hour_video()
{
    static const fs::path video = [] {
        const fs::path dir = fs::temp_directory_path() / "kortavo-bench-media";
        fs::create_directories(dir);
        const fs::path file = dir / "uma_hora.mp4";
        if (!fs::exists(file)) {
            process_runner::Options o;
            o.program = "ffmpeg";
            o.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=10:duration=3600",
                      "-c:v", "libx264", "-preset", "ultrafast", "-g", "100", "-pix_fmt", "yuv420p",
                      QString::fromStdString((dir / "tmp.mp4").string())};
            if (process_runner::run(o).exit_code != 0)
                std::fprintf(stderr, "could not make the video\n");
            fs::rename(dir / "tmp.mp4", file);
        }
        return file;
    }();
    return video;
}

double run_thumbnails(const FrameExtractor &video)
{
    const auto t0 = std::chrono::steady_clock::now();
    const auto frames = video.get_thumbnails(COUNT, QSize(160, 90));
    if (frames.size() != COUNT)
        std::fprintf(stderr, "only %zu frames\n", frames.size());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One FFmpeg: the file opened eight times, each input seeked to its time, one
// frame of each written as a BMP.
double run_single_ffmpeg()
{
    const fs::path out = hour_video().parent_path() / "frames";
    fs::create_directories(out);
    QStringList args = {"-y", "-v", "error"};
    for (int i = 0; i < COUNT; ++i)
        args << "-ss" << QString::number(HOUR * (i + 0.5) / COUNT, 'f', 3) << "-i"
             << QString::fromStdString(hour_video().string());
    for (int i = 0; i < COUNT; ++i)
        args << "-map" << QString("%1:v").arg(i) << "-frames:v" << "1" << "-vf" << "scale=160:90"
             << QString::fromStdString((out / ("f" + std::to_string(i) + ".bmp")).string());
    const auto t0 = std::chrono::steady_clock::now();
    process_runner::Options o;
    o.program = "/usr/bin/ffmpeg";
    o.args = args;
    if (process_runner::run(o).exit_code != 0)
        std::fprintf(stderr, "the single run failed\n");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_GetThumbnails8(benchmark::State &state)
{
    FrameExtractor video(QString::fromStdString(hour_video().string()));
    for (auto _ : state)
        state.SetIterationTime(run_thumbnails(video));
}
BENCHMARK(BM_GetThumbnails8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_SingleFfmpegRun8Frames(benchmark::State &state)
{
    hour_video();
    for (auto _ : state)
        state.SetIterationTime(run_single_ffmpeg());
}
BENCHMARK(BM_SingleFfmpegRun8Frames)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_OpenHourVideo(benchmark::State &state)
{
    hour_video();
    for (auto _ : state) {
        FrameExtractor video(QString::fromStdString(hour_video().string()));
        benchmark::DoNotOptimize(video.duration);
    }
}
BENCHMARK(BM_OpenHourVideo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Alternated; the counter is the aim (at most 1.5).
void BM_ThumbnailsOverSingleRunRatio(benchmark::State &state)
{
    FrameExtractor video(QString::fromStdString(hour_video().string()));
    double ours = 0, single = 0;
    for (auto _ : state) {
        single += run_single_ffmpeg();
        const double t = run_thumbnails(video);
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["ratio"] = ours / single;
}
BENCHMARK(BM_ThumbnailsOverSingleRunRatio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
