/*
 * Draws test images in code, writes image files and reads results back through outside tools. The
 * images depend only on their arguments, so a test can make the same picture twice. The huge PNG
 * is put together chunk by chunk from the two helpers in the unnamed namespace. ReadOnlyDir
 * changes a real folder for its lifetime and uses chattr when run as root, while QR codes are read
 * by the zbarimg program.
 */
#include "support/image_fixtures.h"

#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QtEndian>

#include "support/test_env.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace image_fixtures {

QImage photo(int width, int height, unsigned seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    unsigned state = seed * 2654435761u + 12345u;
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Unsigned arithmetic wraps, so the grain sequence follows from the seed alone.
            state = state * 1103515245u + 12345u;
            // The remainder is 0 to 8, so the grain runs from -4 to 4. All three channels get the
            // same value, which changes the brightness and hardly the hue.
            const int grain = static_cast<int>((state >> 16) % 9) - 4;
            const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
            const int r = static_cast<int>(120 + 100 * std::sin(fx * 6.0 + seed)) + grain;
            const int g = static_cast<int>(110 + 90 * std::cos(fy * 5.0 + fx * 2.0)) + grain;
            const int b = static_cast<int>(130 + 80 * std::sin((fx + fy) * 4.0 + seed * 0.5)) + grain;
            line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(240, 220, 90));
    // Both sides come from the width, so this is a circle in any format. At 400 × 300 it is 100
    // pixels across, with its box starting at (240, 30).
    painter.drawEllipse(QRectF(width * 0.6, height * 0.1, width * 0.25, width * 0.25));
    painter.setBrush(QColor(40, 80, 40));
    painter.drawRect(QRectF(0, height * 0.75, width, height * 0.25));
    return image;
}

QString logo_png(const QString &relative, int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    // With side 40 the loops cover 10 to 29, a black square of 20 pixels with a white margin of 10
    // all round.
    for (int y = side / 4; y < side * 3 / 4; ++y)
        for (int x = side / 4; x < side * 3 / 4; ++x)
            image.setPixelColor(x, y, Qt::black);
    const QString path = home_file(relative);
    if (!image.save(path, "PNG"))
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

QImage icon(int side, const QColor &colour)
{
    QImage image(side, side, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so the background must be filled before painting.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(side * 0.15, side * 0.15, side * 0.7, side * 0.7));
    return image;
}

namespace {

// The CRC-32 that PNG asks for, worked out byte by byte with a table built on the first call. The
// register starts with all bits set and is inverted at the end.
quint32 crc32(const QByteArray &data)
{
    static quint32 table[256];
    static bool ready = false;
    if (!ready) {
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        ready = true;
    }
    quint32 c = 0xFFFFFFFFu;
    for (const char byte : data)
        c = table[(c ^ static_cast<uchar>(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Lays out one PNG chunk: length, type, body, CRC. The length counts the body alone, while the CRC
// covers type and body. An empty IEND therefore has length 0 and takes 12 bytes.
QByteArray chunk(const char *type, const QByteArray &body)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(body.size()), out.data());
    const QByteArray typed = QByteArray(type) + body;
    out += typed;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(crc32(typed), crc.data());
    return out + crc;
}

} // namespace

void write_huge_png(const QString &path, int width, int height)
{
    // Width, height, depth and colour type are filled in below. The last three bytes stay 0: the
    // standard compression and filter methods, and no interlacing.
    QByteArray ihdr(13, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(width), ihdr.data());
    qToBigEndian<quint32>(static_cast<quint32>(height), ihdr.data() + 4);
    ihdr[8] = 1; // bit depth
    ihdr[9] = 0; // grayscale
    // Each row is a filter byte plus the pixels packed eight to a byte, so a width of 10 takes 1 +
    // 2 = 3 bytes. All zeros means no filter and black pixels. The qsizetype keeps row * height
    // from being computed in int.
    const qsizetype row = 1 + (width + 7) / 8;
    const QByteArray raw(row * height, '\0');
    // qCompress prefixes the zlib stream with a 4-byte length.
    const QByteArray idat = qCompress(raw, 9).mid(4);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    // The length is given explicitly because the signature is raw bytes, not text.
    file.write("\x89PNG\r\n\x1a\n", 8);
    file.write(chunk("IHDR", ihdr));
    file.write(chunk("IDAT", idat));
    file.write(chunk("IEND", {}));
}

ReadOnlyDir::ReadOnlyDir(const std::filesystem::path &dir) : dir_(dir)
{
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec
                                           | std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
    // Root ignores permission bits, so only the immutable attribute can stop it. Where chattr
    // fails, immutable_ stays false and the destructor has nothing to clear.
    if (::geteuid() == 0)
        immutable_ = QProcess::execute("chattr", {"+i", QString::fromStdString(dir_.string())}) == 0;
    const auto probe = dir_ / ".probe";
    {
        // Opening the probe for writing would create it. If that works, the folder is not
        // protected, and the probe is removed so that it does not count as a leftover.
        std::ofstream out(probe);
        effective_ = !out.good();
    }
    if (!effective_)
        std::filesystem::remove(probe);
}

ReadOnlyDir::~ReadOnlyDir()
{
    // The attribute goes first, since the permissions of an immutable folder cannot be changed.
    // The error code below keeps the destructor from throwing.
    if (immutable_)
        QProcess::execute("chattr", {"-i", QString::fromStdString(dir_.string())});
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
}

QString home_file(const QString &relative)
{
    const auto path = test_env::home() / relative.toStdString();
    std::filesystem::create_directories(path.parent_path());
    return QString::fromStdString(path.string());
}

QByteArray decode_qr(const QString &image_path)
{
    QProcess zbar;
    // The order counts: all symbologies are switched off, then QR alone is switched on. The binary
    // option keeps the stored bytes from being converted as text.
    zbar.start("zbarimg", {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", "-Sbinary", image_path});
    if (!zbar.waitForFinished(20000)) {
        zbar.kill();
        zbar.waitForFinished();
        return "<zbarimg did not finish>";
    }
    QByteArray out = zbar.readAllStandardOutput();
    // zbarimg ends each symbol with a newline of its own.
    if (out.endsWith('\n'))
        out.chop(1);
    return out;
}

int count_files(const std::filesystem::path &dir)
{
    int n = 0;
    // Not recursive: a subfolder counts as one entry. A folder that does not exist makes the
    // iterator throw.
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++n;
    }
    return n;
}

} // namespace image_fixtures
