/*
 * Joins the tools to the sound devices and holds the level and WAV code. Device listing,
 * microphone capture and playback go through a function table that devices() loads from a separate
 * module; the computer's own sound goes through platform::loopback instead. Captures and playback
 * take their cancel state from job::current(), so they belong on a job's thread. Technical details
 * of loopback and libsndfile failures go to standard error, while the caller gets a KortavoError
 * with a text for the user. Metering and write_wav need no device and no job.
 */
#include "tools/audio_io.h"

#include "modules/audio_module.h"
#include "platform/loopback_capture.h"
#include "platform/shared_library.h"
#include "tools/error.h"
#include "tools/job_runner.h"
#include "tools/sndfile_library.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace audio_io {

namespace {

// Set by devices() and read at the end of the process; atomic because jobs on different threads
// may reach the devices.
std::atomic<bool> devices_used{false};

// The module with the Qt Multimedia half, opened on first use.
const audio_module::Functions &devices()
{
    // Set before loading, so it stays true even when loading the module fails.
    devices_used.store(true);
    // Both statics are initialised once, even with several threads calling; if that throws, the
    // next call tries again. The library comes first because the table is fetched from it.
    static SharedLibrary library(SharedLibrary::module_paths(audio_module::FILE_NAME), "de áudio do Kortavo");
    static const audio_module::Functions *functions =
        library.function<const audio_module::Functions *(*)()>(audio_module::ENTRY)();
    return *functions;
}

// The running job's cancel state, as the module sees it.
audio_module::Job current_job()
{
    const CancelToken token = job::current();
    // Each function keeps its own copy of the token, so the Job stays usable after this local one
    // is gone.
    return {[token] { return token.cancelled(); }, [token](std::chrono::milliseconds d) { token.wait_for(d); }};
}

} // namespace

void end_process_if_devices_used(int status)
{
    if (!devices_used.load())
        return;
    // _Exit runs no destructors or exit handlers and need not flush C streams, so buffered output
    // could be lost without this.
    std::fflush(nullptr);
    std::_Exit(status);
}

Inventory list_devices()
{
    Inventory inv = devices().list_devices();
    // Both lists must be empty and the server silent: a running server with no devices gives empty
    // lists without an error.
    if (inv.speakers.isEmpty() && inv.microphones.isEmpty() && !platform::loopback::server_available())
        inv.error = QString::fromUtf8(NO_SERVER);
    return inv;
}

std::optional<Device> find_speaker(const QString &id_or_name)
{
    return devices().find_speaker(id_or_name);
}

std::optional<Device> find_microphone(const QString &id_or_name)
{
    return devices().find_microphone(id_or_name);
}

void capture_microphone(const CaptureOptions &o, const BlockFn &on_block)
{
    devices().capture_microphone(o, on_block, current_job());
}

void capture_loopback(const CaptureOptions &o, const BlockFn &on_block)
{
    // The capture can end in three ways: the receiver has had enough, keep_going says no, or the
    // job is cancelled. Only the second delivers the partial block; a cancel drops it and throws
    // at the end.
    const CancelToken token = job::current();
    platform::loopback::Options po;
    po.rate = o.rate;
    po.channels = o.channels;
    po.fragment_frames = o.block_frames;
    po.data_timeout = o.stall_timeout;
    po.source = o.device.toStdString();
    // Stops the loop at once on a cancel, or at the next poll when the
    // receiver is done.
    std::atomic<bool> stop{false};
    po.cancel = &stop;
    // Declared after stop, so it is destroyed first, while the flag it refers to still exists.
    const auto watch = token.on_cancel([&stop] { stop = true; });
    // Also between waits, so a stop is seen while the monitor is still silent.
    po.keep_going = o.keep_going;
    Blocker blocker(o, on_block);
    bool receiver_done = false;
    try {
        platform::loopback::capture(po, [&](const std::int16_t *samples, std::size_t frames) {
            // The blocker counts single samples, not frames: 4800 stereo frames are 9600 samples.
            // Its false answer is remembered so that no flush follows a receiver that has
            // finished.
            receiver_done = !blocker.add(samples, frames * o.channels);
            return !receiver_done && (!o.keep_going || o.keep_going());
        });
        // Asked to stop: what was read so far is the last, shorter block.
        if (!receiver_done && !stop && o.keep_going && !o.keep_going())
            blocker.flush();
    } catch (const platform::loopback::Error &e) {
        // The switch gives the two causes the user can act on their own text; a failed open falls
        // through to the general one.
        std::fprintf(stderr, "audio_io: loopback capture: %s\n", e.what());
        switch (e.kind()) {
        case platform::loopback::Failure::NoServer:
            throw KortavoError(NO_SERVER);
        case platform::loopback::Failure::Stalled:
            throw KortavoError("O som do computador não chegou a tempo — verifique a saída de áudio padrão.");
        case platform::loopback::Failure::OpenFailed:
            break;
        }
        throw KortavoError("Não consegui capturar o som do computador.");
    }
    // The loop ends quietly when stop is set, so a cancel becomes an exception only here.
    token.throw_if_cancelled();
}

void play(const QString &speaker, const std::vector<float> &samples, int rate, int channels)
{
    devices().play(speaker, samples, rate, channels, current_job());
}

Level measure(const std::int16_t *samples, std::size_t count)
{
    // No samples leave all three values at 0, which also avoids dividing by zero. For the samples
    // 0 and 16384 the peak is 0.5, mean_abs 0.25 and rms about 0.354.
    Level l;
    if (count == 0)
        return l;
    double sum_sq = 0, sum_abs = 0;
    int peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Widened to int before negating, since 32768 does not fit in 16 bits: a sample of -32768
        // gives a peak of exactly 1.0.
        const int v = samples[i];
        const int a = v < 0 ? -v : v;
        peak = std::max(peak, a);
        sum_abs += a;
        sum_sq += double(v) * v;
    }
    l.peak = peak / 32768.0;
    l.mean_abs = sum_abs / count / 32768.0;
    l.rms = std::sqrt(sum_sq / count) / 32768.0;
    return l;
}

Level measure(const float *samples, std::size_t count)
{
    // Floats are taken as fractions of full scale already, so nothing is divided by 32768 and a
    // sample beyond ±1 gives a peak above 1.
    Level l;
    if (count == 0)
        return l;
    double sum_sq = 0, sum_abs = 0, peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double a = std::fabs(samples[i]);
        peak = std::max(peak, a);
        sum_abs += a;
        sum_sq += a * a;
    }
    l.peak = peak;
    l.mean_abs = sum_abs / count;
    l.rms = std::sqrt(sum_sq / count);
    return l;
}

void write_wav(const std::filesystem::path &file, const std::vector<Block> &blocks, int rate, int channels)
{
    // The sizes stand in the header, ahead of the samples, so everything is counted before the
    // first write.
    std::uint64_t samples = 0;
    for (const Block &b : blocks)
        samples += b.size();
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples * 2);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        throw KortavoError("Não consegui criar o arquivo " + QString::fromStdString(file.string()));
    // WAV numbers go low byte first: 48000 (0xBB80) is written as 80 BB 00 00.
    auto u32 = [&out](std::uint32_t v) {
        const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        out.write(b, 4);
    };
    auto u16 = [&out](std::uint16_t v) {
        const char b[2] = {char(v), char(v >> 8)};
        out.write(b, 2);
    };
    out.write("RIFF", 4);
    // Counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk, 8 of the data
    // chunk's header, then the samples. One second of mono at 48000 Hz has 96000 data bytes, so
    // 96036 is written.
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1); // PCM
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    // Bytes per second, then bytes per frame, then bits per sample: 96000, 2 and 16 for mono at
    // 48000 Hz.
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    // Full scale is ±32767: the one sample value beyond it is clipped.
    std::vector<std::int16_t> chunk;
    for (const Block &b : blocks) {
        // The blocks are const, so clipping works on a copy; the buffer is reused from block to
        // block.
        chunk.assign(b.begin(), b.end());
        for (std::int16_t &s : chunk)
            if (s == -32768)
                s = -32767;
        out.write(reinterpret_cast<const char *>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 2));
    }
    // Closed before the check, because buffered data may reach the disk, and fail, only now. This
    // also catches earlier failed writes, since the stream keeps its error state.
    out.close();
    if (!out)
        throw KortavoError("Não consegui gravar o arquivo " + QString::fromStdString(file.string()));
}

WavStream::~WavStream()
{
    // An exception leaving a destructor would end the program, so a failed close is only logged.
    try {
        close();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "audio_io: %s\n", e.what());
    }
}

void WavStream::open(const std::filesystem::path &file, int rate, int channels)
{
    // Finishes a file still open from before; if that fails, it throws before the new one is
    // created.
    close();
    const auto &sf = [&]() -> const sndfile_library::Functions & {
        try {
            return sndfile_library::sndfile();
        } catch (const std::runtime_error &e) {
            throw KortavoError(QString::fromUtf8(e.what()));
        }
    }();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *handle = sf.open(file.c_str(), SFM_WRITE, &info);
    if (!handle) {
        std::fprintf(stderr, "audio_io: sf_open %s: %s\n", file.c_str(), sf.strerror(nullptr));
        throw KortavoError("Não consegui criar o arquivo " + QString::fromStdString(file.string()));
    }
    // The members change only once the file is open, so after a failed open is_open() is false.
    file_ = handle;
    path_ = file;
    rate_ = rate;
    channels_ = channels;
    frames_ = 0;
}

void WavStream::write(const std::int16_t *samples, std::size_t frames)
{
    // Without an open file the samples are dropped silently and frames_ stays as it is.
    if (!file_ || frames == 0)
        return;
    const auto &sf = sndfile_library::sndfile();
    // sf_write_short counts samples over all channels, and fewer written than asked is a failure.
    // frames_ grows only after a full write.
    const sf_count_t items = static_cast<sf_count_t>(frames * static_cast<std::size_t>(channels_));
    if (sf.write_short(static_cast<SNDFILE *>(file_), samples, items) != items) {
        std::fprintf(stderr, "audio_io: sf_write_short: %s\n", sf.strerror(static_cast<SNDFILE *>(file_)));
        throw KortavoError("Não consegui gravar o arquivo " + QString::fromStdString(path_.string()));
    }
    frames_ += frames;
}

void WavStream::write_silence(std::size_t frames)
{
    // Call it after open(), which sets the rate and channels that size this buffer. It holds a
    // tenth of a second, so a long silence needs little memory: at 48000 Hz, 10000 frames go out
    // as 4800, 4800 and 400.
    const std::vector<std::int16_t> zeros(static_cast<std::size_t>(rate_ / 10) * static_cast<std::size_t>(channels_), 0);
    const std::size_t step = zeros.size() / static_cast<std::size_t>(channels_);
    while (frames > 0) {
        const std::size_t n = std::min(frames, step);
        write(zeros.data(), n);
        frames -= n;
    }
}

void WavStream::close()
{
    if (!file_)
        return;
    SNDFILE *handle = static_cast<SNDFILE *>(file_);
    // Cleared before the close, so that after a failure neither a second call nor the destructor
    // closes the same handle again. path_ and frames_ are kept, so frames() still answers
    // afterwards.
    file_ = nullptr;
    // sf_close writes the final sizes into the header.
    if (sndfile_library::sndfile().close(handle) != 0)
        throw KortavoError("Não consegui gravar o arquivo " + QString::fromStdString(path_.string()));
}

} // namespace audio_io
