#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include "tools/job_runner.h"

#include <functional>
#include <optional>
#include <vector>

// One MP4 out of an ordered mix of photos and short videos, in a single
// FFmpeg run: every item fills the frame, photos get a slow centred zoom
// (Ken Burns), items are joined by a cross-fade or by hard cuts, and music
// and/or a narration play under the picture.
namespace slideshow {

struct Transition {
    QString label; // what the screen shows: "Fade (suave)"
    QString name;  // FFmpeg's xfade name, or CUT
};
// In the order of the screen's drop-down.
extern const std::vector<Transition> TRANSITIONS;
// Not an FFmpeg name: hard cuts, no transition.
inline constexpr const char *CUT = "_cut";

struct FrameSize {
    QString label;
    int width;
    int height;
};
extern const std::vector<FrameSize> SIZES;

// Lower-case extensions of the items that are videos; everything else is a photo.
extern const QStringList VIDEO_EXTS;

extern const char *const NO_ITEMS;
extern const char *const BUILD_FAILED; // followed by a line feed and FFmpeg's last lines

// The transition name of a label (or the name itself), empty when unknown.
QString transition_name(const QString &label_or_name);

bool is_video(const QString &path);

// The seconds per photo that make the picture last as long as the narration
// plus `tail`: the transitions overlap neighbouring items, so each of the
// n - 1 overlaps is added back.
double fit_per_image(double narration_seconds, int n_items, double trans_dur = 0.7, bool cut = false,
                     double tail = 0.5);

// Duration in seconds of an audio or video file, 0.0 when it cannot be read.
// Runs FFmpeg: call it off the interface thread where it can take long.
double audio_duration(const QString &path);
// The seconds of the first "Duration: H:MM:SS.ss" of an FFmpeg report, 0.0 without.
double _report_duration(const QString &report);

struct Options {
    double per_image = 2.5;
    QString transition = "fade";
    double trans_dur = 0.7;
    int width = 1080;
    int height = 1920;
    int fps = 30;
    QString music;
    QString narration;
    double music_volume = 0.22;
    bool ken_burns = true;
    double video_max = 12.0;
    double fade_out = 3.0;
    std::function<void(const QString &message)> on_progress;
};

// Builds the video on the calling thread and returns the output path. Throws
// KortavoError (JobCancelled when the job running on this thread is cancelled,
// which also stops FFmpeg). Nothing is left behind but the output file; a
// failed or cancelled build leaves whatever was at `output` untouched.
QString build_slideshow(const QStringList &items, const QString &output, const Options &options = {});

// --- the pieces of a build, exposed for the tests and the benchmark -------

struct Segment {
    bool video = false;
    QString file;        // the prepared file in the work folder
    double duration = 0; // seconds
    bool ken_burns = false;
};

// How a photo's zoom is drawn. Zoompan is FFmpeg's own filter: it cuts the
// zoomed window out of every frame and builds a new scaler to enlarge it.
// ScaleCrop enlarges the whole frame by the zoom and cuts the centre.
enum class Motion { Zoompan, ScaleCrop };
inline constexpr Motion DEFAULT_MOTION = Motion::Zoompan;

// The zoom of output frame k (from 0) of a photo: it grows by ZOOM_STEP a
// frame up to ZOOM_MAX, the same for every photo.
inline constexpr double ZOOM_STEP = 0.0009;
inline constexpr double ZOOM_MAX = 1.15;
double zoom_at(int frame);

// max(0.2, min(trans_dur, per_image - 0.2)).
double _clamp_transition(double trans_dur, double per_image);

// Length of the picture: the durations added up, minus the overlaps of the
// transitions unless the items are joined by cuts.
double _total_length(const std::vector<Segment> &segments, double trans_dur, bool cuts);

// The start of each transition (step j from 1): where everything joined so
// far ends, minus one transition time.
std::vector<double> _xfade_offsets(const std::vector<Segment> &segments, double trans_dur);

// The video part of the filter graph; its output is "[vout]".
QString _build_filter(const std::vector<Segment> &segments, int width, int height, int fps,
                      const QString &transition, double trans_dur, bool cuts, Motion motion = DEFAULT_MOTION);

// The chain that moves one photo (without the leading comma).
QString _ken_burns_chain(int width, int height, int fps, Motion motion);

// The sound part (appended to the graph) and its output label; both empty
// when the video has no sound. Narration alone is mapped straight from its
// input ("2:a").
struct Sound {
    QString graph;
    QString map;
};
Sound _build_sound(int narration_input, int music_input, double music_volume, double total, double fade_out);

// The FFmpeg arguments, without the executable, writing to `output`.
QStringList _build_args(const std::vector<Segment> &segments, const QString &narration, const QString &music,
                        const QString &output, const Options &options, double trans_dur, bool cuts,
                        Motion motion = DEFAULT_MOTION);

// "Gerando vídeo... N%" for a progress line of FFmpeg, capped at 99.
std::optional<QString> _progress_message(const QString &line, double total);

// A photo opened upright (EXIF orientation applied), without alpha, and —
// when `cover` is valid — scaled to cover that frame and cut to it from the
// centre, as the graph's scale and crop would do on every frame. Throws
// KortavoError naming the file (HEIC gets its own explanation).
QImage _prepare_photo(const QString &path, const QSize &cover = {});

// A small picture of an item for the screen's list: the photo upright, in RGB,
// shrunk to fit side × side; null for a video or a file that cannot be read.
QImage thumbnail(const QString &path, int side = 64);

} // namespace slideshow

// Runs build_slideshow as a job on its own worker thread; the callbacks run
// on that thread and exactly one of on_done / on_error ends every build
// ("Operação cancelada." when it is cancelled).
class SlideshowBuilder {
public:
    struct Callbacks {
        std::function<void(const QString &message)> on_progress;
        std::function<void(const QString &output_path)> on_done;
        std::function<void(const QString &message)> on_error;
    };

    SlideshowBuilder() = default;
    SlideshowBuilder(const SlideshowBuilder &) = delete;
    SlideshowBuilder &operator=(const SlideshowBuilder &) = delete;
    // Stops a running build (FFmpeg killed, work folder removed) and waits.
    ~SlideshowBuilder();

    // `options.on_progress` is replaced by `callbacks.on_progress`. With
    // `fit_to_narration`, the narration's length is read first (on the
    // worker) and, when it can be, the photo time becomes fit_per_image of it.
    void build(const QStringList &items, const QString &output, slideshow::Options options, Callbacks callbacks,
               bool fit_to_narration = false);
    void cancel();
    void wait();
    bool busy() const;

private:
    JobRunner runner_; // last: its jobs end before anything else goes
};
