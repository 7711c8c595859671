#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "tools/audio_io.h"
#include "tools/job_runner.h"

// Records a microphone into memory and saves it as a mono 16-bit WAV file
// in Documents/Kortavo/Gravações, refusing an empty or a mute recording. The
// quick recorder screen, the command line and voice cloning use it.
class QuickRecorder {
public:
    static constexpr int SAMPLE_RATE = 44100;
    static constexpr int BLOCK_FRAMES = SAMPLE_RATE / 10;
    // A recording whose largest absolute sample stays below this is mute.
    static constexpr double SILENCE_LIMIT = 0.0005;

    // Documents/Kortavo/Gravações of the user of the moment.
    static std::filesystem::path DEFAULT_DIR();

    // Where the samples come from: the microphone unless a test or a
    // benchmark puts a source of its own.
    using Source = std::function<void(const audio_io::CaptureOptions &, const audio_io::BlockFn &)>;

    QuickRecorder();
    ~QuickRecorder();
    QuickRecorder(const QuickRecorder &) = delete;
    QuickRecorder &operator=(const QuickRecorder &) = delete;

    // Starts capturing on a worker thread; does nothing while recording.
    // on_meter gets each block's mean absolute level; on_error a capture
    // failure's text (what was captured until then stays, for stop_and_save).
    // Both are called on the worker thread.
    void start(std::function<void(double level)> on_meter = {}, std::function<void(const QString &)> on_error = {});

    // Stops the capture, waits until it has handed over its last block and
    // writes the WAV file; returns its path. Throws KortavoError with
    // "Nada foi gravado." or "Gravação está muda — verifique o microfone.".
    // Also saves what a failed capture had gathered.
    QString stop_and_save();

    // Whole seconds since the start while recording; 0 otherwise.
    int elapsed() const;
    bool recording() const { return recording_; }
    // Frames held in memory (what a save would write).
    std::size_t captured_frames() const;
    // Bytes the held samples take.
    std::size_t captured_bytes() const;

    // The microphone (id or name); empty: the default one.
    void set_device(const QString &device) { device_ = device; }
    void set_stall_timeout(std::chrono::milliseconds timeout) { stall_timeout_ = timeout; }
    void set_source(Source source) { source_ = std::move(source); }

private:
    std::atomic<bool> recording_{false};
    std::atomic<std::chrono::steady_clock::rep> start_time_{0};
    mutable std::mutex blocks_mutex_;
    std::vector<audio_io::Block> blocks_;
    std::size_t frames_ = 0;
    QString device_;
    std::chrono::milliseconds stall_timeout_{5000};
    Source source_;
    JobRunner runner_; // last: its capture ends before the rest goes away
};
