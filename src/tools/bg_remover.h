#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include "tools/job_runner.h"

#include <functional>
#include <memory>

class EngineHost;

// Background removal for a batch of images, written beside each source as
// "{name}_sem_fundo.png" (numbered where two of a batch would share a name,
// see output_paths): the logo mode removes a flat border colour natively
// (logo_bg); the photo mode cuts out subjects with the "u2net" model of the
// "remover-fundo" component, hosted in the component runtime and kept loaded
// between runs.
namespace bg_remover {

inline constexpr const char *COMPONENT_ID = "remover-fundo";
inline constexpr const char *MODEL = "u2net";
inline constexpr const char *HISTORY_TOOL = "Remover Fundo";

// Extensions (lower case) accepted from a drop.
extern const QStringList IMAGE_EXTS;
inline constexpr int PREVIEW_SIZE = 300;

inline constexpr int MIN_TOLERANCE = 10;
inline constexpr int MAX_TOLERANCE = 80;
inline constexpr int TOLERANCE_STEP = 5;

// The source's folder + its name without extension + "_sem_fundo.png".
QString output_path(const QString &source);

// The outputs of a batch, in order: output_path of each source, except that
// where two outputs, or an output and a source of the batch, would share a
// name, "_2", "_3"... follow "_sem_fundo" ("logo.png" and "logo.jpg" give
// "logo_sem_fundo.png" and "logo_sem_fundo_2.png").
QStringList output_paths(const QStringList &sources);

// The paths whose lower-case extension is in IMAGE_EXTS, in order.
QStringList image_files(const QStringList &paths);

// The image scaled to fit a PREVIEW_SIZE square (Lanczos), never enlarged.
QImage preview(const QImage &image);

} // namespace bg_remover

class BgRemover {
public:
    enum class Mode { Logo, Photo };

    struct Callbacks {
        std::function<void(const QString &text)> on_status;
        // The files written, in order, and the first one's image.
        std::function<void(const QStringList &written, const QImage &first_result)> on_done;
        std::function<void(const QString &message)> on_error;
    };

    BgRemover();
    ~BgRemover();
    BgRemover(const BgRemover &) = delete;
    BgRemover &operator=(const BgRemover &) = delete;

    // Processes the files in order on a worker thread, writing each result to
    // output_paths(files) and adding it to the history; the first failure
    // stops the batch (earlier outputs stay).
    // Exactly one of on_done / on_error ends the job, on that thread; a
    // cancelled batch ends with on_error("Operação cancelada."). A missing
    // component fails with the "[COMPONENTE:remover-fundo]" marker. A new
    // batch first waits for the last.
    void process(const QStringList &files, Mode mode, int tolerance, Callbacks cb);

    // One image through the model; blocking. Throws KortavoError.
    QImage remove_with_model(const QString &path, const std::function<void(const QString &)> &on_status = {});

    // Opens an image and scales it for a preview on a thread of its own (a
    // running batch does not delay it); on_done gets the preview there, and
    // nothing is called when the file cannot be opened or the preview is
    // cancelled.
    void open_preview(const QString &path, std::function<void(const QImage &preview)> on_done);

    // Cancels the batch (its model request is stopped) and the previews.
    void cancel();
    // Blocks until the batch and the previews have ended.
    void wait();

private:
    // Starts the host and creates the model session unless both are there.
    void _load_model(const std::function<void(const QString &)> &on_status);

    std::unique_ptr<EngineHost> host_;
    bool model_loaded_ = false; // touched only by the one running job
    // Last: their jobs end before the host goes. Previews have a runner of
    // their own so that waiting for the last batch never waits for them.
    JobRunner preview_runner_;
    JobRunner runner_;
};
