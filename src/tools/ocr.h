#pragma once

#include <QImage>
#include <QString>

#include <functional>
#include <optional>

#include "tools/gemini_client.h"
#include "tools/job_runner.h"

class QMimeData;

// Text out of an image (screenshot, photo, scan) by Gemini.
namespace ocr {

extern const char *const OCR_PROMPT;

// The preview fits inside this square, never enlarged.
inline constexpr int PREVIEW_SIZE = 420;

// Opens an image file as RGB. Throws KortavoError.
QImage load_image(const QString &path);

// The image of a clipboard: its picture, or else the first of its local files
// opened as an image; nothing when neither gives one. Reads the file, so call
// it off the interface thread when the clipboard holds files.
std::optional<QImage> image_from_mime(const QMimeData *mime);
// The first local file of a clipboard holding files (empty when none).
QString first_file(const QMimeData *mime);

// The image as RGB (alpha dropped).
QImage to_rgb(const QImage &image);
// A copy scaled down (Lanczos) to fit PREVIEW_SIZE, proportions kept.
QImage preview(const QImage &rgb);

// Sends the prompt and the image as PNG to Gemini; the reply text. Blocking;
// throws KortavoError.
QString extract(const QString &api_key, const QImage &rgb, const gemini_client::Progress &progress = {},
                const gemini_client::Sleeper &sleeper = {});

} // namespace ocr

// Opening and extraction jobs on the job runner; the callbacks run on its
// worker thread and exactly one of the done / error callbacks ends each job
// (a cancelled one with the error "Operação cancelada.").
class OcrExtractor {
public:
    using TextCallback = std::function<void(const QString &text)>;
    using ImageCallback = std::function<void(const QImage &rgb, const QImage &preview)>;

    OcrExtractor() = default;
    OcrExtractor(const OcrExtractor &) = delete;
    OcrExtractor &operator=(const OcrExtractor &) = delete;
    // Cancels the jobs still running (a request is abandoned) and joins them.
    ~OcrExtractor();

    // Opens a file as RGB and makes its preview.
    void open(const QString &path, ImageCallback on_done, TextCallback on_error);
    // Converts an image in memory (a pasted one) to RGB and makes its preview.
    void adopt(const QImage &image, ImageCallback on_done, TextCallback on_error);
    void extract(const QString &api_key, const QImage &rgb, TextCallback on_progress, TextCallback on_done,
                 TextCallback on_error);
    void cancel();
    // Blocks until every job started so far has ended.
    void wait();

    // How quota waits sleep; tests make them instant. Unset, they are
    // interruptible waits on the job's token.
    void set_sleeper(gemini_client::Sleeper sleeper) { sleeper_ = std::move(sleeper); }

private:
    void _start(std::function<void()> work, TextCallback on_error);

    gemini_client::Sleeper sleeper_;
    JobRunner runner_; // last: its jobs end before the rest goes away
};
