#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>

// Reading, resampling and size-oriented writing of images, shared by the image
// tools. Every failure throws KortavoError with a Portuguese message that names
// the file; technical details go to stderr.
namespace image_codec {

// Larger images are refused before they are decoded: a 100-megapixel RGBA image
// alone needs 400 MB, and the tools keep two or three copies while working.
inline constexpr std::int64_t MAX_PIXELS = 60'000'000;

// Largest side each encoder can write.
inline constexpr int JPEG_MAX_SIDE = 65500;
inline constexpr int WEBP_MAX_SIDE = 16383;

enum class Filter { Lanczos, Bicubic };

// Opens an image file (any format Qt reads: JPEG, PNG, WebP, BMP, TIFF...),
// with the camera's orientation applied. Refuses files that are not images,
// are truncated or corrupt, or exceed MAX_PIXELS.
QImage load(const QString &path);

// The size that fits inside a max_side × max_side square, proportions kept;
// never larger than `size`. A max_side of 0 or less means no limit.
QSize fit_inside(const QSize &size, int max_side);

// Resamples to exactly width × height with a separable filter (Lanczos-3 or
// bicubic a = -0.5), filtering colours premultiplied so transparent pixels
// don't bleed into edges. Keeps an alpha channel when the source has one.
QImage resample(const QImage &image, int width, int height, Filter filter);

// The image laid through its alpha channel on an opaque white canvas (RGB888).
QImage flatten_on_white(const QImage &image);

// Encoders. JPEG always uses optimised Huffman tables (and progressive scans
// when asked) and flattens transparency on white; WebP keeps alpha; PNG is
// written at the highest zlib level.
QByteArray encode_jpeg(const QImage &image, int quality, bool progressive, const QString &name);
QByteArray encode_webp(const QImage &image, int quality, int method, const QString &name);
QByteArray encode_png(const QImage &image, const QString &name);

// Encodes by the file extension of `path`: .jpg/.jpeg (quality, not
// progressive), .webp (quality, method 4), .png, .bmp, .tif/.tiff. Any other
// extension throws.
QByteArray encode_for_path(const QImage &image, const QString &path, int quality);

// Writes the bytes through a temporary file in the same folder, renamed over
// the target only when complete, so a failure never leaves half a file. The
// temporary name is short whatever the target's, so any name the folder
// accepts can be written.
void write_file(const QString &path, const QByteArray &bytes);


} // namespace image_codec
