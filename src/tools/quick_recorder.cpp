/*
 * Gathers microphone blocks on a worker thread, then checks them and writes them as one WAV file.
 * start() empties the block list and launches the source, which is asked to go on for as long as
 * recording_ is true. stop_and_save() clears that flag, waits for the worker and only then reads
 * the blocks. The block list and frame count are shared between threads under blocks_mutex_.
 */
#include "tools/quick_recorder.h"

#include "tools/error.h"
#include "tools/paths.h"

#include <QDateTime>

#include <algorithm>
#include <cstdio>

std::filesystem::path QuickRecorder::DEFAULT_DIR()
{
    return paths::documents_dir() / "Kortavo" / std::filesystem::path(u8"Gravações");
}

QuickRecorder::QuickRecorder() : source_(audio_io::capture_microphone) {}

QuickRecorder::~QuickRecorder()
{
    // keep_going reads this flag, so it falls before the wait. The wait keeps the worker from
    // using members that are about to be destroyed.
    recording_ = false;
    runner_.cancel();
    runner_.wait();
}

void QuickRecorder::start(std::function<void(double)> on_meter, std::function<void(const QString &)> on_error)
{
    // Tests and sets in one step, so of two simultaneous calls only one goes on.
    if (recording_.exchange(true))
        return;
    // A previous capture that failed may still be winding down.
    runner_.wait();
    {
        // The blocks are emptied here and not after a save, so a finished recording stays in
        // memory until the next start.
        const std::lock_guard lock(blocks_mutex_);
        blocks_.clear();
        frames_ = 0;
    }
    // Kept as a bare tick count to fit an atomic; elapsed() rebuilds the time point from it.
    start_time_ = std::chrono::steady_clock::now().time_since_epoch().count();

    audio_io::CaptureOptions options;
    options.device = device_;
    options.rate = SAMPLE_RATE;
    options.channels = 1;
    options.block_frames = BLOCK_FRAMES;
    options.stall_timeout = stall_timeout_;
    options.keep_going = [this] { return recording_.load(); };
    // The job takes copies of the options and the source, so a later set_source() or set_device()
    // affects the next recording, not this one.
    runner_.start(
        [this, options, on_meter, source = source_](const CancelToken &) {
            try {
                source(options, [this, &on_meter](audio_io::Block &&block) {
                    if (block.empty())
                        return true;
                    // Measured before the block is moved away, and outside the lock.
                    const double level = audio_io::measure(block.data(), block.size()).mean_abs;
                    {
                        const std::lock_guard lock(blocks_mutex_);
                        frames_ += block.size();
                        blocks_.push_back(std::move(block));
                    }
                    if (on_meter)
                        on_meter(level);
                    return true;
                });
            } catch (...) {
                // The flag falls before the error travels on, so recording() no longer claims a
                // capture that has failed.
                recording_ = false;
                throw;
            }
        },
        [this, on_error](const QString &message) {
            recording_ = false;
            if (on_error)
                on_error(message);
        });
}

QString QuickRecorder::stop_and_save()
{
    recording_ = false;
    // The capture hands over the rest of what the device holds and returns;
    // only then are the blocks ours. However slow that last read is, it can
    // no longer race the save.
    runner_.wait();

    // The capture has ended, so nothing else touches the blocks; the lock is
    // taken for a reader of captured_frames() on another thread.
    const std::lock_guard lock(blocks_mutex_);
    if (blocks_.empty())
        throw KortavoError("Nada foi gravado.");
    // An int, because the magnitude of -32768 does not fit in 16 bits.
    int peak = 0;
    for (const audio_io::Block &b : blocks_)
        for (const std::int16_t s : b)
            peak = std::max(peak, s < 0 ? -int(s) : int(s));
    // The limit is 0.0005 * 32768 = 16.4, so a peak of 16 is refused and one of 17 is saved.
    if (peak / 32768.0 < SILENCE_LIMIT)
        throw KortavoError("Gravação está muda — verifique o microfone.");

    const std::filesystem::path dir = DEFAULT_DIR();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A failure is only logged; the write below is still tried.
    if (ec)
        std::fprintf(stderr, "quick_recorder: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    const QString name = "gravacao_" + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".wav";
    const std::filesystem::path file = dir / name.toStdString();
    audio_io::write_wav(file, blocks_, SAMPLE_RATE, 1);
    return QString::fromStdString(file.string());
}

int QuickRecorder::elapsed() const
{
    if (!recording_)
        return 0;
    const auto start = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(start_time_.load()));
    // The cast drops the fraction: 2.9 seconds count as 2.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

std::size_t QuickRecorder::captured_frames() const
{
    const std::lock_guard lock(blocks_mutex_);
    return frames_;
}

std::size_t QuickRecorder::captured_bytes() const
{
    const std::lock_guard lock(blocks_mutex_);
    std::size_t bytes = 0;
    for (const audio_io::Block &b : blocks_)
        bytes += b.capacity() * sizeof(std::int16_t) + sizeof(audio_io::Block);
    return bytes + blocks_.capacity() * sizeof(audio_io::Block);
}
