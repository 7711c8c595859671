// The subtitle burner and the automatic cuts against the bare FFmpeg
// commands they run: a 60-second 1080p burn (reported as a multiple of real
// time) and three 60-second vertical captioned clips cut one after the other
// on this machine's cores. What ours adds (the report read before the burn,
// the temporary copies, the clip's picture check) must stay small beside the
// encoding itself.
#include "tools/auto_cuts.h"
#include "tools/process_runner.h"
#include "tools/subtitler.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

// The folder is made on the first call and the same path returned from then on. create_directories
// accepts a folder that already exists, so files of an earlier run are found again.
const fs::path &media_dir()
{
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / "kortavo-bench-media";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// A 1080p, 25 frames a second test picture with an AAC tone, built once and
// kept between runs.
fs::path talk(double seconds)
{
    // The whole seconds are part of the name, so the 60-second and 220-second videos lie side by
    // side as fala_1080p_60.mp4 and fala_1080p_220.mp4. Two lengths that differ only in the
    // fraction would share one file.
    const fs::path file = media_dir() / ("fala_1080p_" + std::to_string(static_cast<int>(seconds)) + ".mp4");
    if (!fs::exists(file)) {
        // Encoded under a temporary name and renamed at the end, so a run interrupted during the
        // encoding leaves nothing under the name that the exists test looks for.
        const fs::path tmp = media_dir() / "tmp_talk.mp4";
        process_runner::Options o;
        o.program = "ffmpeg";
        o.args = {"-y", "-v", "error", "-f", "lavfi", "-i",
                  QString("testsrc2=size=1920x1080:rate=25:duration=%1").arg(seconds), "-f", "lavfi", "-i",
                  QString("sine=f=440:d=%1").arg(seconds), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                  "yuv420p", "-c:a", "aac", "-shortest", q(tmp)};
        if (process_runner::run(o).exit_code != 0)
            std::fprintf(stderr, "could not make the video\n");
        fs::rename(tmp, file);
    }
    return file;
}

// One subtitle every two seconds, as a talk has.
QVector<subtitler::Segment> talk_segments(double seconds)
{
    QVector<subtitler::Segment> segments;
    // Each line stays up for 1.8 s and leaves a gap of 0.2 s. For 60 seconds t runs 0, 2, ... 58,
    // which gives 30 segments, the last ending at 59.8; t = 60 would end at 61.8 and stops the
    // loop.
    for (double t = 0; t + 1.8 <= seconds; t += 2)
        segments.push_back({t, t + 1.8, "Uma frase de legenda que ocupa a linha"});
    return segments;
}

// Four words a second, the pace of speech.
QVector<auto_cuts::Word> talk_words(double seconds)
{
    QVector<auto_cuts::Word> words;
    // 0.25 is exact in binary, so the sum does not drift: 220 seconds give 880 words, the last one
    // ending at exactly 220.
    for (double t = 0; t + 0.25 <= seconds; t += 0.25)
        words.push_back({t, t + 0.25, "palavra"});
    return words;
}

// Seconds since t0, from the steady clock so that a change of the system time cannot distort a
// measurement.
double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same subtitle file serves both burns, so they draw the same text. It is written once per
// process and, unlike the videos, again on each new run.
const fs::path &burn_ass()
{
    static const fs::path file = [] {
        const fs::path f = media_dir() / "leg_1080p.ass";
        subtitler::AssOptions o;
        subtitler::write_ass(talk_segments(60), q(f), o);
        return f;
    }();
    return file;
}

void BM_SubtitlerBurn1080p(benchmark::State &state)
{
    // Fetched before the clock starts: making the video on a first run must not count as burning.
    const fs::path video = talk(60);
    const fs::path out = media_dir() / "ours_legendado.mp4";
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            subtitler::burn(q(video), q(burn_ass()), q(out));
        } catch (const std::exception &e) {
            // Leaving here also keeps a failed burn away from the counter below, which would
            // divide by a time that is still 0.
            state.SkipWithError(e.what());
            return;
        }
        seconds = since(t0);
        state.SetIterationTime(seconds);
    }
    // Seconds of video per second of work: a burn that takes 12 s gives 5.0.
    state.counters["x_real_time"] = 60.0 / seconds;
}
BENCHMARK(BM_SubtitlerBurn1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_BareFfmpegBurn1080p(benchmark::State &state)
{
    const fs::path video = talk(60);
    const fs::path out = media_dir() / "bare_legendado.mp4";
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        process_runner::Options o;
        o.program = "/usr/bin/ffmpeg";
        // The path sits inside a filter expression, where characters such as a colon have a
        // meaning of their own, so it goes through _filter_path instead of being passed as it is.
        o.args = {"-y", "-i", q(video), "-vf", "subtitles=filename=" + subtitler::_filter_path(q(burn_ass())),
                  "-c:a", "copy", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", q(out)};
        if (process_runner::run(o).exit_code != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        seconds = since(t0);
        state.SetIterationTime(seconds);
    }
    state.counters["x_real_time"] = 60.0 / seconds;
}
BENCHMARK(BM_BareFfmpegBurn1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Both clip benchmarks cut 60 seconds from each of these starts: 10 to 70, 80 to 140 and 150 to
// 210. The last end must stay within the 220-second video.
const double CLIP_STARTS[] = {10, 80, 150};

void BM_AutoCutsThreeVerticalClips(benchmark::State &state)
{
    const fs::path video = talk(220);
    const QVector<auto_cuts::Word> words = talk_words(220);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            // Starts again in each iteration, so the clips are numbered 1 to 3 every time.
            int n = 0;
            for (const double start : CLIP_STARTS) {
                const auto_cuts::Highlight h{start, start + 60, "corte", ""};
                auto_cuts::_cut_clip(q(video), h, words, true, "médio",
                                     q(media_dir() / auto_cuts::_clip_name(++n, "ours").toStdString()));
            }
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
        // One figure for the three clips together, cut one after the other.
        state.SetIterationTime(since(t0));
    }
}
BENCHMARK(BM_AutoCutsThreeVerticalClips)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_BareFfmpegThreeVerticalClips(benchmark::State &state)
{
    const fs::path video = talk(220);
    const QVector<auto_cuts::Word> words = talk_words(220);
    // The caption files are ready beforehand: only FFmpeg's work is timed.
    const fs::path dir = media_dir() / "bare_clips";
    QDir().mkpath(q(dir));
    // Each QFile closes at the end of its pass, which flushes the captions to disk before FFmpeg
    // opens them.
    for (int i = 0; i < 3; ++i) {
        QFile f(q(dir / ("subs" + std::to_string(i) + ".ass")));
        f.open(QIODevice::WriteOnly);
        f.write(auto_cuts::_caption_document(
            auto_cuts::_clip_words(words, CLIP_STARTS[i], CLIP_STARTS[i] + 60), true, "médio"));
    }
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            process_runner::Options o;
            o.program = "/usr/bin/ffmpeg";
            // Running inside the clips folder lets the ass filter take a bare name such as
            // subs0.ass, with no path to escape, and puts out0.mp4 beside it.
            o.workdir = q(dir);
            // -ss and -to stand before -i, so they limit the input: the first clip reads from
            // 10.00 to 70.00. The crop keeps the full height and a centred strip 9/16 as wide,
            // about 607 of the 1920 pixels.
            o.args = {"-y", "-ss", QString::number(CLIP_STARTS[i], 'f', 2), "-to",
                      QString::number(CLIP_STARTS[i] + 60, 'f', 2), "-i", q(video), "-vf",
                      "crop=ih*9/16:ih,ass=subs" + QString::number(i) + ".ass", "-c:v", "libx264", "-preset", "fast",
                      "-crf", "21", "-c:a", "aac", "-b:a", "160k", "out" + QString::number(i) + ".mp4"};
            if (process_runner::run(o).exit_code != 0) {
                state.SkipWithError("ffmpeg failed");
                return;
            }
        }
        state.SetIterationTime(since(t0));
    }
}
BENCHMARK(BM_BareFfmpegThreeVerticalClips)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

// Benchmarks run in the order they are registered unless flags say otherwise, so the second of
// each pair finds its video already made.
BENCHMARK_MAIN();
