#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/audio_io.h"
#include "tools/job_runner.h"

// The audio test bench: the device inventory, a test tone on an output, the
// live level of a microphone, and a short recording played back. Each test
// runs as a job of its own and reports through callbacks on its thread.
class AudioDiagnostics {
public:
    static constexpr int SAMPLE_RATE = 48000;
    static constexpr int FADE_SAMPLES = 2400; // 0.05 s at each end of the tone
    static constexpr int LEVEL_BLOCK = 4800;  // 0.1 s per level report
    // Below this peak the record test reports a mute microphone.
    static constexpr double RECORD_SILENCE = 0.001;

    using ErrorFn = std::function<void(const QString &message)>;

    AudioDiagnostics();
    ~AudioDiagnostics();
    AudioDiagnostics(const AudioDiagnostics &) = delete;
    AudioDiagnostics &operator=(const AudioDiagnostics &) = delete;

    // On the caller's thread; empty lists and `error` set without a server.
    audio_io::Inventory list_devices() const;
    // The same as a job: on_done(inventory) on the worker thread.
    void read_devices(std::function<void(const audio_io::Inventory &)> on_done, ErrorFn on_error = {});

    // The mono test tone: a fundamental with its fifth and its octave,
    // floor(48000 × duration) samples with linear fades of 2400 samples.
    static std::vector<float> tone(double duration, double freq);

    // Plays the tone (the same in both channels) on an output; on_done when
    // it has been played.
    void test_speaker(const QString &speaker_id, double duration = 1.5, double freq = 440.0,
                      std::function<void()> on_done = {}, ErrorFn on_error = {});

    // Measures a microphone until stop_mic_test: on_level(rms, peak) per
    // 0.1 s block. A new measurement stops the previous one first, and opens
    // its device only after the previous one has closed its own.
    void start_mic_test(const QString &mic_id, std::function<void(double rms, double peak)> on_level,
                        ErrorFn on_error = {});
    void stop_mic_test();
    bool measuring() const;

    // Records `duration` seconds and plays them back on the speaker (nothing
    // is played when there is none); on_done(peak). A microphone that sends
    // nothing fails once the deadline (duration plus a margin) has passed.
    void record_and_playback(const QString &mic_id, const QString &speaker_id, double duration = 3.0,
                             std::function<void(const QString &)> on_status = {},
                             std::function<void(double peak)> on_done = {}, ErrorFn on_error = {});

    // How long the record test waits for sound beyond its duration.
    void set_record_margin(std::chrono::milliseconds margin) { record_margin_ = margin; }
    // How long a level measurement waits for data before it fails.
    void set_level_stall_timeout(std::chrono::milliseconds timeout) { level_stall_ = timeout; }

    void cancel();
    void wait();

private:
    struct Measurement;

    mutable std::mutex mutex_;
    std::shared_ptr<Measurement> measurement_;
    std::chrono::milliseconds record_margin_{5000};
    std::chrono::milliseconds level_stall_{5000};
    JobRunner runner_; // last: its jobs end before the rest goes away
};
