#pragma once

#include <QString>
#include <QStringList>

#include "tools/job_runner.h"

#include <cstdint>
#include <functional>
#include <vector>

// Shrinks a batch of images: optional downscale to a maximum side (Lanczos),
// then re-encoding as progressive JPEG, WebP (method 6) or PNG (level 9),
// written beside each source as "{name}_otimizado.{ext}".
namespace image_optimizer {

// Accepted source extensions, lower case with the dot.
extern const QStringList SUPPORTED_EXTS;

// Output format ("JPEG", "PNG", "WEBP") → extension.
QString ext_by_format(const QString &format);

struct FormatChoice {
    QString label;
    QString value; // "auto", "jpeg", "png", "webp"
};
// The format drop-down, in order.
extern const std::vector<FormatChoice> OUTPUT_FORMATS;

struct Preset {
    QString label;
    int quality = 0;
    int max_side = 0; // 0: no limit
    QString format;   // a value of OUTPUT_FORMATS
    bool custom = false; // "Personalizado": changes nothing
    QString cli_name;    // name for kortavo-cli --preset
};
extern const std::vector<Preset> PRESETS;

struct Result {
    QString dst;
    std::int64_t original_size = 0;
    std::int64_t new_size = 0;
};

// Whether a path has an accepted extension.
bool is_supported(const QString &path);

} // namespace image_optimizer

class ImageOptimizer {
public:
    using Result = image_optimizer::Result;
    using ProgressCallback = std::function<void(const QString &text)>;
    using DoneCallback = std::function<void(const std::vector<Result> &results)>;
    using ErrorCallback = std::function<void(const QString &message)>;

    ImageOptimizer() = default;
    ImageOptimizer(const ImageOptimizer &) = delete;
    ImageOptimizer &operator=(const ImageOptimizer &) = delete;
    // Stops after the image in progress and waits for the worker.
    ~ImageOptimizer();

    // Starts the batch on a worker thread and returns at once. The callbacks
    // run on that thread; exactly one of on_done / on_error ends the job
    // ("Compressão cancelada." when it is cancelled; the images finished
    // before stay).
    void optimize(const QStringList &paths, int quality = 92, const QString &output_format = "auto",
                  int max_dimension = 0, ProgressCallback on_progress = {}, DoneCallback on_done = {},
                  ErrorCallback on_error = {});

    // Stops the running batch after the image in progress.
    void cancel();
    // Blocks until the current batch (if any) has ended.
    void wait();

    // Runs a batch on the calling thread (what the worker does); it stops
    // when the job running on this thread is cancelled.
    static void _run(const QStringList &paths, int quality, const QString &output_format, int max_dimension,
              const ProgressCallback &on_progress, const DoneCallback &on_done, const ErrorCallback &on_error);

    // Converts one image to `dst`. Throws KortavoError.
    static Result _optimize_one(const QString &path, int quality, const QString &output_format, int max_dimension,
                                const QString &dst);

    // "JPEG", "PNG" or "WEBP" for a source and a format value ("auto" follows
    // the source's extension). Throws on an unknown value.
    static QString _resolve_format(const QString &path, const QString &output_format);

    // One output path per source: "{stem}_otimizado{ext}" beside it, with a
    // "_2", "_3"... suffix where two outputs of the batch (or a source of the
    // batch) would otherwise share a name.
    static QStringList _output_paths(const QStringList &paths, const QString &output_format);

private:
    JobRunner runner_; // last: its job ends before anything else goes
};
