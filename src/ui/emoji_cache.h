#pragma once

#include <QHash>
#include <QImage>
#include <QString>

#include <functional>

// Emoji pictures drawn once and kept on disk between runs. The colour emoji
// font stores its glyphs as PNG images: drawing the few dozen that the
// sidebar and the home screen show meant inflating them at every start, which
// was about a seventh of the time to the first window. The cache file is
// named after the font itself (a digest of its header table, which changes
// with each release of the font), so a new font never shows old pictures.
class EmojiCache {
public:
    // `folder` holds the cache file; `font_stamp` identifies the font.
    EmojiCache(QString folder, QString font_stamp);

    // The picture of `key`, drawn by `draw` the first time and read from the
    // cache file afterwards.
    QImage get(const QString &key, const std::function<QImage()> &draw);

    // Reads the cache file now rather than on the first get().
    void preload()
    {
        if (!loaded_)
            load();
    }

    // Writes what was drawn since the file was read (atomically; a failure
    // only costs the next start its speed), and removes the files of other
    // fonts. Called after a short delay by the
    // theme, and by tests.
    void save();
    bool dirty() const { return dirty_; }

    QString file() const { return file_; }

private:
    void load();

    QString file_;
    QHash<QString, QImage> images_;
    bool loaded_ = false;
    bool dirty_ = false;
};
