#pragma once

#include <QImage>
#include <QRegularExpression>
#include <QSize>
#include <QString>

#include "tools/job_runner.h"
#include "tools/process_runner.h"

#include <optional>
#include <utility>
#include <vector>

// Single frames of a video as in-memory images, for timelines and pickers.
namespace frame_extractor {

inline constexpr unsigned NO_WINDOW = 0;
extern const QRegularExpression _DURATION_RE;
// "Video: ... 1280x720": the first WxH (2 to 5 digits each) after a space on
// the "Video:" line.
extern const QRegularExpression _SIZE_RE;

inline constexpr int GRAB_TIMEOUT_MS = 30000;
// Thumbnails are taken several frames to one FFmpeg run, a few runs at once.
inline constexpr int THUMBNAIL_BATCH = 4;
inline constexpr int THUMBNAIL_PARALLEL = 2;

extern const char *const UNREADABLE_VIDEO;

// (width, height) of a "Video:" line in FFmpeg's report, or nothing.
std::optional<QSize> _parse_size(const QString &report);

} // namespace frame_extractor

class FrameExtractor {
public:
    // Opens a video: requires FFmpeg (its error passes through), makes the
    // ASCII-safe copy and reads duration and size. Throws KortavoError with
    // UNREADABLE_VIDEO when FFmpeg reports neither.
    explicit FrameExtractor(const QString &path);
    FrameExtractor(const FrameExtractor &) = delete;
    FrameExtractor &operator=(const FrameExtractor &) = delete;
    ~FrameExtractor();

    QString path;
    double duration = 0.0;
    int width = 0;
    int height = 0;

    // The frame at a time (clamped to 0 .. duration − 0.05), scaled down to fit
    // `max_size` when given; a null image when none could be produced (also
    // once the extractor is closed or the job running on this thread is
    // cancelled). Each call is its own short FFmpeg run, so calls may come in
    // any order and from several threads.
    QImage get_frame(double time_sec, std::optional<QSize> max_size = std::nullopt) const;

    // `count` frames at the centres of equal slices of the video, with their
    // times, in order, each the same image get_frame gives for its time;
    // frames that fail are skipped. Stops early when the calling job is
    // cancelled.
    std::vector<std::pair<double, QImage>> get_thumbnails(int count, std::optional<QSize> max_size = std::nullopt) const;

    // Deletes the temporary copy (once) and stops grabs still running.
    void close();

    QString ffmpeg_path() const { return exe_; }
    QString input_path() const { return safe_path_; }
    QString temp_copy() const { return copy_; }

private:
    process_runner::Result run_ffmpeg(const QStringList &args) const;
    double clamp_time(double time_sec) const;
    static QImage fit(QImage image, std::optional<QSize> max_size);
    // The frames at `times` from one FFmpeg run, into `images` (same size);
    // a frame the run missed is grabbed alone.
    void grab_several(const std::vector<double> &times, std::vector<QImage> &images,
                      std::optional<QSize> max_size) const;

    QString exe_;
    QString safe_path_;
    QString copy_;
    // Cancelled by close(): stops every grab, running or to come.
    CancelToken closing_;
};
