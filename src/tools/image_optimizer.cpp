/*
 * Takes a batch of images through decoding, optional downscaling, re-encoding and writing, one
 * after another on a worker thread. optimize() copies its arguments into a job for runner_, and
 * that job calls the static _run(), which uses no member and can also be called directly. _run()
 * settles the output paths first, then hands each source and its path to _optimize_one(). Both
 * steps ask _resolve_format(), so a file's extension and its encoding agree. The first failure
 * ends the batch.
 */
#include "tools/image_optimizer.h"

#include "tools/error.h"
#include "tools/image_codec.h"
#include "tools/paths.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

namespace image_optimizer {

const QStringList SUPPORTED_EXTS = {".jpg", ".jpeg", ".png", ".webp", ".bmp", ".tif", ".tiff"};

const std::vector<FormatChoice> OUTPUT_FORMATS = {
    {"Manter original", "auto"},
    {"JPEG", "jpeg"},
    {"PNG", "png"},
    {"WebP — máxima compressão", "webp"},
};

const std::vector<Preset> PRESETS = {
    {"🚀 Web / WhatsApp (máxima redução)", 80, 1920, "webp", false, "web"},
    {"📧 E-mail / Compartilhar", 82, 2048, "jpeg", false, "email"},
    {"💾 Backup (alta qualidade)", 90, 2560, "auto", false, "backup"},
    {"🎨 Sem redimensionar (lossless)", 92, 0, "auto", false, "original"},
    {"⚙️ Personalizado", 0, 0, QString(), true, QString()},
};

// Expects the upper-case names _resolve_format() returns; a lower-case value from OUTPUT_FORMATS
// such as "jpeg" matches nothing and gives an empty extension.
QString ext_by_format(const QString &format)
{
    if (format == "JPEG")
        return ".jpg";
    if (format == "PNG")
        return ".png";
    if (format == "WEBP")
        return ".webp";
    return {};
}

bool is_supported(const QString &path)
{
    const QFileInfo info(path);
    const QString suffix = info.suffix().toLower();
    // ".png" alone is a hidden file without an extension, not a PNG.
    return !suffix.isEmpty() && !info.completeBaseName().isEmpty() && SUPPORTED_EXTS.contains("." + suffix);
}

} // namespace image_optimizer

// cancel() has to come before wait(), or the destructor would sit through the rest of the batch.
ImageOptimizer::~ImageOptimizer()
{
    runner_.cancel();
    runner_.wait();
}

void ImageOptimizer::cancel()
{
    runner_.cancel();
}

void ImageOptimizer::wait()
{
    runner_.wait();
}

// A second call does not wait for the first: runner_ gives each batch its own thread, so two
// batches can overlap.
void ImageOptimizer::optimize(const QStringList &paths, int quality, const QString &output_format, int max_dimension,
                              ProgressCallback on_progress, DoneCallback on_done, ErrorCallback on_error)
{
    runner_.start([paths, quality, output_format, max_dimension, on_progress = std::move(on_progress),
                   on_done = std::move(on_done), on_error = std::move(on_error)](const CancelToken &) {
        _run(paths, quality, output_format, max_dimension, on_progress, on_done, on_error);
    });
}

QString ImageOptimizer::_resolve_format(const QString &path, const QString &output_format)
{
    const QString value = output_format.toLower();
    if (value == "auto") {
        const QString suffix = QFileInfo(path).suffix().toLower();
        if (suffix == "png")
            return "PNG";
        if (suffix == "webp")
            return "WEBP";
        // Formats without an encoder here end up as JPEG: "scan.tiff" under "auto" is written as
        // .jpg.
        return "JPEG";
    }
    if (value == "jpeg" || value == "jpg")
        return "JPEG";
    if (value == "png")
        return "PNG";
    if (value == "webp")
        return "WEBP";
    throw KortavoError("Formato de saída desconhecido: \"" + output_format + "\". Use auto, jpeg, png ou webp.");
}

QStringList ImageOptimizer::_output_paths(const QStringList &sources, const QString &output_format)
{
    // The extension is worked out per source because "auto" can differ within a batch. With
    // "webp", a.png and a.jpg both lead to a_otimizado.webp, and the second gets a suffix.
    return ::paths::batch_output_paths(sources, "_otimizado", [&](const QString &p) {
        return image_optimizer::ext_by_format(_resolve_format(p, output_format));
    });
}

ImageOptimizer::Result ImageOptimizer::_optimize_one(const QString &path, int quality, const QString &output_format,
                                                     int max_dimension, const QString &dst)
{
    const QString format = _resolve_format(path, output_format);
    const std::int64_t original_size = QFileInfo(path).size();
    QImage image = image_codec::load(path);

    const QSize target = image_codec::fit_inside(image.size(), max_dimension);
    if (target != image.size())
        image = image_codec::resample(image, target.width(), target.height(), image_codec::Filter::Lanczos);

    // Out-of-range values are pulled in, so 0 encodes at 1 and 150 at 100. PNG ignores the
    // quality.
    const int q = std::clamp(quality, 1, 100);
    QByteArray bytes;
    if (format == "JPEG")
        bytes = image_codec::encode_jpeg(image, q, /*progressive=*/true, path);
    else if (format == "WEBP")
        bytes = image_codec::encode_webp(image, q, 6, path);
    else
        bytes = image_codec::encode_png(image, path);
    image_codec::write_file(dst, bytes);
    return Result{dst, original_size, QFileInfo(dst).size()};
}

void ImageOptimizer::_run(const QStringList &paths, int quality, const QString &output_format, int max_dimension,
                          const ProgressCallback &on_progress, const DoneCallback &on_done,
                          const ErrorCallback &on_error)
{
    // The runner makes the job's token current on its thread, which is why the lambda in
    // optimize() can ignore its parameter.
    const CancelToken token = job::current();
    std::vector<Result> results;
    try {
        const QStringList outputs = _output_paths(paths, output_format);
        for (qsizetype i = 0; i < paths.size(); ++i) {
            if (token.cancelled())
                throw KortavoError("Compressão cancelada.");
            // The file name is filled in last, so a "%1" inside it is not taken for a placeholder.
            if (on_progress)
                on_progress(QString("Processando %1/%2: %3").arg(i + 1).arg(paths.size()).arg(QFileInfo(paths[i]).fileName()));
            results.push_back(_optimize_one(paths[i], quality, output_format, max_dimension, outputs[i]));
        }
    } catch (const KortavoError &e) {
        if (on_error)
            on_error(QString::fromUtf8(e.what()));
        return;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[image_optimizer] %s\n", e.what());
        if (on_error)
            on_error("Falha inesperada ao comprimir as imagens.");
        return;
    }
    // Outside the try block, so an exception thrown by on_done cannot trigger on_error as well.
    if (on_done)
        on_done(results);
}
