// Converter on a 10-minute WAV → MP3 192k against the same bare FFmpeg
// command: the duration probe and the line-by-line progress reading must
// keep the total within 1.10× of FFmpeg alone.
#include "tools/converter.h"
#include "tools/process_runner.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// A 10-minute stereo 44.1 kHz WAV, built once and kept between runs.
const fs::path &ten_minute_wav()
{
    static const fs::path wav = [] {
        const fs::path dir = fs::temp_directory_path() / "kortavo-bench-media";
        fs::create_directories(dir);
        const fs::path file = dir / "dez_minutos.wav";
        if (!fs::exists(file)) {
            process_runner::Options o;
            o.program = "ffmpeg";
            o.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=600:sample_rate=44100", "-ac", "2",
                      QString::fromStdString((dir / "tmp.wav").string())};
            if (process_runner::run(o).exit_code != 0)
                std::fprintf(stderr, "could not make the WAV\n");
            fs::rename(dir / "tmp.wav", file);
        }
        return file;
    }();
    return wav;
}

double run_converter()
{
    const auto t0 = std::chrono::steady_clock::now();
    Converter converter;
    bool ok = false;
    converter.convert(QString::fromStdString(ten_minute_wav().string()), "MP3", "192 kbps", 1.0, {},
                      [&](const QString &) { ok = true; }, {});
    converter.wait();
    if (!ok)
        std::fprintf(stderr, "conversion failed\n");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double run_bare_ffmpeg()
{
    const fs::path out = ten_minute_wav().parent_path() / "bare.mp3";
    const auto t0 = std::chrono::steady_clock::now();
    process_runner::Options o;
    o.program = "/usr/bin/ffmpeg";
    o.args = {"-y", "-i", QString::fromStdString(ten_minute_wav().string()), "-vn", "-c:a", "libmp3lame", "-b:a",
              "192k", QString::fromStdString(out.string())};
    o.merge_stderr = true;
    process_runner::run(o);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ConverterWavToMp3(benchmark::State &state)
{
    ten_minute_wav();
    for (auto _ : state)
        state.SetIterationTime(run_converter());
}
BENCHMARK(BM_ConverterWavToMp3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_BareFfmpegWavToMp3(benchmark::State &state)
{
    ten_minute_wav();
    for (auto _ : state)
        state.SetIterationTime(run_bare_ffmpeg());
}
BENCHMARK(BM_BareFfmpegWavToMp3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Both, alternated so that load from other programs hits them alike; the
// counter is the target (at most 1.10).
void BM_ConverterOverBareRatio(benchmark::State &state)
{
    ten_minute_wav();
    double ours = 0, bare = 0;
    for (auto _ : state) {
        bare += run_bare_ffmpeg();
        const double t = run_converter();
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_ConverterOverBareRatio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
