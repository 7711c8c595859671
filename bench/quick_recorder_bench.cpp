// A one-hour recording held by QuickRecorder: the memory it takes per minute
// and how long stop_and_save (which runs on the interface thread) blocks,
// joining the capture, checking the peak and writing the 318 MB WAV. The
// capture is a source that delivers an hour of 0.1 s blocks at once, so the
// figures are those of the recorder, not of a device.
#include "tools/job_runner.h"
#include "tools/quick_recorder.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

constexpr int MINUTES = 60;

void BM_QuickRecorderOneHour(benchmark::State &state)
{
    QTemporaryDir home;
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    for (auto _ : state) {
        QuickRecorder recorder;
        const std::size_t blocks = std::size_t(MINUTES) * 60 * 10;
        recorder.set_source([blocks](const audio_io::CaptureOptions &o, const audio_io::BlockFn &on_block) {
            audio_io::Block block(QuickRecorder::BLOCK_FRAMES);
            for (std::size_t i = 0; i < blocks; ++i) {
                for (std::size_t k = 0; k < block.size(); ++k)
                    block[k] = static_cast<std::int16_t>(8000 * std::sin(0.06 * double(i * block.size() + k)));
                on_block(audio_io::Block(block));
            }
            while (o.keep_going())
                job::sleep_for(std::chrono::milliseconds(5));
        });
        recorder.start();
        while (recorder.captured_frames() < blocks * QuickRecorder::BLOCK_FRAMES)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double bytes = double(recorder.captured_bytes());
        const auto begin = std::chrono::steady_clock::now();
        const QString path = recorder.stop_and_save();
        const double save_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        state.counters["MB_per_minute"] = bytes / MINUTES / 1e6;
        state.counters["MB_total"] = bytes / 1e6;
        state.counters["save_blocks_ui_ms"] = save_ms;
        state.counters["wav_MB"] = double(std::filesystem::file_size(path.toStdString())) / 1e6;
        std::filesystem::remove(path.toStdString());
    }
}
BENCHMARK(BM_QuickRecorderOneHour)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
