#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tools/job_runner.h"

// Records the X11 desktop, whole or a rectangle of it, into an H.264 MP4:
// FFmpeg grabs the picture (x11grab) and the microphone (PulseAudio) in one
// child process; the computer's own sound is captured from the default
// output's monitor into a temporary 16-bit WAV and joined to the video by a
// second FFmpeg run once the recording stops. Also: the microphones, the free
// space of a folder's disk and how many minutes of recording fit in it.
namespace screen_recorder {

inline constexpr int SAMPLE_RATE = 48000;
inline constexpr int LOOPBACK_BLOCK = 2400; // frames (50 ms)
inline constexpr int LOOPBACK_CHANNELS = 2;

// (largest pixel count, bytes per minute at 30 frames per second), in order.
extern const std::vector<std::pair<std::int64_t, std::int64_t>> BYTES_PER_MIN_BY_PIXELS;

// Messages the screen and the command line show.
extern const char *const ALREADY_RECORDING;
extern const char *const WAYLAND_REFUSAL;
extern const char *const NO_DISPLAY;

struct Region {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Region &) const = default;
};

// (free bytes, total bytes) of the disk that holds `path` (the nearest folder
// of it that exists), or (0, 0).
std::pair<std::int64_t, std::int64_t> disk_space(const QString &path);

// Minutes of recording that fit in `free_bytes`.
double estimate_minutes(std::int64_t free_bytes, int width = 1920, int height = 1080, int fps = 30);

// FFmpeg's path (KortavoError with FFmpeg's "missing" message otherwise).
QString ffmpeg_exe();

// The microphones as (name the user reads, the sound server's id), in the
// server's order; empty when no sound server answers.
std::vector<std::pair<QString, QString>> list_audio_devices();

// The refusal of a session where the screen cannot be grabbed (Wayland, no
// display), or empty when recording can go ahead.
QString session_refusal();

// The region as FFmpeg grabs it: width and height rounded down to even
// numbers (H.264 in 4:2:0 needs them).
Region even_region(const Region &region);

// The output folder in force (the "screen_rec_dir" setting, Videos/Kortavo
// by default) and a recording's file in a folder: "gravacao_" + the local
// date and time (YYYYMMDD_HHMMSS) + ".mp4".
QString output_dir();
QString output_path(const QString &dir, const QDateTime &when);

// Whole seconds as "HH:MM:SS" (each field two digits at least).
QString clock_text(int seconds);

struct StartOptions {
    QString out_path;
    std::optional<Region> region; // none: the whole screen
    int fps = 30;
    QString mic_device;           // the sound server's id or name; empty: no microphone
    bool system_audio = false;
    bool show_cursor = true;
};

// FFmpeg's arguments (without the executable) for a capture into `output`.
QStringList _capture_args(const StartOptions &options, const QString &display, const QString &output);
// FFmpeg's arguments of the mux of the video and the computer's sound.
// `wav_lead`: seconds of the WAV heard before the first frame, cut from its start.
QStringList _mux_args(const QString &video, const QString &wav, bool with_mic, const QString &output,
                      double wav_lead = 0);

} // namespace screen_recorder

class ScreenRecorder {
public:
    using Progress = std::function<void(const QString &text)>;

    ScreenRecorder();
    ~ScreenRecorder();
    ScreenRecorder(const ScreenRecorder &) = delete;
    ScreenRecorder &operator=(const ScreenRecorder &) = delete;

    // True while the capture process runs.
    bool is_recording() const;
    // Seconds since the first frame (since FFmpeg started, until it says it
    // grabs), 0.0 when not started.
    double elapsed() const;

    // Starts FFmpeg (and, with system audio, the capture of the computer's
    // sound) and returns once it runs. Throws KortavoError: "Já está
    // gravando.", the session's refusal, FFmpeg missing or not starting.
    void start(const screen_recorder::StartOptions &options);

    // Finishes the recording ("q" to FFmpeg, then terminate after `timeout`,
    // then kill), joins the computer's sound, and returns the output path.
    // Blocks; call it on a worker thread (or use stop_async). Throws
    // KortavoError when no playable file came out, with FFmpeg's last words.
    QString stop(std::chrono::milliseconds timeout = std::chrono::seconds(8), const Progress &on_progress = {});

    // stop() on the recorder's worker thread; exactly one of on_done /
    // on_error follows, on that thread.
    void stop_async(Progress on_progress, std::function<void(const QString &path)> on_done,
                    std::function<void(const QString &message)> on_error);

    // Ends the capture at once; nothing is finalised, moved or deleted.
    void cancel();

    // Where the computer's sound is taken from: a monitor source by its
    // server name; empty (the default) is the default output's monitor.
    void set_system_source(const QString &source) { system_source_ = source; }
    // The temporary files of the running (or last) recording with system audio.
    QString temp_video() const { return temp_video_; }
    QString temp_wav() const { return temp_wav_; }

private:
    struct Capture;
    struct Loopback;
    void run_loopback(const std::shared_ptr<Loopback> &loopback);
    // The mux of the video and the computer's sound into `out`; false (with
    // the reason reported) when it failed and the video must be kept alone.
    static bool mux_final(const QString &video, const QString &wav, bool with_mic, const QString &out, double wav_lead,
                          const Progress &on_progress);

    mutable std::mutex mutex_;
    std::shared_ptr<Capture> capture_;
    std::shared_ptr<Loopback> loopback_;
    QString out_path_;
    QString temp_video_;
    QString temp_wav_;
    bool has_mic_ = false;
    bool system_audio_ = false;
    QString system_source_;
    JobRunner runner_; // last: its jobs end before the rest goes away
};
