/*
 * Turns image files into QImages and QImages into encoded bytes, with resizing in between. load
 * checks the pixel count, trial-decodes JPEGs through libjpeg and then lets Qt do the real decode;
 * resample builds one table of filter weights per axis and runs up to two passes; encode_for_path
 * picks an encoder by suffix, and write_file puts the bytes on disk. libjpeg and libwebp are
 * reached through the function tables of image_libraries. libjpeg's fatal errors come back by
 * longjmp and become exceptions only in load and encode_jpeg. What persists between calls is a
 * once flag and the temporary-name counter.
 */
#include "tools/image_codec.h"

#include "tools/error.h"
#include "tools/image_libraries.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QCoreApplication>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <mutex>
#include <vector>

#include <jerror.h>

namespace image_codec {

namespace {

// Keeps only the last path component, so user messages show "foto.jpg" in quotes while the full
// path goes to log_detail.
QString quoted_name(const QString &path)
{
    return "\"" + QFileInfo(path).fileName() + "\"";
}

void log_detail(const QString &what)
{
    std::fprintf(stderr, "[image_codec] %s\n", what.toLocal8Bit().constData());
}

// Called at the start of load, before a reader exists. At the 60-megapixel cap, 8 bytes per pixel
// make 480,000,000 bytes, about 458 MB, which fits under 512. A limit already higher is left
// alone.
void _ensure_allocation_limit()
{
    // Qt refuses decodes above 256 MB by default; our own pixel cap is the
    // rule, and 16-bit images at the cap need up to twice that.
    static std::once_flag once;
    std::call_once(once, [] {
        if (QImageReader::allocationLimit() < 512)
            QImageReader::setAllocationLimit(512);
    });
}

// Lanczos-3 kernel: sinc(x) times sinc(x/3), zero from 3 outwards. At x = 0.5 it gives about
// 0.608, and between 1 and 2 it is negative, so weighted sums can leave the 0..255 range.
double _lanczos(double x)
{
    x = std::fabs(x);
    if (x >= 3.0)
        return 0.0;
    // The formula below would divide 0 by 0 at the centre, where its limit is 1.
    if (x < 1e-8)
        return 1.0;
    const double px = M_PI * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

double _bicubic(double x)
{
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0)
        return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0)
        return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// Filter weights for one axis, computed once and reused for each row or column of the pass. Output
// i reads the source indexes first[i] to first[i] + count[i] - 1, and its weights start at
// weights[i * stride].
struct Taps {
    std::vector<int> first;       // first source index per output index
    std::vector<int> count;       // number of taps per output index
    std::vector<float> weights;   // count[i] weights per output, padded to `stride`
    int stride = 0;
};

// Maps each output pixel centre back to the source and weighs the source pixels around it.
// Shrinking 4000 to 1000 with Lanczos gives scale 4, support 12 and stride 25; output 500 has its
// centre at 2002 and reads sources 1990 to 2013. Both sizes must be positive, since out_size is a
// divisor.
Taps _taps(int in_size, int out_size, Filter filter)
{
    const double support_base = filter == Filter::Lanczos ? 3.0 : 2.0;
    const double scale = static_cast<double>(in_size) / out_size;
    // When shrinking, the kernel is stretched by the scale so that each source pixel contributes,
    // which prevents aliasing. When enlarging it stays at its natural width, hence the floor of 1.
    const double filter_scale = std::max(scale, 1.0);
    const double support = support_base * filter_scale;
    Taps t;
    t.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
    t.first.resize(out_size);
    t.count.resize(out_size);
    t.weights.assign(static_cast<size_t>(out_size) * t.stride, 0.0f);
    for (int o = 0; o < out_size; ++o) {
        const double center = (o + 0.5) * scale;
        // The window is cut at the image borders instead of reading outside them, so outputs near
        // an edge have fewer taps.
        const int lo = std::max(0, static_cast<int>(center - support + 0.5));
        const int hi = std::min(in_size, static_cast<int>(center + support + 0.5));
        const int count = std::min(hi - lo, t.stride);
        double total = 0.0;
        std::vector<double> w(count);
        for (int k = 0; k < count; ++k) {
            // Distance between pixel centres in kernel units. In the 4000 to 1000 example, the
            // first tap of output 500 is (1990 - 2002 + 0.5) / 4 = -2.875.
            const double x = (lo + k - center + 0.5) / filter_scale;
            w[k] = filter == Filter::Lanczos ? _lanczos(x) : _bicubic(x);
            total += w[k];
        }
        t.first[o] = lo;
        t.count[o] = count;
        // Dividing by the total makes the weights add up to 1 apart from rounding, even for
        // windows cut at a border; otherwise flat areas would change brightness there.
        for (int k = 0; k < count; ++k)
            t.weights[static_cast<size_t>(o) * t.stride + k] = static_cast<float>(total != 0.0 ? w[k] / total : 0.0);
    }
    return t;
}

// The clamp has to come before the narrowing to uchar: 256 would wrap to 0 and -3 to 253, turning
// overshoot from the negative kernel lobes into bright or dark specks.
inline uchar _clamp8(float v)
{
    return static_cast<uchar>(std::clamp(static_cast<int>(std::lround(v)), 0, 255));
}

// One separable pass over 4-byte pixels; `horizontal` picks the axis.
QImage _resample_pass(const QImage &src, int out_w, int out_h, bool horizontal, Filter filter)
{
    QImage dst(out_w, out_h, src.format());
    if (dst.isNull())
        throw KortavoError("Memória insuficiente para redimensionar a imagem.");
    const Taps t = horizontal ? _taps(src.width(), out_w, filter) : _taps(src.height(), out_h, filter);
    if (horizontal) {
        for (int y = 0; y < out_h; ++y) {
            const uchar *in = src.constScanLine(y);
            uchar *out = dst.scanLine(y);
            for (int x = 0; x < out_w; ++x) {
                const float *w = &t.weights[static_cast<size_t>(x) * t.stride];
                const uchar *s = in + static_cast<size_t>(t.first[x]) * 4;
                float c0 = 0, c1 = 0, c2 = 0, c3 = 0;
                for (int k = 0; k < t.count[x]; ++k, s += 4) {
                    c0 += w[k] * s[0];
                    c1 += w[k] * s[1];
                    c2 += w[k] * s[2];
                    c3 += w[k] * s[3];
                }
                out[x * 4 + 0] = _clamp8(c0);
                out[x * 4 + 1] = _clamp8(c1);
                out[x * 4 + 2] = _clamp8(c2);
                out[x * 4 + 3] = _clamp8(c3);
            }
        }
    } else {
        // The vertical pass adds whole weighted source rows into one float row rather than walking
        // down columns, so memory is read sequentially. Rounding happens once, after the last tap.
        std::vector<float> acc(static_cast<size_t>(out_w) * 4);
        for (int y = 0; y < out_h; ++y) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            const float *w = &t.weights[static_cast<size_t>(y) * t.stride];
            for (int k = 0; k < t.count[y]; ++k) {
                const uchar *s = src.constScanLine(t.first[y] + k);
                const float wk = w[k];
                for (int i = 0; i < out_w * 4; ++i)
                    acc[i] += wk * s[i];
            }
            uchar *out = dst.scanLine(y);
            for (int i = 0; i < out_w * 4; ++i)
                out[i] = _clamp8(acc[i]);
        }
    }
    // Premultiplied colour may not exceed its alpha after rounding.
    if (src.format() == QImage::Format_RGBA8888_Premultiplied) {
        // Channels are rounded separately and sharpening lobes can overshoot, so a colour of 101
        // may land beside an alpha of 100; it is lowered to 100 to keep the pixel valid.
        for (int y = 0; y < out_h; ++y) {
            uchar *p = dst.scanLine(y);
            for (int x = 0; x < out_w; ++x, p += 4) {
                p[0] = std::min(p[0], p[3]);
                p[1] = std::min(p[1], p[3]);
                p[2] = std::min(p[2], p[3]);
            }
        }
    }
    return dst;
}

// libjpeg reports fatal errors through error_exit; we jump back out and turn
// the message into an exception outside any frame holding C++ objects.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool data_missing; // the entropy-coded data ended before the image did
};

// libjpeg requires error_exit not to return. The message is formatted before the jump, while the
// codec object still holds the error's parameters, and control resumes at the setjmp of the helper
// that made the call.
void _jpeg_error_exit(j_common_ptr cinfo)
{
    auto *err = reinterpret_cast<JpegError *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings (level -1) are noted, not fatal; trace messages are ignored.
void _jpeg_emit_message(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    auto *err = reinterpret_cast<JpegError *>(cinfo->err);
    if (cinfo->err->msg_code == JWRN_HIT_MARKER)
        err->data_missing = true;
    if (cinfo->err->num_warnings++ == 0 || cinfo->err->msg_code == JWRN_HIT_MARKER)
        (*cinfo->err->format_message)(cinfo, err->message);
}

// Decodes a JPEG at an eighth of its size (mostly entropy decoding, cheap
// next to the real decode) to learn whether the whole picture is there. What
// libjpeg only warns about (a missing end marker, stray bytes between
// segments) is no reason to refuse a file every viewer opens; image data that
// runs out before the last block is, because Qt then fills the rest with gray
// and calls it a success. Returns false with `problem` filled; `problem` also
// gets the first warning of a file that passes.
bool _jpeg_decodes(const QByteArray &data, char *problem)
{
    const image_libraries::Jpeg &jpeg = image_libraries::jpeg();
    jpeg_decompress_struct cinfo;
    JpegError jerr;
    // std_error fills the whole manager with defaults, so the two overrides must follow it.
    cinfo.err = jpeg.std_error(&jerr.mgr);
    jerr.mgr.error_exit = _jpeg_error_exit;
    jerr.mgr.emit_message = _jpeg_emit_message;
    jerr.message[0] = '\0';
    jerr.data_missing = false;
    // Armed before the first libjpeg call that can fail; a later longjmp lands here with a nonzero
    // value, and the decompressor's memory is released before reporting failure.
    if (setjmp(jerr.jump)) {
        std::snprintf(problem, JMSG_LENGTH_MAX, "%s", jerr.message);
        jpeg.destroy_decompress(&cinfo);
        return false;
    }
    jpeg.create_decompress(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo));
    jpeg.mem_src(&cinfo, reinterpret_cast<const unsigned char *>(data.constData()),
                 static_cast<unsigned long>(data.size()));
    jpeg.read_header(&cinfo, TRUE);
    // These settings must come between read_header, which sets defaults, and start_decompress,
    // which fixes them. A 6000 × 4000 photo decodes to 750 × 500, and the fast transform and plain
    // upsampling are fine because the pixels are thrown away.
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg.start_decompress(&cinfo);
    // One reusable row from libjpeg's image pool; it is released with the decompressor, so it
    // needs no cleanup of its own, even after a longjmp.
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                cinfo.output_width * cinfo.output_components, 1);
    // Stops at the first sign of missing data. finish_decompress is skipped in that case, since it
    // is an error to call it before the last row was read; destroy_decompress cleans up either
    // way.
    while (cinfo.output_scanline < cinfo.output_height && !jerr.data_missing)
        jpeg.read_scanlines(&cinfo, row, 1);
    if (!jerr.data_missing)
        jpeg.finish_decompress(&cinfo);
    const bool complete = !jerr.data_missing;
    std::snprintf(problem, JMSG_LENGTH_MAX, "%s", jerr.message);
    jpeg.destroy_decompress(&cinfo);
    return complete;
}

// Plain C-style encoder: no object with a destructor lives in this frame, so
// the longjmp is safe. Returns false with `error` filled on failure.
bool _jpeg_encode(const uchar *pixels, J_COLOR_SPACE space, int components, int width, int height, qsizetype stride,
                  int quality, bool progressive, unsigned char **out, unsigned long *out_size, char *error)
{
    const image_libraries::Jpeg &jpeg = image_libraries::jpeg();
    jpeg_compress_struct cinfo;
    JpegError jerr;
    cinfo.err = jpeg.std_error(&jerr.mgr);
    jerr.mgr.error_exit = _jpeg_error_exit;
    jerr.message[0] = '\0';
    jerr.data_missing = false;
    if (setjmp(jerr.jump)) {
        std::snprintf(error, JMSG_LENGTH_MAX, "%s", jerr.message);
        jpeg.destroy_compress(&cinfo);
        return false;
    }
    jpeg.create_compress(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo));
    jpeg.mem_dest(&cinfo, out, out_size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    // set_defaults derives the JPEG's own colour space from this, so it must be set first;
    // quality, optimised tables and progression come after, or the defaults would overwrite them.
    cinfo.in_color_space = space;
    jpeg.set_defaults(&cinfo);
    jpeg.set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = TRUE;
    if (progressive)
        jpeg.simple_progression(&cinfo);
    jpeg.start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // Rows are found by stride, not width × components, because Qt pads scan lines to 4 bytes:
        // 5 pixels of RGB888 take 15 bytes but are 16 apart. The const_cast only suits libjpeg's
        // signature; write_scanlines reads the row and advances next_scanline.
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<qsizetype>(cinfo.next_scanline) * stride);
        jpeg.write_scanlines(&cinfo, &row, 1);
    }
    jpeg.finish_compress(&cinfo);
    jpeg.destroy_compress(&cinfo);
    return true;
}

QString _lower_suffix(const QString &path)
{
    return QFileInfo(path).suffix().toLower();
}

} // namespace

// The file is read once and then decoded from memory, so the trial decode and Qt see the same
// bytes. Order matters: the size from the header is checked before either decoder runs.
QImage load(const QString &path)
{
    _ensure_allocation_limit();
    const QString name = quoted_name(path);
    QFile file(path);
    if (!file.exists())
        throw KortavoError("Arquivo não encontrado: " + name + ".");
    if (!file.open(QIODevice::ReadOnly)) {
        log_detail(path + ": " + file.errorString());
        throw KortavoError("Não foi possível abrir " + name + " (sem permissão de leitura).");
    }
    const QByteArray data = file.readAll();
    file.close();

    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    if (data.isEmpty() || !reader.canRead())
        throw KortavoError(name + " não é uma imagem reconhecida.");
    // An invalid size means the format handler could not tell it in advance; the check after
    // decoding covers that. The product is computed in 64 bits because two int sides can overflow.
    // 10000 × 6000 is exactly at the limit and passes.
    const QSize size = reader.size();
    if (size.isValid() && static_cast<std::int64_t>(size.width()) * size.height() > MAX_PIXELS)
        throw KortavoError(QString("%1 é grande demais (%2 × %3 px); o limite é %4 megapixels.")
                               .arg(name)
                               .arg(size.width())
                               .arg(size.height())
                               .arg(MAX_PIXELS / 1'000'000));
    // The reader was given a buffer without a file name, so the format comes from the content and
    // a JPEG with a .png suffix is checked as well.
    if (reader.format() == "jpeg") {
        char problem[JMSG_LENGTH_MAX] = {0};
        const bool complete = _jpeg_decodes(data, problem);
        if (problem[0])
            log_detail(path + ": libjpeg: " + QString::fromLocal8Bit(problem));
        if (!complete)
            throw KortavoError(name + " está corrompido ou incompleto.");
    }
    QImage image;
    if (!reader.read(&image) || image.isNull()) {
        log_detail(path + ": " + reader.errorString());
        throw KortavoError(name + " está corrompido ou incompleto.");
    }
    if (static_cast<std::int64_t>(image.width()) * image.height() > MAX_PIXELS)
        throw KortavoError(name + " é grande demais para processar.");
    return image;
}

// The tighter side decides the ratio: 4000 × 3000 with a limit of 1000 gives 0.25 and 1000 × 750.
// Very thin images keep at least one pixel, as 5000 × 2 would otherwise round to 1000 × 0.
QSize fit_inside(const QSize &size, int max_side)
{
    if (max_side <= 0 || (size.width() <= max_side && size.height() <= max_side))
        return size;
    const double ratio = std::min(static_cast<double>(max_side) / size.width(),
                                  static_cast<double>(max_side) / size.height());
    return QSize(std::max(1, static_cast<int>(std::lround(size.width() * ratio))),
                 std::max(1, static_cast<int>(std::lround(size.height() * ratio))));
}

// Works in 4-byte pixels and returns premultiplied RGBA or RGBX8888, which encode_jpeg can read
// without another conversion. Gray input comes back as Grayscale8, so 16-bit gray loses depth.
QImage resample(const QImage &image, int width, int height, Filter filter)
{
    if (image.isNull() || width <= 0 || height <= 0)
        throw KortavoError("Tamanho de imagem inválido.");
    const bool alpha = image.hasAlphaChannel();
    const bool gray = image.format() == QImage::Format_Grayscale8 || image.format() == QImage::Format_Grayscale16;
    QImage work = image.convertToFormat(alpha ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGBX8888);
    if (work.isNull())
        throw KortavoError("Memória insuficiente para redimensionar a imagem.");
    // An axis that already has the right size is skipped. From 4000 × 3000 to 1000 × 750, the
    // first pass yields 1000 × 3000, and the second must use the new width.
    if (width != work.width())
        work = _resample_pass(work, width, work.height(), true, filter);
    if (height != work.height())
        work = _resample_pass(work, width, height, false, filter);
    if (gray)
        return work.convertToFormat(QImage::Format_Grayscale8);
    return work;
}

QImage flatten_on_white(const QImage &image)
{
    if (!image.hasAlphaChannel())
        return image.convertToFormat(QImage::Format_RGB888);
    // Through premultiplied alpha: out = c·a + 255·(1 − a).
    const QImage src = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    QImage out(src.size(), QImage::Format_RGB888);
    if (out.isNull())
        throw KortavoError("Memória insuficiente para processar a imagem.");
    for (int y = 0; y < src.height(); ++y) {
        const uchar *s = src.constScanLine(y);
        uchar *d = out.scanLine(y);
        for (int x = 0; x < src.width(); ++x, s += 4, d += 3) {
            // Colour is already multiplied by alpha, so only the white share is added: black at
            // alpha 128 becomes 0 + 127 = 127. The min absorbs any rounding excess.
            const int rest = 255 - s[3];
            d[0] = static_cast<uchar>(std::min(255, s[0] + rest));
            d[1] = static_cast<uchar>(std::min(255, s[1] + rest));
            d[2] = static_cast<uchar>(std::min(255, s[2] + rest));
        }
    }
    return out;
}

// `name` may be a full path; it serves only the messages. Quality is clamped to 1..100.
QByteArray encode_jpeg(const QImage &image, int quality, bool progressive, const QString &name)
{
    if (image.width() > JPEG_MAX_SIDE || image.height() > JPEG_MAX_SIDE)
        throw KortavoError(QString("%1: o JPEG aceita no máximo %2 px por lado.").arg(quoted_name(name)).arg(JPEG_MAX_SIDE));
    // libjpeg-turbo reads Qt's opaque 32-bit layouts directly, which saves a
    // conversion pass per photo; anything else goes through RGB888 on white.
    QImage src;
    J_COLOR_SPACE space = JCS_RGB;
    int components = 3;
    if (!image.hasAlphaChannel() && image.format() == QImage::Format_RGB32) {
        src = image;
        // RGB32 is a native-endian 32-bit word, so its bytes lie as B, G, R, X on little-endian
        // machines and X, R, G, B on big-endian ones.
        space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
        components = 4;
    } else if (!image.hasAlphaChannel() && image.format() == QImage::Format_RGBX8888) {
        src = image;
        space = JCS_EXT_RGBX;
        components = 4;
    } else {
        src = flatten_on_white(image);
    }
    unsigned char *out = nullptr;
    unsigned long out_size = 0;
    char error[JMSG_LENGTH_MAX] = {0};
    const bool ok = _jpeg_encode(src.constBits(), space, components, src.width(), src.height(), src.bytesPerLine(),
                                 std::clamp(quality, 1, 100), progressive, &out, &out_size, error);
    // Copies the bytes, so the result does not depend on libjpeg's buffer, which comes from malloc
    // and therefore goes to std::free.
    QByteArray bytes;
    if (ok && out)
        bytes = QByteArray(reinterpret_cast<const char *>(out), static_cast<qsizetype>(out_size));
    std::free(out);
    if (!ok) {
        log_detail(name + ": libjpeg: " + QString::fromLocal8Bit(error));
        throw KortavoError("Falha ao gerar o JPEG de " + quoted_name(name) + ".");
    }
    return bytes;
}

// Quality is clamped to 0..100 and method to 0..6, where a higher method is slower and compresses
// better. The preset's 75 is replaced by the caller's quality.
QByteArray encode_webp(const QImage &image, int quality, int method, const QString &name)
{
    if (image.width() > WEBP_MAX_SIDE || image.height() > WEBP_MAX_SIDE)
        throw KortavoError(QString("%1: o WebP aceita no máximo %2 px por lado; defina um tamanho máximo menor.")
                               .arg(quoted_name(name))
                               .arg(WEBP_MAX_SIDE));
    const image_libraries::Webp &webp = image_libraries::webp();
    WebPConfig config;
    WebPPicture picture;
    // The ABI version lets libwebp refuse a library that does not match the headers, whose struct
    // layouts would differ.
    if (!webp.config_init(&config, WEBP_PRESET_DEFAULT, 75.f, WEBP_ENCODER_ABI_VERSION)
        || !webp.picture_init(&picture, WEBP_ENCODER_ABI_VERSION))
        throw KortavoError("Falha ao iniciar o codificador WebP.");
    config.quality = static_cast<float>(std::clamp(quality, 0, 100));
    config.method = std::clamp(method, 0, 6);
    picture.width = image.width();
    picture.height = image.height();
    const bool alpha = image.hasAlphaChannel();
    // WebP takes straight alpha, so premultiplied images from resample are converted back here.
    const QImage src = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    const int imported = alpha ? webp.import_rgba(&picture, src.constBits(), static_cast<int>(src.bytesPerLine()))
                               : webp.import_rgb(&picture, src.constBits(), static_cast<int>(src.bytesPerLine()));
    WebPMemoryWriter writer;
    // Initialised even if the import failed, because the clear below runs on both paths.
    // picture_free does not release the writer's memory, so both calls are needed.
    webp.memory_writer_init(&writer);
    picture.writer = webp.memory_write;
    picture.custom_ptr = &writer;
    const bool ok = imported && webp.encode(&config, &picture);
    const int code = picture.error_code;
    QByteArray bytes;
    if (ok)
        bytes = QByteArray(reinterpret_cast<const char *>(writer.mem), static_cast<qsizetype>(writer.size));
    webp.picture_free(&picture);
    webp.memory_writer_clear(&writer);
    if (!ok) {
        log_detail(QString("%1: libwebp error %2").arg(name).arg(code));
        throw KortavoError("Falha ao gerar o WebP de " + quoted_name(name) + ".");
    }
    return bytes;
}

QByteArray encode_png(const QImage &image, const QString &name)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Qt maps quality 0 to zlib level 9, the smallest output.
    writer.setQuality(0);
    if (!writer.write(image)) {
        log_detail(name + ": " + writer.errorString());
        throw KortavoError("Falha ao gerar o PNG de " + quoted_name(name) + ".");
    }
    return bytes;
}

// Only the last suffix counts, in any case: "foto.JPG" goes to encode_jpeg. The quality has no
// effect for PNG, BMP and TIFF. Nothing is written to `path`.
QByteArray encode_for_path(const QImage &image, const QString &path, int quality)
{
    const QString ext = _lower_suffix(path);
    if (ext == "jpg" || ext == "jpeg")
        return encode_jpeg(image, quality, false, path);
    if (ext == "webp")
        return encode_webp(image, quality, 4, path);
    if (ext == "png")
        return encode_png(image, path);
    if (ext == "bmp" || ext == "tif" || ext == "tiff") {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, ext == "bmp" ? "bmp" : "tiff");
        if (!writer.write(image)) {
            log_detail(path + ": " + writer.errorString());
            throw KortavoError("Falha ao gerar a imagem " + quoted_name(path) + ".");
        }
        return bytes;
    }
    throw KortavoError(QString("Formato de arquivo não suportado: \"%1\". Use .png, .jpg ou .webp.")
                           .arg(ext.isEmpty() ? QFileInfo(path).fileName() : "." + ext));
}

void write_file(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    const QString name = "\"" + info.fileName() + "\"";
    const QString folder = info.absolutePath();
    if (!QFileInfo(folder).isDir())
        throw KortavoError("A pasta de destino não existe: " + QDir::toNativeSeparators(folder) + ".");
    // A hidden sibling renamed over the target once complete: a failure or a
    // crash never leaves half an image under the real name. No fsync: this
    // guards against our own failures, and a sync per image would make a
    // batch several times slower on a busy disk. The temporary name does not
    // repeat the target's: a name near the 255-byte limit would not fit twice.
    // One left by a crashed run of an earlier process with our pid is passed
    // over.
    static std::atomic<unsigned> counter{0};
    QString temp;
    QFile out;
    // NewOnly refuses an existing file, so another's temporary is never overwritten. Each attempt
    // draws a new counter value, which also keeps threads apart. Only a name already taken is
    // retried; other open failures throw at once, and so does attempt 100.
    for (int attempt = 0;; ++attempt) {
        temp = folder + QString("/.kortavo-%1-%2.part").arg(QCoreApplication::applicationPid()).arg(counter.fetch_add(1));
        out.setFileName(temp);
        if (out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        if (!QFileInfo::exists(temp) || attempt == 100) {
            log_detail(temp + ": " + out.errorString());
            throw KortavoError("Sem permissão para salvar " + name + " em " + QDir::toNativeSeparators(folder)
                               + ". Escolha outra pasta.");
        }
    }
    // A short write counts as failure, and flush brings out errors, such as a full disk, that
    // buffering would hide. The file is closed before the rename.
    const bool written = out.write(bytes) == bytes.size() && out.flush();
    out.close();
    std::error_code ec;
    if (written && out.error() == QFileDevice::NoError)
        std::filesystem::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData(), ec);
    if (!written || out.error() != QFileDevice::NoError || ec) {
        log_detail(path + ": " + (ec ? QString::fromStdString(ec.message()) : out.errorString()));
        QFile::remove(temp);
        throw KortavoError("Não foi possível salvar " + name + " (disco cheio ou sem permissão).");
    }
}


} // namespace image_codec
