#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "platform/media_paths.h"
#include "tools/job_runner.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

// Where FFmpeg is, how a path FFmpeg might mishandle is made safe, how long a
// media file lasts, and the audio converter of "Vídeo → Áudio".
namespace converter {

// Windows' CREATE_NO_WINDOW; no such flag exists here (children never get a
// console window on this platform).
inline constexpr unsigned NO_WINDOW = 0;

struct Format {
    QString key;       // "MP3"
    QString extension; // ".mp3"
    QString encoder;   // "libmp3lame"
};
// The output formats, in the order of the screen's drop-down.
extern const std::vector<Format> FORMATS;
extern const QStringList LOSSLESS;

// The entry of a format key, or null.
const Format *find_format(const QString &key);

// "Duration: HH:MM:SS.ff" of FFmpeg's input report; "time=HH:MM:SS.ff" of its
// progress lines.
extern const QRegularExpression _DURATION_RE;
extern const QRegularExpression _TIME_RE;

inline constexpr int PROBE_TIMEOUT_MS = 30000;

// The message of require_ffmpeg.
extern const char *const FFMPEG_MISSING;
// The message of a conversion FFmpeg refused.
extern const char *const CONVERSION_FAILED;

// The FFmpeg executable: the "ffmpeg_path" setting when it names an
// executable file, else "ffmpeg" beside the program, else the first on PATH.
// Empty when none is found; never throws.
QString get_ffmpeg_exe();
// The same, or KortavoError with FFMPEG_MISSING.
QString require_ffmpeg();

// The temporary work folder "velunor_tools" in the system's temporary folder,
// created on demand. Throws KortavoError when it cannot be made.
QString _work_dir();
// 32 lower-case hex digits of a fresh random UUID.
QString _uuid_hex();

// (path to hand to FFmpeg, temporary copy to delete or empty). Where the
// platform's FFmpeg reads any path (`needs_ascii` false: Linux) or the path is
// all ASCII, it is handed over as it is and nothing is copied; otherwise it is
// copied into the work folder as 32 hex digits + its extension (".bin" without
// one). Throws KortavoError when the copy fails.
std::pair<QString, QString> _to_ascii_safe_path(const QString &path,
                                                bool needs_ascii = platform::ffmpeg_needs_ascii_paths());

// Deletes a temporary copy made by _to_ascii_safe_path; empty is a no-op and
// errors are ignored.
void _remove_temp(const QString &path);

// Seconds of a "Duration:" match in FFmpeg's report (the fraction always
// counts as hundredths), or nothing.
std::optional<double> _parse_duration(const QString &report);

// FFmpeg's report of an input (a run with "-i" only, 30-second limit; the
// exit status is meaningless since no output is named), or nothing on a
// time-out or when the job running on this thread is cancelled. Throws
// KortavoError when FFmpeg cannot be started.
std::optional<QString> _read_report(const QString &exe, const QString &safe_path);

// The duration FFmpeg reports for a file, or nothing (no FFmpeg, no duration,
// time limit, cancelled job...).
std::optional<double> probe_duration(const QString &path);

// Moves a finished file onto `target`, replacing it. A rename cannot cross
// filesystems (the temporary folder is often its own), so it falls back to a
// copy beside the target, a rename over it, and removal of the source.
// Throws KortavoError.
void _move_replace(const QString &source, const QString &target);

// Beside the input with the format's extension; "_convertido" is added to the
// stem when that would be the input itself (compared without regard to case).
QString _output_path(const QString &input, const QString &fmt);

// Whether a gain changes the volume (non-zero and more than 0.01 from 1.0).
bool _gain_applies(double gain);

// The codec of the first audio stream in FFmpeg's input report ("aac",
// "wmav2", "pcm_s16le"), or empty when the file has no sound.
QString _audio_codec(const QString &report);

// The audio arguments of an MP4 output that keeps the source's sound: a copy
// when the codec can go into MP4, else AAC (WMA and PCM cannot, and the MP4
// muxer would refuse the whole file).
QStringList _mp4_audio_args(const QString &report);

// The FFmpeg arguments (without the executable) of one conversion.
QStringList _build_args(const QString &input, const QString &output, const QString &fmt, const QString &quality,
                        double gain);

// The progress message of one FFmpeg output line, or nothing when the line has
// no time or the duration is unknown.
std::optional<QString> _progress_message(const QString &line, std::optional<double> duration, double gain);

// The first message of a conversion.
QString _first_message(double gain);

} // namespace converter

class Converter {
public:
    using ProgressCallback = std::function<void(const QString &message)>;
    using DoneCallback = std::function<void(const QString &output_path)>;
    using ErrorCallback = std::function<void(const QString &message)>;

    Converter() = default;
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    // Stops every running conversion (its FFmpeg is killed, its partial
    // output removed and its on_error called) and waits for the workers.
    ~Converter();

    // Starts one conversion on its own worker thread and returns at once. The
    // callbacks run on that thread; exactly one of on_done / on_error ends it
    // ("Conversão cancelada." when it is cancelled).
    void convert(const QString &input, const QString &fmt = "MP3", const QString &quality = "192 kbps",
                 double gain = 1.0, ProgressCallback on_progress = {}, DoneCallback on_done = {},
                 ErrorCallback on_error = {});

    // Cancels every conversion started so far; each still ends with on_error.
    void cancel();
    // Blocks until every conversion started so far has ended.
    void wait();

    // One conversion on the calling thread (what a worker does); it stops
    // when the job running on this thread is cancelled.
    static void _run_ffmpeg(const QString &input, const QString &fmt, const QString &quality, double gain,
                            const ProgressCallback &on_progress, const DoneCallback &on_done,
                            const ErrorCallback &on_error);

private:
    JobRunner runner_; // last: its jobs end before anything else goes
};
