/*
 * Recolours an image by rewriting the colour bytes of each RGBA pixel and leaving its alpha alone.
 * apply() does the pixel work in memory, and process() puts decoding in front of it. The
 * asynchronous methods wrap these steps in a closure and pass it to _start(), which lets the
 * previous job end, runs the closure on a worker of runner_ and turns exceptions into on_error.
 * The closures own copies of their arguments, so no image or setting is shared between jobs.
 */
#include "tools/image_recolor.h"

#include "tools/error.h"
#include "tools/image_codec.h"

#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace image_recolor {

const std::vector<ModeChoice> MODES = {
    {"🎨 Tinta (recolore tudo)", MODE_TINT},
    {"🔄 Substituir cor específica", MODE_REPLACE},
    {"🌗 Inverter cores", MODE_INVERT},
};

const std::vector<Shortcut> COLOR_SHORTCUTS = {
    {"Preto", "#000000"}, {"Branco", "#FFFFFF"}, {"Vermelho", "#E74C3C"}, {"Azul", "#1F6FEB"}, {"Verde", "#27AE60"},
};

// Each channel is padded to two digits, so 10 becomes "0a" and not "a". Alpha is dropped.
QString color_to_hex(const QColor &color)
{
    return QString("#%1%2%3")
        .arg(color.red(), 2, 16, QChar('0'))
        .arg(color.green(), 2, 16, QChar('0'))
        .arg(color.blue(), 2, 16, QChar('0'))
        .toLower();
}

QColor hex_to_rgb(const QString &text)
{
    QString digits = text.trimmed();
    if (digits.startsWith('#'))
        digits.remove(0, 1);
    // Short forms such as "#FFF" are refused here, not expanded.
    if (digits.size() != 6)
        return {};
    bool ok = false;
    const uint value = digits.toUInt(&ok, 16);
    if (!ok)
        return {};
    // Red sits in the top byte: "1F6FEB" gives 31, 111, 235.
    return QColor((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

int tolerance_threshold(int tolerance)
{
    // 765 is 3 × 255, the largest possible sum of the three differences. Multiplying first matters
    // in integer arithmetic: 10 gives 7650 / 100 = 76, while 10 / 100 would already be 0.
    return tolerance * 765 / 100;
}

QString tolerance_label(int tolerance)
{
    const char *hint = tolerance <= 5 ? "exato" : tolerance <= 15 ? "preciso" : tolerance <= 30 ? "moderado" : "amplo";
    return QString("%1%  (%2)").arg(tolerance).arg(hint);
}

QImage apply(const QImage &image, const QString &mode, const QColor &target, const QColor &source, int tolerance,
             bool keep_alpha)
{
    // Straight alpha: a premultiplied format would zero the colour of fully
    // transparent pixels, which replace and invert must keep.
    QImage out = image.convertToFormat(QImage::Format_RGBA8888);
    // A null input image also ends here, since converting it gives another null image.
    if (out.isNull())
        throw KortavoError("Memória insuficiente para processar a imagem.");
    const uchar tr = static_cast<uchar>(target.red()), tg = static_cast<uchar>(target.green()),
                tb = static_cast<uchar>(target.blue());
    const int sr = source.red(), sg = source.green(), sb = source.blue();
    const int threshold = tolerance_threshold(tolerance);
    const int width = out.width();
    for (int y = 0; y < out.height(); ++y) {
        // The pointer is fetched anew for each row because rows may be padded. The bytes of
        // RGBA8888 lie in the order R, G, B, A on every platform, so p[3] is alpha.
        uchar *p = out.scanLine(y);
        // Partly transparent pixels take the full target colour and keep their alpha, so smooth
        // edges stay smooth.
        if (mode == MODE_TINT) {
            for (int x = 0; x < width; ++x, p += 4)
                if (p[3] > 0) {
                    p[0] = tr;
                    p[1] = tg;
                    p[2] = tb;
                }
        } else if (mode == MODE_REPLACE) {
            // Alpha plays no part in the match. With a black source and tolerance 10 the threshold
            // is 76: (30, 30, 16) is replaced, (30, 30, 17) is not.
            for (int x = 0; x < width; ++x, p += 4)
                if (std::abs(p[0] - sr) + std::abs(p[1] - sg) + std::abs(p[2] - sb) <= threshold) {
                    p[0] = tr;
                    p[1] = tg;
                    p[2] = tb;
                }
        } else if (mode == MODE_INVERT) {
            for (int x = 0; x < width; ++x, p += 4) {
                p[0] = static_cast<uchar>(255 - p[0]);
                p[1] = static_cast<uchar>(255 - p[1]);
                p[2] = static_cast<uchar>(255 - p[2]);
            }
        }
    }
    return keep_alpha ? out : image_codec::flatten_on_white(out);
}

QImage preview(const QImage &image)
{
    const QSize size = image_codec::fit_inside(image.size(), PREVIEW_SIZE);
    if (size == image.size())
        return image;
    return image_codec::resample(image, size.width(), size.height(), image_codec::Filter::Lanczos);
}

// Encoding finishes before write_file() is called, so an unknown extension throws with the
// destination untouched.
void save(const QImage &result, const QString &path)
{
    image_codec::write_file(path, image_codec::encode_for_path(result, path, 92));
}

} // namespace image_recolor

ImageRecolor::~ImageRecolor()
{
    runner_.cancel();
    runner_.wait();
}

// Reaches a job only until its check in _start(); work already past it runs to its end and reports
// normally.
void ImageRecolor::cancel()
{
    runner_.cancel();
}

void ImageRecolor::wait()
{
    runner_.wait();
}

QImage ImageRecolor::process(const QString &input_path, const QString &mode, const QColor &target_color,
                             const QColor &source_color, int tolerance, bool keep_alpha)
{
    return image_recolor::apply(image_codec::load(input_path), mode, target_color, source_color, tolerance, keep_alpha);
}

// The wait blocks the calling thread until earlier jobs end. Called from a callback, it skips the
// worker it is running on, so one job may start the next without a deadlock. on_done runs inside
// `work` and should not throw, because its exception would lead to on_error too.
void ImageRecolor::_start(std::function<void()> work, ErrorCallback on_error)
{
    // The jobs of one screen follow each other (open, recolour, save).
    runner_.wait();
    runner_.start([work = std::move(work), on_error = std::move(on_error)](const CancelToken &token) {
        try {
            // Decoding and recolouring cannot be interrupted halfway, but a
            // job that has not started yet need not.
            token.throw_if_cancelled();
            work();
        } catch (const KortavoError &e) {
            if (on_error)
                on_error(e.text());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[image_recolor] %s\n", e.what());
            if (on_error)
                on_error("Falha inesperada ao processar a imagem.");
        }
    });
}

void ImageRecolor::recolor(const QString &input_path, const QString &mode, const QColor &target_color,
                           const QColor &source_color, int tolerance, bool keep_alpha, DoneCallback on_done,
                           ErrorCallback on_error)
{
    _start(
        [=, on_done = std::move(on_done)] {
            const QImage result = process(input_path, mode, target_color, source_color, tolerance, keep_alpha);
            const QFileInfo info(input_path);
            // Only the last extension is cut: "logo.v2.jpg" becomes "logo.v2_recolorida.png". The
            // name has no counter, so a repeated run targets the same path.
            const QString out = info.absolutePath() + "/" + info.completeBaseName() + "_recolorida.png";
            image_recolor::save(result, out);
            if (on_done)
                on_done(out);
        },
        std::move(on_error));
}

void ImageRecolor::open_async(const QString &input_path, ImageCallback on_done, ErrorCallback on_error)
{
    _start(
        [input_path, on_done = std::move(on_done)] {
            // Converted to the layout apply() works in, so the source and a recoloured result
            // reach the screen in the same format.
            const QImage image = image_codec::load(input_path).convertToFormat(QImage::Format_RGBA8888);
            if (on_done)
                on_done(image);
        },
        std::move(on_error));
}

void ImageRecolor::process_async(const QString &input_path, const QString &mode, const QColor &target_color,
                                 const QColor &source_color, int tolerance, ImageCallback on_done,
                                 ErrorCallback on_error)
{
    _start(
        [=, on_done = std::move(on_done)] {
            // Starts again from the file each time, so trying several colours in a row never
            // builds on an earlier result. Alpha is kept here; save() flattens later if the chosen
            // extension needs it.
            const QImage result = process(input_path, mode, target_color, source_color, tolerance, true);
            if (on_done)
                on_done(result);
        },
        std::move(on_error));
}

void ImageRecolor::save_async(const QImage &result, const QString &path, DoneCallback on_done, ErrorCallback on_error)
{
    // Capturing the QImage by value is cheap, as copies share their pixels until one is modified;
    // later changes by the caller do not reach the job.
    _start(
        [result, path, on_done = std::move(on_done)] {
            image_recolor::save(result, path);
            if (on_done)
                on_done(path);
        },
        std::move(on_error));
}
