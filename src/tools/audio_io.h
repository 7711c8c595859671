#pragma once

#include <QString>
#include <QVector>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

// The one way the tools reach sound devices: the inventory of outputs and
// inputs, microphone capture, capture of what the computer plays (the default
// output's monitor), playback of a buffer and level metering. Capture and
// playback run on the calling thread, which is a job's worker: they stop when
// its token is cancelled (JobCancelled) and every wait for data has a
// deadline, so a silent server or a stalled device ends in a Portuguese error,
// never in a hang.
namespace audio_io {

struct Device {
    QString name; // what the user reads
    QString id;   // the sound server's name of the device
    int channels = 0;
};

struct Inventory {
    QVector<Device> speakers;
    QVector<Device> microphones; // monitors of outputs are never listed here
    std::optional<QString> default_speaker;    // names
    std::optional<QString> default_microphone;
    // Why the lists are empty when no sound server answered; empty otherwise.
    QString error;
};

// Shown when no sound server (PulseAudio or PipeWire) answers.
inline constexpr const char *NO_SERVER = "Nenhum servidor de som respondeu — verifique se o PulseAudio ou o PipeWire está rodando.";

// Reads the inventory; with no sound server, empty lists and `error` set.
Inventory list_devices();

// The first device whose id or name equals `id_or_name`; an empty value
// gives the default one. Nothing when there is no match.
std::optional<Device> find_speaker(const QString &id_or_name);
std::optional<Device> find_microphone(const QString &id_or_name);

// Interleaved signed 16-bit samples: half the memory of floats, which matters
// for an hour of recording.
using Block = std::vector<std::int16_t>;
// Receives each block; returns false to end the capture.
using BlockFn = std::function<bool(Block &&block)>;

struct CaptureOptions {
    QString device; // id or name of a microphone; empty: the default one
    int rate = 48000;
    int channels = 1;
    int block_frames = 4800;
    // The longest time without any data before the capture fails.
    std::chrono::milliseconds stall_timeout{5000};
    // Polled between reads: when it returns false, what was read so far is
    // delivered as a last (possibly shorter) block and the capture returns.
    std::function<bool()> keep_going;
};

// Microphone capture in blocks of exactly block_frames frames (but the last).
// Throws KortavoError ("Microfone não encontrado", no data in time, device
// failure) or JobCancelled.
void capture_microphone(const CaptureOptions &options, const BlockFn &on_block);

// The same for the sound the computer is playing: the default output's
// monitor, or the monitor source that `device` names.
void capture_loopback(const CaptureOptions &options, const BlockFn &on_block);

// Plays interleaved float samples on a speaker (id or name; empty: default)
// and returns when they were played. Throws KortavoError
// ("Dispositivo não encontrado", a device failure, playback stuck past the
// sound's length plus a margin) or JobCancelled.
void play(const QString &speaker, const std::vector<float> &samples, int rate, int channels);

// Ends the process with `status` at once (standard output and error flushed
// first) when this process used the sound devices, and returns otherwise.
// Called where the programs end, in place of returning from main: Qt
// Multimedia's PulseAudio client (Qt 6.4) disconnects from the sound server in
// its exit-time destructor while its own event thread may still be handling a
// message from the server, which now and then crashed the process after its
// work was done (a "segmentation fault" for a command that had succeeded).
void end_process_if_devices_used(int status);

struct Level {
    double rms = 0;      // square root of the mean square
    double peak = 0;     // largest absolute sample
    double mean_abs = 0; // mean absolute sample
};
// Samples as fractions of full scale (16-bit values divided by 32768).
Level measure(const std::int16_t *samples, std::size_t count);
Level measure(const float *samples, std::size_t count);

// Writes a PCM WAV file of 16-bit samples from consecutive blocks. Throws
// KortavoError when the file cannot be written.
void write_wav(const std::filesystem::path &file, const std::vector<Block> &blocks, int rate, int channels);

// A 16-bit PCM WAV file written block by block as a capture delivers them
// (libsndfile), for recordings too long to hold in memory. The header is
// completed by close() (and by the destructor, which ignores failures).
class WavStream {
public:
    WavStream() = default;
    ~WavStream();
    WavStream(const WavStream &) = delete;
    WavStream &operator=(const WavStream &) = delete;

    // Throws KortavoError when the file cannot be created.
    void open(const std::filesystem::path &file, int rate, int channels);
    // Interleaved samples; throws KortavoError when the disk refuses them.
    void write(const std::int16_t *samples, std::size_t frames);
    void write_silence(std::size_t frames);
    void close();

    bool is_open() const { return file_ != nullptr; }
    std::uint64_t frames() const { return frames_; }
    int rate() const { return rate_; }

private:
    void *file_ = nullptr; // SNDFILE
    std::filesystem::path path_;
    int rate_ = 0;
    int channels_ = 0;
    std::uint64_t frames_ = 0;
};

} // namespace audio_io
