/*
 * Keeps rendered emoji pictures in memory and mirrors them in one file on disk. The first get()
 * reads the file; a key it lacks is drawn by the caller's function, stored and marks the cache
 * dirty, and save() then writes the whole map back. load() and save() must agree field by field on
 * the layout: magic, count, then for each picture its key, width, height, pixel ratio and raw
 * pixels.
 */
#include "ui/emoji_cache.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>

namespace {

constexpr quint32 MAGIC = 0x4b454d31; // "KEM1"
// Larger than any emoji the interface draws; a corrupt size is refused.
constexpr int MAX_SIDE = 512;

} // namespace

EmojiCache::EmojiCache(QString folder, QString font_stamp)
    : file_(QDir(folder).filePath("emoji-" + font_stamp + ".cache"))
{
}

void EmojiCache::load()
{
    // Set before the file is opened, so a missing or refused file is not tried again on every
    // get().
    loaded_ = true;
    QFile f(file_);
    if (!f.open(QIODevice::ReadOnly))
        return;
    QDataStream in(&f);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0, count = 0;
    in >> magic >> count;
    if (magic != MAGIC || count > 10000)
        return;
    // Filled aside and moved into images_ only once every record has been read, so an early return
    // leaves no half-read set behind.
    QHash<QString, QImage> read;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        qint32 width = 0, height = 0;
        double dpr = 1;
        in >> key >> width >> height >> dpr;
        if (in.status() != QDataStream::Ok || width <= 0 || height <= 0 || width > MAX_SIDE || height > MAX_SIDE)
            return; // a damaged file is ignored as a whole
        QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
        // Four bytes a pixel: 32 x 32 takes 4096 bytes, and the largest side allowed, 512, takes
        // 1048576, which fits the int below.
        const qsizetype bytes = image.sizeInBytes();
        if (in.readRawData(reinterpret_cast<char *>(image.bits()), int(bytes)) != bytes)
            return;
        image.setDevicePixelRatio(dpr);
        read.insert(key, image);
    }
    images_ = std::move(read);
}

QImage EmojiCache::get(const QString &key, const std::function<QImage()> &draw)
{
    if (!loaded_)
        load();
    const auto it = images_.constFind(key);
    if (it != images_.constEnd())
        return *it;
    // load() rebuilds pictures in this one format, so the raw bytes written by save() must be in
    // it too.
    QImage image = draw().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    images_.insert(key, image);
    dirty_ = true;
    return image;
}

void EmojiCache::save()
{
    if (!dirty_)
        return;
    // Cleared before writing, so a failed write is not repeated until another picture is drawn.
    dirty_ = false;
    QDir().mkpath(QFileInfo(file_).absolutePath());
    // Writes go to a temporary file that replaces the real one at commit(); returning earlier
    // leaves the old cache as it was.
    QSaveFile f(file_);
    if (!f.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "emoji cache: %s: %s\n", qPrintable(file_), qPrintable(f.errorString()));
        return;
    }
    QDataStream out(&f);
    out.setVersion(QDataStream::Qt_6_0);
    out << MAGIC << quint32(images_.size());
    for (auto it = images_.constBegin(); it != images_.constEnd(); ++it) {
        const QImage &image = *it;
        out << it.key() << qint32(image.width()) << qint32(image.height()) << double(image.devicePixelRatio());
        out.writeRawData(reinterpret_cast<const char *>(image.constBits()), int(image.sizeInBytes()));
    }
    if (!f.commit()) {
        std::fprintf(stderr, "emoji cache: %s: %s\n", qPrintable(file_), qPrintable(f.errorString()));
        return;
    }
    // The files of earlier fonts are never read again.
    const QFileInfo ours(file_);
    for (const QFileInfo &old : ours.dir().entryInfoList({"emoji-*.cache"}, QDir::Files))
        if (old.fileName() != ours.fileName())
            QFile::remove(old.filePath());
}
