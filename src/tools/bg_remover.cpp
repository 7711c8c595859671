/*
 * Removes image backgrounds either by a solid-colour method inside this process or with a model
 * run in a separate engine host. A batch goes through process: output names are fixed first, then
 * each image is loaded, cut out, saved as PNG and added to the history in turn. Previews use a
 * runner of their own, so they do not wait for a batch. The host and the model_loaded_ flag are
 * shared by successive batches, which is why these must not overlap.
 */
#include "tools/bg_remover.h"

#include "tools/components.h"
#include "tools/engine_host.h"
#include "tools/error.h"
#include "tools/error_text.h"
#include "tools/history.h"
#include "tools/image_codec.h"
#include "tools/paths.h"
#include "tools/logo_bg.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>

namespace bg_remover {

const QStringList IMAGE_EXTS = {".png", ".jpg", ".jpeg", ".webp", ".bmp", ".tif", ".tiff"};

QString output_path(const QString &source)
{
    const QFileInfo info(source);
    return QDir(info.absolutePath()).filePath(info.completeBaseName() + "_sem_fundo.png");
}

QStringList output_paths(const QStringList &sources)
{
    return paths::batch_output_paths(sources, "_sem_fundo", [](const QString &) { return QString(".png"); });
}

// Judges by extension alone, in any letter case, so "foto.PNG" passes without being opened. Order
// and duplicates are kept.
QStringList image_files(const QStringList &paths)
{
    QStringList images;
    for (const QString &p : paths) {
        const QString suffix = QFileInfo(p).suffix().toLower();
        if (!suffix.isEmpty() && IMAGE_EXTS.contains("." + suffix))
            images << p;
    }
    return images;
}

QImage preview(const QImage &image)
{
    const QSize size = image_codec::fit_inside(image.size(), PREVIEW_SIZE);
    // An image whose fitted size is unchanged is returned as it is, which spares a needless
    // resampling.
    if (size == image.size())
        return image;
    return image_codec::resample(image, size.width(), size.height(), image_codec::Filter::Lanczos);
}

} // namespace bg_remover

namespace {

const QString COMPONENT_MISSING =
    error_text::component_marker(bg_remover::COMPONENT_ID) + " Remover Fundo por IA precisa de um componente.";

// The engine host's failure, or the component marker when the runtime or the
// model runner's modules are not installed.
[[noreturn]] void rethrow_host_error(const KortavoError &e)
{
    const QString text = e.text();
    // Both names are Python's exceptions for a failed import. They count only at the start of the
    // text, so a message that mentions one further on is passed along unchanged.
    if (components::runtime_python().empty() || text.startsWith("ModuleNotFoundError")
        || text.startsWith("ImportError"))
        throw KortavoError(COMPONENT_MISSING);
    throw e;
}

void save_png(const QImage &image, const QString &path)
{
    image_codec::write_file(path, image_codec::encode_png(image, QFileInfo(path).fileName()));
}

} // namespace

BgRemover::BgRemover() : host_(std::make_unique<EngineHost>()) {}

BgRemover::~BgRemover()
{
    // A running model request kills the host when its job is cancelled.
    cancel();
    // Batch jobs use `this` and the host, so both runners must be idle before the members are
    // destroyed.
    wait();
}

void BgRemover::cancel()
{
    runner_.cancel();
    preview_runner_.cancel();
}

void BgRemover::wait()
{
    runner_.wait();
    preview_runner_.wait();
}

// The job captures only the path and the callback, not the object. A file that cannot be loaded is
// logged and on_done is simply not called.
void BgRemover::open_preview(const QString &path, std::function<void(const QImage &)> on_done)
{
    preview_runner_.start([path, on_done = std::move(on_done)](const CancelToken &token) {
        try {
            const QImage small = bg_remover::preview(image_codec::load(path));
            // A preview cancelled while loading is thrown away, so a late result does not reach
            // the caller.
            if (on_done && !token.cancelled())
                on_done(small);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[bg_remover] preview: %s\n", e.what());
        }
    });
}

void BgRemover::_load_model(const std::function<void(const QString &)> &on_status)
{
    if (components::runtime_python().empty())
        throw KortavoError(COMPONENT_MISSING);
    // The flag alone is not enough: a cancelled request kills the host while the flag stays true,
    // and a new host starts without the model.
    if (model_loaded_ && host_->running())
        return;
    try {
        if (on_status)
            on_status("Carregando modelo de IA (1ª vez baixa ~170 MB)...");
        host_->request(QJsonObject{{"op", "rembg_load"}, {"model", bg_remover::MODEL}});
        // Set only after the request returned without throwing, so a failed load is tried again
        // next time.
        model_loaded_ = true;
    } catch (const KortavoError &e) {
        model_loaded_ = false;
        rethrow_host_error(e);
    }
}

QImage BgRemover::remove_with_model(const QString &path, const std::function<void(const QString &)> &on_status)
{
    _load_model(on_status);
    // The model reads the file itself, so it must exist and be an image we
    // could open too; the runner's own errors are less clear.
    image_codec::load(path);
    QTemporaryDir tmp;
    if (!tmp.isValid())
        throw KortavoError("Não foi possível criar uma pasta temporária para o recorte.");
    // The host hands its result over as a file. The folder vanishes when this method returns, so
    // the image is loaded into memory before that.
    const QString out = tmp.filePath("recorte.png");
    try {
        host_->request(QJsonObject{{"op", "remove_background"},
                                   {"model", bg_remover::MODEL},
                                   {"path", QFileInfo(path).absoluteFilePath()},
                                   {"output", out}});
    } catch (const KortavoError &e) {
        rethrow_host_error(e);
    }
    return image_codec::load(out).convertToFormat(QImage::Format_RGBA8888);
}

void BgRemover::process(const QStringList &files, Mode mode, int tolerance, Callbacks cb)
{
    // Batches follow each other: the host and model_loaded_ serve one at a time.
    runner_.wait();
    runner_.start([this, files, mode, tolerance, cb = std::move(cb)](const CancelToken &token) {
        const auto status = [&](const QString &text) {
            if (cb.on_status)
                cb.on_status(text);
        };
        try {
            // Named for the whole batch before anything is written, so no
            // result lands on a source still to be read or on another result.
            const QStringList outputs = bg_remover::output_paths(files);
            QStringList written;
            QImage first_result;
            // Loading up front reports a missing component before any image is touched. The later
            // call in remove_with_model then returns at once, unless the host has stopped in
            // between.
            if (mode == Mode::Photo)
                _load_model(status);
            for (int i = 0; i < files.size(); ++i) {
                token.throw_if_cancelled();
                status(QString("Processando %1/%2...").arg(i + 1).arg(files.size()));
                const QImage result = mode == Mode::Logo
                                          ? logo_bg::remove_solid_bg(image_codec::load(files[i]), tolerance)
                                          : remove_with_model(files[i], status);
                // Results are saved one by one, so an error on the third image leaves the first
                // two on disk but ends the batch without on_done.
                save_png(result, outputs[i]);
                history::add(bg_remover::HISTORY_TOOL, outputs[i], QFileInfo(outputs[i]).fileName());
                // Only the first result is kept in memory for on_done; the others are passed as
                // paths. An empty list of files yields no paths and a null image.
                if (written.isEmpty())
                    first_result = result;
                written << outputs[i];
            }
            if (cb.on_done)
                cb.on_done(written, first_result);
        } catch (const KortavoError &e) {
            std::fprintf(stderr, "[bg_remover] %s\n", e.what());
            if (cb.on_error)
                cb.on_error(e.text());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[bg_remover] %s\n", e.what());
            if (cb.on_error)
                cb.on_error("Falha inesperada ao remover o fundo.");
        }
    });
}
