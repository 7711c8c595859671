// Two hours of a meeting, both streams, through MeetingAssistant with an
// engine slower than real time. The sources hand over 0.25 s blocks of
// speech-like sound at SPEEDUP times real time; the stand-in engine takes
// SLOWDOWN times a chunk's length (scaled the same way) to "transcribe" it.
// Reported: whether every captured frame reached a chunk (no dropped
// block), the most audio that ever waited (backlog, in minutes and MB), how
// long the drain after stop took, and the chunk sizes the loop ended up with.
#include "tools/job_runner.h"
#include "tools/meeting_assistant.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr double HOURS = 2.0;
// Two hours pass in two minutes. The loop's fixed half-second pause is real
// time, so at this pace a pass sees about 30 s of audio per source, not
// the 0.5 s it sees live: chunks come out longer than in a real meeting.
constexpr double SPEEDUP = 60.0;

MeetingAssistant::Source paced_source(std::size_t blocks, std::atomic<std::size_t> &delivered)
{
    return [blocks, &delivered](const audio_io::CaptureOptions &o, const audio_io::BlockFn &on_block) {
        const auto block_time = std::chrono::duration<double>(double(o.block_frames) / o.rate / SPEEDUP);
        const auto begin = std::chrono::steady_clock::now();
        audio_io::Block block(std::size_t(o.block_frames));
        for (std::size_t i = 0; i < blocks && o.keep_going(); ++i) {
            for (std::size_t k = 0; k < block.size(); ++k)
                block[k] = static_cast<std::int16_t>(4000 * std::sin(0.07 * double(i * block.size() + k)));
            on_block(audio_io::Block(block));
            ++delivered;
            std::this_thread::sleep_until(begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(block_time * double(i + 1)));
        }
        while (o.keep_going())
            job::sleep_for(5ms);
    };
}

void BM_MeetingTwoHoursSlowEngine(benchmark::State &state)
{
    const double slowdown = double(state.range(0)) / 10.0;
    QTemporaryDir home;
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    for (auto _ : state) {
        MeetingAssistant meeting;
        const auto blocks = static_cast<std::size_t>(HOURS * 3600 * 4);
        std::atomic<std::size_t> mic_blocks{0}, sys_blocks{0};
        meeting.set_sources(paced_source(blocks, mic_blocks), paced_source(blocks, sys_blocks));
        std::mutex mutex;
        double longest_chunk_s = 0;
        std::size_t chunks = 0;
        meeting.set_chunk_engine([&](const std::vector<float> &chunk) {
            const double seconds = double(chunk.size()) / MeetingAssistant::SAMPLE_RATE;
            {
                const std::lock_guard lock(mutex);
                longest_chunk_s = std::max(longest_chunk_s, seconds);
                ++chunks;
            }
            job::sleep_for(std::chrono::milliseconds(std::llround(1000 * seconds * slowdown / SPEEDUP)));
            return QStringList{"fala " + QString::number(chunks)};
        });
        std::promise<void> finished;
        MeetingAssistant::Callbacks cb;
        cb.on_finished = [&finished] { finished.set_value(); };
        meeting.start("small", MeetingAssistant::PROVIDER_WHISPER, cb);
        while (mic_blocks < blocks || sys_blocks < blocks)
            std::this_thread::sleep_for(20ms);
        const auto stop_at = std::chrono::steady_clock::now();
        meeting.stop();
        finished.get_future().wait();
        const double drain_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_at).count();
        const MeetingAssistant::BufferStats stats = meeting.buffer_stats();
        state.counters["frames_delivered"] = double(2 * blocks * MeetingAssistant::BLOCK_FRAMES);
        // Blocks the capture path lost, and the tail (one second or less per
        // source) that a stop leaves untranscribed by design.
        state.counters["frames_dropped"] = double(2 * blocks * MeetingAssistant::BLOCK_FRAMES) - double(stats.captured);
        state.counters["frames_left_at_stop"] = double(stats.captured) - double(stats.taken);
        state.counters["peak_backlog_min"] = double(stats.peak_pending) / MeetingAssistant::SAMPLE_RATE / 60.0;
        state.counters["peak_backlog_MB"] = double(stats.peak_pending) * sizeof(std::int16_t) / 1e6;
        state.counters["drain_s_scaled"] = drain_s * SPEEDUP;
        state.counters["longest_chunk_s"] = longest_chunk_s;
        state.counters["chunks"] = double(chunks);
        state.counters["segments"] = double(meeting.full_transcript().size());
    }
}
// The engine's time per chunk as a multiple of the chunk's length, times
// ten. One loop serves both sources, so 0.3x per chunk keeps up (0.6x of
// real time in all) and 0.8x falls behind (1.6x).
BENCHMARK(BM_MeetingTwoHoursSlowEngine)->Arg(3)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
