#pragma once

#include <QImage>
#include <QString>

#include <filesystem>

// Images and folders for the image-tool tests, made in the test itself.
namespace image_fixtures {

// A photo-like RGB image: smooth gradients, shapes and a little grain, the
// same for the same arguments.
QImage photo(int width, int height, unsigned seed = 1);

// An icon: transparent background, an opaque disc with anti-aliased edges in
// `colour`.
QImage icon(int side, const QColor &colour);

// A logo-like PNG written under the test's HOME: an opaque white canvas with
// a black square over its middle half. Returns the path.
QString logo_png(const QString &relative, int side = 40);

// Writes a valid 1-bit grayscale PNG of width × height without building the
// pixels in memory (for size-limit tests).
void write_huge_png(const QString &path, int width, int height);

// A folder in which nothing can be created, even by root (chmod 0555 plus
// the immutable attribute when running as root). Undone on destruction.
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(const std::filesystem::path &dir);
    ~ReadOnlyDir();
    ReadOnlyDir(const ReadOnlyDir &) = delete;
    ReadOnlyDir &operator=(const ReadOnlyDir &) = delete;
    // Whether the folder really refuses new files (checked by trying).
    bool effective() const { return effective_; }

private:
    std::filesystem::path dir_;
    bool immutable_ = false;
    bool effective_ = false;
};

// A path under the test's HOME, its parent folders created.
QString home_file(const QString &relative);

// The bytes stored in the QR code of an image file, read by zbar (QR only:
// dense symbols otherwise also yield false 1D barcodes).
QByteArray decode_qr(const QString &image_path);

// Number of entries in a folder (to spot leftovers such as temporary files).
int count_files(const std::filesystem::path &dir);

} // namespace image_fixtures
