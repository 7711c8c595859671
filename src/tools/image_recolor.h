#pragma once

#include <QColor>
#include <QImage>
#include <QString>

#include "tools/job_runner.h"

#include <functional>
#include <vector>

// Recolours one image (typically a PNG icon) on straight, non-premultiplied
// RGBA, keeping the alpha channel: tint every visible pixel, replace one
// colour within a tolerance, or invert.
namespace image_recolor {

inline constexpr const char *MODE_TINT = "tint";
inline constexpr const char *MODE_REPLACE = "replace";
inline constexpr const char *MODE_INVERT = "invert";

struct ModeChoice {
    QString label;
    QString mode;
};
extern const std::vector<ModeChoice> MODES;

inline constexpr int PREVIEW_SIZE = 280;

struct Shortcut {
    QString label;
    QString hex;
};
extern const std::vector<Shortcut> COLOR_SHORTCUTS;

// "#rrggbb" in lower case.
QString color_to_hex(const QColor &color);
// Reads six hexadecimal digits, "#" optional; an invalid QColor otherwise.
QColor hex_to_rgb(const QString &text);

// The tolerance percentage (0–50) as a threshold on |ΔR|+|ΔG|+|ΔB|:
// int(tolerance / 100 × 765), fraction dropped.
int tolerance_threshold(int tolerance);

// "{v}%  ({hint})": exato ≤ 5, preciso ≤ 15, moderado ≤ 30, amplo above.
QString tolerance_label(int tolerance);

// Applies a mode to an image in memory; the result is Format_RGBA8888
// (straight alpha) or, without keep_alpha, RGB888 on white. An unknown mode
// changes nothing.
QImage apply(const QImage &image, const QString &mode, const QColor &target, const QColor &source, int tolerance,
             bool keep_alpha = true);

// The image scaled to fit a PREVIEW_SIZE square (Lanczos), never enlarged.
QImage preview(const QImage &image);

// Saves a result: .jpg/.jpeg on white at quality 92, anything else in the
// format of its extension with alpha. Throws KortavoError (unknown extension,
// unwritable folder); nothing is left behind on failure.
void save(const QImage &result, const QString &path);

} // namespace image_recolor

class ImageRecolor {
public:
    using DoneCallback = std::function<void(const QString &output_path)>;
    using ErrorCallback = std::function<void(const QString &message)>;

    ImageRecolor() = default;
    ImageRecolor(const ImageRecolor &) = delete;
    ImageRecolor &operator=(const ImageRecolor &) = delete;
    ~ImageRecolor();

    // Opens the file and recolours it; throws KortavoError.
    static QImage process(const QString &input_path, const QString &mode, const QColor &target_color,
                          const QColor &source_color, int tolerance, bool keep_alpha);

    // process() on a worker thread, saving "{name}_recolorida.png" beside the
    // source; exactly one callback ends the job, on that thread.
    void recolor(const QString &input_path, const QString &mode = image_recolor::MODE_TINT,
                 const QColor &target_color = QColor(255, 255, 255), const QColor &source_color = QColor(0, 0, 0),
                 int tolerance = 10, bool keep_alpha = true, DoneCallback on_done = {}, ErrorCallback on_error = {});

    // The screen's jobs, each on the worker thread with exactly one callback
    // at its end (on that thread): open an image (for the source preview),
    // recolour a file, save a result. A new job first waits for the last; a
    // job cancelled before it starts ends with on_error("Operação cancelada.").
    using ImageCallback = std::function<void(const QImage &image)>;
    void open_async(const QString &input_path, ImageCallback on_done, ErrorCallback on_error);
    void process_async(const QString &input_path, const QString &mode, const QColor &target_color,
                       const QColor &source_color, int tolerance, ImageCallback on_done, ErrorCallback on_error);
    void save_async(const QImage &result, const QString &path, DoneCallback on_done, ErrorCallback on_error);

    void cancel();
    void wait();

private:
    void _start(std::function<void()> work, ErrorCallback on_error);

    JobRunner runner_; // last: its job ends before anything else goes
};
