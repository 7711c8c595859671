#pragma once

#include <QString>
#include <QStringList>

#include "tools/job_runner.h"

#include <functional>
#include <optional>
#include <vector>

// The edits of "Editor de Vídeo" on whole files, done with FFmpeg command
// lines: cut one interval, join videos end to end, remove the sound, replace
// or mix it with a new audio file. Every result is an MP4 (H.264, and AAC
// where there is sound).
namespace video_editor {

// HH:MM:SS, each field two digits at least, seconds truncated; a negative
// (or not-a-number) value counts as 0.
QString fmt_time(double seconds);

extern const char *const START_NOT_BEFORE_END;
extern const char *const EDIT_FAILED;
extern const char *const NO_VIDEO_TRACK;
extern const char *const UNREADABLE_AUDIO;

// What FFmpeg's report of an input tells about it.
struct MediaInfo {
    double duration = 0.0; // 0 when not reported
    bool has_video = false;
    bool has_audio = false;
    int width = 0;
    int height = 0;
    double fps = 0.0;      // 0 when not reported
    QString video_codec;   // "h264"
    QString audio_codec;   // "aac"
};
MediaInfo _parse_media_info(const QString &report);

// Whether a file's streams can go into an MP4 as they are (a cut by stream
// copy): a video codec and, if any, an audio codec that MP4 carries.
bool _can_stream_copy(const MediaInfo &info);

// How a cut is made: decoded and encoded again from the exact start, or the
// streams copied as they are from the key frame at or before the start
// (instant, lossless, but the start moves to that key frame).
enum class CutMode { Exact, StreamCopy };

// The FFmpeg arguments (without the executable) of each edit; `output` is
// the file FFmpeg writes (the temporary name), always as MP4.
QStringList _cut_args(const QString &input, const QString &output, double start, double end, CutMode mode);
QStringList _concat_args(const QStringList &inputs, const std::vector<MediaInfo> &infos, const QString &output);
QStringList _remove_audio_args(const QString &input, const QString &output);
QStringList _replace_audio_args(const QString &video, const MediaInfo &video_info, const QString &audio,
                                const QString &output, double keep_original_volume, double new_audio_volume);

// The common frame of a join: the largest width and the largest height
// (rounded up to even, as H.264 in 4:2:0 needs), and the highest frame rate
// (30 when none is known).
struct CommonFrame {
    int width = 0;
    int height = 0;
    double fps = 0.0;
};
CommonFrame _common_frame(const std::vector<MediaInfo> &infos);

// Where FFmpeg writes before the result is complete: a hidden name beside the
// output (or in the work folder where FFmpeg needs ASCII paths), so that a
// failed or cancelled edit never leaves a half-written file under the name
// the user chose, nor destroys a file that was there.
QString _temp_output_for(const QString &output);

} // namespace video_editor

class VideoEditor {
public:
    struct Callbacks {
        std::function<void(const QString &message)> on_progress;
        std::function<void(const QString &output_path)> on_done;
        std::function<void(const QString &message)> on_error;
    };

    VideoEditor() = default;
    VideoEditor(const VideoEditor &) = delete;
    VideoEditor &operator=(const VideoEditor &) = delete;
    // Stops every running edit (FFmpeg is killed, the temporary output
    // removed) and waits for the workers.
    ~VideoEditor();

    // Each edit runs on its own worker thread and returns at once; the
    // callbacks run on that thread and exactly one of on_done / on_error
    // ends it ("Operação cancelada." when cancelled).
    void cut(const QString &input, const QString &output, double start, double end, Callbacks callbacks,
             video_editor::CutMode mode = video_editor::CutMode::Exact);
    void concat(const QStringList &inputs, const QString &output, Callbacks callbacks);
    void remove_audio(const QString &input, const QString &output, Callbacks callbacks);
    // A keep_original_volume above 0 mixes the video's own sound in.
    void replace_audio(const QString &video, const QString &audio, const QString &output,
                       double keep_original_volume = 0.0, double new_audio_volume = 1.0, Callbacks callbacks = {});

    // Whether a file can be cut by stream copy (reads its report: call it off
    // the interface thread). Nothing when the file cannot be read.
    static std::optional<bool> can_stream_copy(const QString &input);
    // The same on a worker: `on_result` gets the answer on that thread.
    void check_stream_copy(const QString &input, std::function<void(std::optional<bool>)> on_result);

    void cancel();
    void wait();
    bool busy() const;

    // The edits on the calling thread (what a worker does); they stop when
    // the job running on this thread is cancelled and throw KortavoError.
    // Each returns the output path.
    static QString _run_cut(const QString &input, const QString &output, double start, double end,
                            video_editor::CutMode mode, const std::function<void(const QString &)> &progress);
    static QString _run_concat(const QStringList &inputs, const QString &output,
                               const std::function<void(const QString &)> &progress);
    static QString _run_remove_audio(const QString &input, const QString &output,
                                     const std::function<void(const QString &)> &progress);
    static QString _run_replace_audio(const QString &video, const QString &audio, const QString &output,
                                      double keep_original_volume, double new_audio_volume,
                                      const std::function<void(const QString &)> &progress);

private:
    void start(std::function<QString(const std::function<void(const QString &)> &progress)> work,
               Callbacks callbacks);

    JobRunner runner_; // last: its jobs end before anything else goes
};
