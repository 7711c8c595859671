#include "ui/emoji_cache.h"

#include "ui/theme.h"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QImage sample(QColor colour, qreal dpr = 1.0)
{
    QImage image(QSize(20, 20) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.fillRect(QRect(2, 3, 9, 7), colour);
    return image;
}

// A picture is drawn once; a later run (a new cache on the same folder and
// font) reads it back pixel for pixel instead of drawing it again; a new
// font, or a damaged file, draws again.
TEST(EmojiCache, DrawsOnceAndReadsBackAcrossRuns)
{
    QTemporaryDir folder;
    int drawn = 0;
    auto draw = [&](QColor c, qreal dpr = 1.0) {
        return [&drawn, c, dpr] {
            ++drawn;
            return sample(c, dpr);
        };
    };
    {
        EmojiCache first(folder.path(), "fonte1");
        EXPECT_EQ(first.get("🎬|22|1", draw(Qt::red)), sample(Qt::red));
        EXPECT_EQ(first.get("🎬|22|1", draw(Qt::blue)), sample(Qt::red)); // kept in memory
        first.get("🔊|16|2", draw(Qt::green, 2.0));
        EXPECT_EQ(drawn, 2);
        EXPECT_TRUE(first.dirty());
        first.save();
        EXPECT_FALSE(first.dirty());
    }
    {
        EmojiCache again(folder.path(), "fonte1");
        EXPECT_EQ(again.get("🎬|22|1", draw(Qt::blue)), sample(Qt::red));
        const QImage hidpi = again.get("🔊|16|2", draw(Qt::blue, 2.0));
        EXPECT_EQ(hidpi, sample(Qt::green, 2.0));
        EXPECT_EQ(hidpi.devicePixelRatio(), 2.0);
        EXPECT_EQ(drawn, 2);
        EXPECT_FALSE(again.dirty());
    }
    {
        EmojiCache other_font(folder.path(), "fonte2");
        EXPECT_EQ(other_font.get("🎬|22|1", draw(Qt::blue)), sample(Qt::blue));
        EXPECT_EQ(drawn, 3);
    }
    {
        QFile damaged(EmojiCache(folder.path(), "fonte1").file());
        ASSERT_TRUE(damaged.open(QIODevice::ReadWrite));
        damaged.resize(damaged.size() / 2);
    }
    EmojiCache after_damage(folder.path(), "fonte1");
    EXPECT_EQ(after_damage.get("🎬|22|1", draw(Qt::yellow)), sample(Qt::yellow));
    EXPECT_EQ(drawn, 4);
}

// A new release of the font starts a new file; saving it removes the files of
// earlier fonts and nothing else in the folder.
TEST(EmojiCache, ANewFontsFileReplacesTheOldOnes)
{
    QTemporaryDir folder;
    QFile notes(folder.filePath("notas.txt"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.close();
    EmojiCache old_font(folder.path(), "fonte1");
    old_font.get("🎬|22|1", [] { return sample(Qt::red); });
    old_font.save();
    ASSERT_TRUE(QFile::exists(old_font.file()));

    EmojiCache new_font(folder.path(), "fonte2");
    new_font.get("🎬|22|1", [] { return sample(Qt::blue); });
    new_font.save();
    EXPECT_TRUE(QFile::exists(new_font.file()));
    EXPECT_FALSE(QFile::exists(old_font.file()));
    EXPECT_TRUE(QFile::exists(notes.fileName()));
}

// What the theme hands out from the cache is what drawing the emoji gives.
TEST(EmojiCache, ThemePixmapsAreTheDrawnEmoji)
{
    const QImage first = theme::emoji_pixmap("📊", 22).toImage();
    const QImage second = theme::emoji_pixmap("📊", 22).toImage();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.width(), 28); // 22 px and a quarter of margin
    // Coloured pixels, not an empty or black-and-white glyph.
    int coloured = 0;
    for (int y = 0; y < first.height(); ++y)
        for (int x = 0; x < first.width(); ++x) {
            const QColor c = first.pixelColor(x, y);
            coloured += c.alpha() > 0 && (c.red() != c.green() || c.green() != c.blue());
        }
    EXPECT_GT(coloured, 50);
}

} // namespace
