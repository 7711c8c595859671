/*
 * Turns a picture from a file, the clipboard or memory into RGB888, makes a small preview of it
 * and has Gemini read the text out of it. The free functions do the work and block their caller;
 * OcrExtractor wraps them in jobs, each going through _start, which settles what kind of error may
 * leave a job. The RGB image that open or adopt delivers is what extract expects back from the
 * caller. No image is kept between jobs, since every job captures copies of its inputs.
 */
#include "tools/ocr.h"

#include "tools/error.h"
#include "tools/image_codec.h"

#include <QMimeData>
#include <QUrl>

#include <cstdio>

namespace ocr {

const char *const OCR_PROMPT = "Extraia TODO o texto desta imagem.\n"
                               "\n"
                               "Regras:\n"
                               "- Responda APENAS com o texto extraído, preservando a estrutura (linhas, parágrafos)\n"
                               "- Mantenha o idioma original do texto\n"
                               "- Se houver tabelas, formate com | separadores\n"
                               "- Se não houver texto legível, responda: [nenhum texto encontrado]\n";

QImage to_rgb(const QImage &image)
{
    return image.convertToFormat(QImage::Format_RGB888);
}

QImage load_image(const QString &path)
{
    return to_rgb(image_codec::load(path));
}

QString first_file(const QMimeData *mime)
{
    if (!mime || !mime->hasUrls())
        return {};
    for (const QUrl &url : mime->urls())
        if (url.isLocalFile())
            return url.toLocalFile();
    return {};
}

std::optional<QImage> image_from_mime(const QMimeData *mime)
{
    if (!mime)
        return std::nullopt;
    // A clipboard may announce a picture that does not convert to a QImage; the null result then
    // falls through to the files instead of ending the search.
    if (mime->hasImage()) {
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        if (!image.isNull())
            return to_rgb(image);
    }
    const QString file = first_file(mime);
    if (file.isEmpty())
        return std::nullopt;
    // A copied file that is no image is an ordinary case, so the error goes to the log and the
    // caller gets the same answer as for a clipboard without a picture.
    try {
        return load_image(file);
    } catch (const KortavoError &e) {
        std::fprintf(stderr, "[ocr] clipboard file: %s\n", e.what());
        return std::nullopt;
    }
}

QImage preview(const QImage &rgb)
{
    // A wide 840x420 image comes out as 420x210. When the size already fits, copy() gives the
    // preview pixels of its own and skips a needless resampling.
    const QSize size = image_codec::fit_inside(rgb.size(), PREVIEW_SIZE);
    if (size == rgb.size())
        return rgb.copy();
    return image_codec::resample(rgb, size.width(), size.height(), image_codec::Filter::Lanczos);
}

QString extract(const QString &api_key, const QImage &rgb, const gemini_client::Progress &progress,
                const gemini_client::Sleeper &sleeper)
{
    // PNG loses nothing, so small letters reach the model as sharp as they are in the image. The
    // instructions go in as the first part and the image as the second.
    const QByteArray png = image_codec::encode_png(rgb, "imagem.png");
    std::vector<gemini::Part> parts = {gemini::Part::from_text(OCR_PROMPT),
                                       gemini::Part::from_bytes(png.toStdString(), "image/png")};
    return gemini_client::generate(api_key, gemini::Contents(std::move(parts)), progress, sleeper);
}

} // namespace ocr

OcrExtractor::~OcrExtractor()
{
    // Cancel comes first; waiting alone would hold the destructor until every request had run its
    // full course.
    runner_.cancel();
    runner_.wait();
}

void OcrExtractor::cancel()
{
    runner_.cancel();
}

void OcrExtractor::wait()
{
    runner_.wait();
}

void OcrExtractor::_start(std::function<void()> work, TextCallback on_error)
{
    // No wait for an earlier job: a second image may be opened while the
    // first still decodes (the screen keeps only the latest), and waiting
    // here would hold up the interface thread.
    runner_.start(
        [work = std::move(work)](const CancelToken &) {
            // A KortavoError carries a message already written for the user and passes unchanged.
            // Anything else is logged and replaced by a general message, so on_error never shows
            // the original text.
            try {
                work();
            } catch (const KortavoError &) {
                throw;
            } catch (const std::exception &e) {
                // Never a library's English text on the screen.
                std::fprintf(stderr, "[ocr] %s\n", e.what());
                throw KortavoError("Falha inesperada ao ler a imagem.");
            }
        },
        std::move(on_error));
}

void OcrExtractor::open(const QString &path, ImageCallback on_done, TextCallback on_error)
{
    _start(
        [path, on_done = std::move(on_done)] {
            const QImage rgb = ocr::load_image(path);
            const QImage small = ocr::preview(rgb);
            if (on_done)
                on_done(rgb, small);
        },
        std::move(on_error));
}

void OcrExtractor::adopt(const QImage &image, ImageCallback on_done, TextCallback on_error)
{
    _start(
        [image, on_done = std::move(on_done)] {
            // Checked inside the job, so an empty image is reported through on_error like the
            // other failures and adopt itself does not throw for it.
            if (image.isNull())
                throw KortavoError("Imagem vazia.");
            const QImage rgb = ocr::to_rgb(image);
            const QImage small = ocr::preview(rgb);
            if (on_done)
                on_done(rgb, small);
        },
        std::move(on_error));
}

void OcrExtractor::extract(const QString &api_key, const QImage &rgb, TextCallback on_progress, TextCallback on_done,
                           TextCallback on_error)
{
    // sleeper_ is copied when the job is made: a later set_sleeper changes only later jobs, and
    // the worker never reads the member while another thread sets it.
    _start(
        [api_key, rgb, on_progress = std::move(on_progress), on_done = std::move(on_done), sleeper = sleeper_] {
            const QString text = ocr::extract(api_key, rgb, on_progress, sleeper);
            if (on_done)
                on_done(text);
        },
        std::move(on_error));
}
