/*
 * Runs the sound tests, handing each one to runner_ as a lambda that carries copies of what it
 * needs, so the job does not depend on the caller's arguments. The jobs call audio_io for the
 * devices and report through the callbacks. Level measurements also form a chain: start_mic_test
 * puts a new Measurement in measurement_, stops the one it replaces, and its job waits for that
 * one to end before opening a microphone. mutex_ guards only the measurement_ pointer; the stop
 * flag inside is atomic, so a running job reads it without the lock.
 */
#include "tools/audio_diagnostics.h"

#include "tools/error.h"

#include <cmath>
#include <condition_variable>

// One level measurement: its own stop flag, and a signal that its device is
// closed, so the next measurement can wait for it.
struct AudioDiagnostics::Measurement {
    std::atomic<bool> stop{false};
    // Guards ended only; stop is atomic and read without it.
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;

    void end()
    {
        {
            const std::lock_guard lock(mutex);
            ended = true;
        }
        cv.notify_all();
    }
    // Waits until it has ended or the token is cancelled.
    void wait_end(const CancelToken &token)
    {
        // A cancel does not change ended, so this hook has to wake the waiter. The predicate tests
        // both reasons, so an end() that came before the wait lets it return at once.
        const auto wake = token.on_cancel([this] { cv.notify_all(); });
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return ended || token.cancelled(); });
    }
};

AudioDiagnostics::AudioDiagnostics() = default;

AudioDiagnostics::~AudioDiagnostics()
{
    // A level measurement has no length of its own, so without the cancel this wait could last as
    // long as the microphone delivers sound.
    runner_.cancel();
    runner_.wait();
}

audio_io::Inventory AudioDiagnostics::list_devices() const
{
    return audio_io::list_devices();
}

void AudioDiagnostics::read_devices(std::function<void(const audio_io::Inventory &)> on_done, ErrorFn on_error)
{
    runner_.start(
        [on_done](const CancelToken &) {
            const audio_io::Inventory inventory = audio_io::list_devices();
            if (on_done)
                on_done(inventory);
        },
        on_error);
}

std::vector<float> AudioDiagnostics::tone(double duration, double freq)
{
    // 1.5 s gives 72000 samples. For 440 Hz the three sines below are 440, 660 and 880 Hz, and
    // their amplitudes add up to 0.7 at most, which leaves headroom below full scale.
    const auto n = static_cast<std::size_t>(std::floor(SAMPLE_RATE * duration));
    std::vector<float> out(n);
    const double w = 2 * M_PI * freq;
    for (std::size_t k = 0; k < n; ++k) {
        const double t = double(k) / SAMPLE_RATE;
        double v = 0.4 * std::sin(w * t) + 0.2 * std::sin(1.5 * w * t) + 0.1 * std::sin(2 * w * t);
        double envelope = 1.0;
        // The fade-in starts at 0 and reaches 0.5 at sample 1200.
        if (k < FADE_SAMPLES)
            envelope = double(k) / FADE_SAMPLES;
        // Cannot wrap below zero: the loop body runs only for k < n. Taking the smaller of the two
        // fades keeps a tone shorter than 4800 samples, where they overlap, free of jumps.
        const std::size_t from_end = n - 1 - k;
        if (from_end < FADE_SAMPLES)
            envelope = std::min(envelope, double(from_end) / FADE_SAMPLES);
        out[k] = static_cast<float>(v * envelope);
    }
    return out;
}

void AudioDiagnostics::test_speaker(const QString &speaker_id, double duration, double freq, std::function<void()> on_done,
                                    ErrorFn on_error)
{
    runner_.start(
        [speaker_id, duration, freq, on_done](const CancelToken &) {
            const std::vector<float> mono = tone(duration, freq);
            std::vector<float> stereo(mono.size() * 2);
            // Interleaved frames: mono sample k fills places 2k and 2k + 1.
            for (std::size_t k = 0; k < mono.size(); ++k)
                stereo[2 * k] = stereo[2 * k + 1] = mono[k];
            audio_io::play(speaker_id, stereo, SAMPLE_RATE, 2);
            if (on_done)
                on_done();
        },
        on_error);
}

void AudioDiagnostics::start_mic_test(const QString &mic_id, std::function<void(double, double)> on_level, ErrorFn on_error)
{
    auto current = std::make_shared<Measurement>();
    std::shared_ptr<Measurement> previous;
    {
        // The swap is one step under the lock, so two starts at once still form a chain: each sees
        // the other's measurement or is seen by it.
        const std::lock_guard lock(mutex_);
        previous = std::exchange(measurement_, current);
    }
    if (previous)
        previous->stop = true;
    // Copied here so that the job never reads a member the setter may be changing.
    const auto stall = level_stall_;
    runner_.start(
        [mic_id, on_level, current, previous, stall](const CancelToken &token) {
            // Signals the end on every way out of the job, exceptions included; otherwise the next
            // measurement would wait for this one until cancelled. It is made before the first
            // wait and destroyed after the capture call has returned.
            struct Ender {
                Measurement &m;
                ~Ender() { m.end(); }
            } ender{*current};
            // One microphone open at a time: the old measurement lets go of
            // its device before this one opens the next.
            if (previous)
                previous->wait_end(token);
            // wait_end returns for an end and for a cancel alike; this tells them apart.
            token.throw_if_cancelled();
            // A stop may have come while waiting for the previous measurement; then the device is
            // not opened at all.
            if (current->stop)
                return;
            audio_io::CaptureOptions o;
            o.device = mic_id;
            o.rate = SAMPLE_RATE;
            o.block_frames = LEVEL_BLOCK;
            o.stall_timeout = stall;
            o.keep_going = [current] { return !current->stop.load(); };
            audio_io::capture_microphone(o, [&](audio_io::Block &&block) {
                // An empty block is skipped and the capture goes on; once stopped, the answer is
                // false and nothing more is reported.
                if (block.empty() || current->stop)
                    return !current->stop;
                const audio_io::Level l = audio_io::measure(block.data(), block.size());
                if (on_level)
                    on_level(l.rms, l.peak);
                return true;
            });
        },
        [on_error, current](const QString &message) {
            // A measurement that was stopped has nobody left to tell.
            if (!current->stop && on_error)
                on_error(message);
        });
}

void AudioDiagnostics::stop_mic_test()
{
    // Only raises the flag and returns without waiting for the device to close. The job holds its
    // own shared_ptr, so the reset does not free a Measurement still in use.
    const std::lock_guard lock(mutex_);
    if (measurement_)
        measurement_->stop = true;
    measurement_.reset();
}

bool AudioDiagnostics::measuring() const
{
    const std::lock_guard lock(mutex_);
    // Tells whether a measurement was started and not yet stopped; the job itself does not clear
    // the pointer.
    return measurement_ != nullptr;
}

void AudioDiagnostics::record_and_playback(const QString &mic_id, const QString &speaker_id, double duration,
                                           std::function<void(const QString &)> on_status,
                                           std::function<void(double)> on_done, ErrorFn on_error)
{
    const auto margin = record_margin_;
    runner_.start(
        [=](const CancelToken &) {
            // Checked before the status line, so nobody is asked to speak into a missing
            // microphone.
            if (!audio_io::find_microphone(mic_id))
                throw KortavoError("Microfone não encontrado");
            if (on_status)
                on_status("🎤 Gravando " + QString::number(std::lround(duration)) + "s — fale agora!");
            // With 3 s and the default margin: 144000 frames, and a deadline 8 s from now.
            const auto frames = static_cast<std::size_t>(std::floor(SAMPLE_RATE * duration));
            const auto deadline = std::chrono::steady_clock::now()
                + std::chrono::milliseconds(static_cast<long long>(duration * 1000)) + margin;
            audio_io::Block recording;
            recording.reserve(frames);
            bool late = false;
            audio_io::CaptureOptions o;
            o.device = mic_id;
            o.rate = SAMPLE_RATE;
            // One block holds the whole recording, so a normal run delivers it in a single call.
            o.block_frames = static_cast<int>(frames);
            // A source that stalls, or trickles too slowly to fill the
            // recording, ends the test at the deadline.
            o.stall_timeout = std::chrono::milliseconds(static_cast<long long>(duration * 1000)) + margin;
            o.keep_going = [&] {
                late = std::chrono::steady_clock::now() >= deadline;
                return !late;
            };
            audio_io::capture_microphone(o, [&](audio_io::Block &&block) {
                recording.insert(recording.end(), block.begin(), block.end());
                return recording.size() < frames;
            });
            // A capture ended by the deadline returns normally with a partial block, so the
            // failure has to be recognised here.
            if (late || recording.size() < frames)
                throw KortavoError("O microfone não enviou som a tempo — verifique se ele está conectado e tente de novo.");
            const audio_io::Level l = audio_io::measure(recording.data(), recording.size());
            // Of the 16-bit peaks, 32 (about 0.00098) still counts as silence and 33 (about
            // 0.00101) passes.
            if (l.peak < RECORD_SILENCE)
                throw KortavoError("Nenhum som captado — o microfone está mudo ou desconectado.");
            if (on_status)
                on_status("🔊 Reproduzindo o que foi gravado...");
            // Without a speaker the recording still counts as a success and on_done gets its peak.
            if (audio_io::find_speaker(speaker_id)) {
                std::vector<float> stereo(recording.size() * 2);
                for (std::size_t k = 0; k < recording.size(); ++k)
                    stereo[2 * k] = stereo[2 * k + 1] = recording[k] / 32768.0f;
                audio_io::play(speaker_id, stereo, SAMPLE_RATE, 2);
            }
            if (on_done)
                on_done(l.peak);
        },
        on_error);
}

void AudioDiagnostics::cancel()
{
    // The flag goes up first, so an error from the ending measurement finds stop set and is not
    // reported.
    stop_mic_test();
    runner_.cancel();
}

void AudioDiagnostics::wait()
{
    // Stops nothing itself: end a level measurement with stop_mic_test or cancel before waiting.
    runner_.wait();
}
