#pragma once

#include <QFrame>
#include <QImage>
#include <QString>

#include "tools/job_runner.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class FrameExtractor;
class QLabel;
class StatusLine;
namespace widgets {
class ImagePreview;
}

// The interval chooser of the video editor's cut tab: a preview of the frame
// under the playhead, the playhead time against the total, the start,
// selection and end times, and a strip of thumbnails of the whole video with
// a green start handle, a red end handle and a playhead. Frames are read by
// FrameExtractor on the widget's own job runner; the interface never waits for
// FFmpeg.
class TimelineWidget : public QFrame {
    Q_OBJECT
public:
    static constexpr int THUMB_HEIGHT = 64;
    static constexpr int HANDLE_WIDTH = 10;
    static constexpr int DEFAULT_THUMB_COUNT = 16;
    static constexpr int PREVIEW_W = 480;
    static constexpr int PREVIEW_H = 270;
    static const char *const HANDLE_IN;
    static const char *const HANDLE_OUT;
    static const char *const SELECTION_BORDER;
    static const char *const BG_COLOR;

    using SelectionCallback = std::function<void(double start, double end)>;

    explicit TimelineWidget(QWidget *parent = nullptr, int width = 720, SelectionCallback on_selection_change = {});
    ~TimelineWidget() override;

    // Starts loading a video and returns at once. A newer load always wins
    // over an older one that is still running.
    void load_video(const QString &path);

    double get_in_time() const { return in_time_; }
    double get_out_time() const { return out_time_; }
    double playhead() const { return playhead_; }
    double duration() const { return duration_; }
    QString video_path() const { return video_path_; }
    bool loading() const { return loading_; }
    int canvas_width() const { return canvas_width_; }

    // Seconds as HH:MM:SS (truncated; negative counts as 0).
    static QString fmt_time(double seconds);

    // The x of a time on the strip, and the time of an x.
    double x_of(double time) const;

    // For tests and the benchmark.
    QWidget *strip() const { return strip_; }
    widgets::ImagePreview *preview() const { return preview_; }
    QLabel *time_label() const { return time_label_; }
    QLabel *in_label() const { return in_label_; }
    QLabel *selection_label() const { return selection_label_; }
    QLabel *out_label() const { return out_label_; }
    StatusLine *loading_label() const { return loading_label_; }
    const std::vector<std::pair<double, QImage>> &thumbnails() const { return thumbs_; }
    // The most frame grabs that ran at the same time, and how many ran.
    int max_grabs_at_once() const { return max_grabs_at_once_; }
    int grabs_started() const { return grabs_started_; }

Q_SIGNALS:
    // A preview frame reached the screen (the time it shows).
    void preview_shown(double time);

private:
    friend class TimelineStrip;
    enum class Drag { None, In, Out, Playhead };

    void paint_strip(class QPainter &painter) const;
    void press(double x);
    void move_to(double x);
    void release();
    void apply_position(double x);
    void strip_resized(int width);
    void request_preview(double time);
    void start_next_grab();
    void grab_finished(int seq, int load_seq, double time, const QImage &frame);
    void loaded(int load_seq, std::shared_ptr<FrameExtractor> extractor, std::vector<std::pair<double, QImage>> thumbs);
    void load_failed(int load_seq, const QString &message);
    void notify();

    SelectionCallback on_selection_change_;
    int canvas_width_;
    std::shared_ptr<FrameExtractor> extractor_; // owned by the interface thread
    QString video_path_;
    double duration_ = 0, in_time_ = 0, out_time_ = 0, playhead_ = 0;
    std::vector<std::pair<double, QImage>> thumbs_;
    Drag drag_ = Drag::None;
    bool loading_ = false;

    // Raised on the interface thread only: a result carrying an older number
    // is stale.
    int load_seq_ = 0;
    int preview_seq_ = 0;
    int shown_seq_ = 0;
    // One grab at a time: the one in flight, and the newest request waiting
    // for it (older waiting requests are replaced, never run).
    bool grab_in_flight_ = false;
    std::optional<std::pair<int, double>> pending_;
    std::atomic<int> grabs_running_{0};
    std::atomic<int> max_grabs_at_once_{0};
    int grabs_started_ = 0;

    widgets::ImagePreview *preview_ = nullptr;
    QLabel *time_label_ = nullptr;
    QLabel *in_label_ = nullptr;
    QLabel *selection_label_ = nullptr;
    QLabel *out_label_ = nullptr;
    QWidget *strip_ = nullptr;
    StatusLine *loading_label_ = nullptr;

    JobRunner runner_; // last: its jobs end before anything else goes
};
