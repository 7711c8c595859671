/*
 * Checks the recolouring functions first on small hand-written RGBA pixels, then on a drawn icon,
 * then through real files. The pixel tests pass an in-memory image to apply and compare raw bytes,
 * so the colour hidden under zero alpha is checked as well as what is visible. The file tests
 * write into the test home folder and read the result back through QImageReader. ImageRecolor does
 * the same work in the background and answers through two callbacks, so its test calls wait before
 * looking at what they stored.
 */
#include "tools/image_recolor.h"

#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "tools/error.h"

#include <QFileInfo>
#include <QImageReader>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using namespace image_recolor;

namespace {

QString home_path(const QString &name)
{
    return QString::fromStdString((test_env::home() / name.toStdString()).string());
}

// A 4-pixel strip in straight RGBA: opaque red, half-transparent blue, fully
// transparent green, opaque near-black.
QImage strip()
{
    // This format stores R, G, B, A as bytes in that order on every platform, so the array can be
    // copied straight in. Four pixels of four bytes fill the 16-byte row exactly.
    QImage image(4, 1, QImage::Format_RGBA8888);
    const uchar pixels[] = {230, 20, 20, 255, 20, 20, 230, 128, 10, 200, 10, 0, 25, 26, 25, 255};
    std::memcpy(image.scanLine(0), pixels, sizeof pixels);
    return image;
}

// Reads raw bytes of row 0 with no check, so the image must have four bytes per pixel in R, G, B,
// A order and x must lie inside the width. For x = 2 it returns bytes 8 to 11.
std::array<int, 4> px(const QImage &image, int x)
{
    const uchar *p = image.constScanLine(0) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

} // namespace

TEST(ImageRecolor, TintPaintsVisiblePixelsAndKeepsAlpha)
{
    const QImage out = apply(strip(), MODE_TINT, QColor(1, 2, 3), QColor(0, 0, 0), 10);
    // Fatal on purpose: px reads raw bytes, and in another format the comparisons below would mean
    // nothing.
    ASSERT_EQ(out.format(), QImage::Format_RGBA8888);
    // Red is far from the black source colour, yet it is painted: tint ignores both the source and
    // the tolerance.
    EXPECT_EQ(px(out, 0), (std::array<int, 4>{1, 2, 3, 255}));
    EXPECT_EQ(px(out, 1), (std::array<int, 4>{1, 2, 3, 128}));
    EXPECT_EQ(px(out, 2), (std::array<int, 4>{10, 200, 10, 0})); // untouched
    EXPECT_EQ(px(out, 3), (std::array<int, 4>{1, 2, 3, 255}));
}

TEST(ImageRecolor, TintOnAntiAliasedIconKeepsEdgeAlpha)
{
    const QImage icon = image_fixtures::icon(64, QColor(30, 30, 30)).convertToFormat(QImage::Format_RGBA8888);
    const QImage out = apply(icon, MODE_TINT, QColor(231, 76, 60), QColor(), 10);
    int partial = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const QColor in = icon.pixelColor(x, y), o = out.pixelColor(x, y);
            EXPECT_EQ(in.alpha(), o.alpha());
            if (o.alpha() > 0 && o.alpha() < 255)
                ++partial;
            // Tint leaves the colour of fully transparent pixels alone, so there is no target
            // colour to expect there.
            if (o.alpha() > 0) {
                EXPECT_EQ(qRgb(o.red(), o.green(), o.blue()), qRgb(231, 76, 60));
            }
        }
    // Without enough half-covered edge pixels the loop would pass without having tested any
    // anti-aliasing.
    EXPECT_GT(partial, 10);
}

// Threshold = int(tolerance/100 × 765): 10 → 76. A pixel at a distance of
// exactly 76 is replaced, one at 77 is not; transparent matches change too.
TEST(ImageRecolor, ReplaceWithinTolerance)
{
    EXPECT_EQ(tolerance_threshold(0), 0);
    // 76.5 and, below, 382.5 are cut down, not rounded. 765 is 3 × 255, the largest possible sum
    // of channel differences.
    EXPECT_EQ(tolerance_threshold(10), 76);
    EXPECT_EQ(tolerance_threshold(50), 382);

    QImage image(5, 1, QImage::Format_RGBA8888);
    // Distance is the sum of the absolute channel differences: 26 + 26 + 24 = 76 for the second
    // pixel and 26 + 26 + 25 = 77 for the third. A straight-line distance would be about 44 for
    // both and would replace them both.
    const uchar pixels[] = {
        100, 100, 100, 255, // exact
        126, 126, 124, 255, // distance 76
        126, 126, 125, 255, // distance 77
        100, 100, 100, 0,   // exact, fully transparent
        100, 176, 100, 40,  // distance 76, translucent
    };
    std::memcpy(image.scanLine(0), pixels, sizeof pixels);
    const QColor target(0, 255, 0), source(100, 100, 100);

    const QImage t10 = apply(image, MODE_REPLACE, target, source, 10);
    EXPECT_EQ(px(t10, 0), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(px(t10, 1), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(px(t10, 2), (std::array<int, 4>{126, 126, 125, 255}));
    EXPECT_EQ(px(t10, 3), (std::array<int, 4>{0, 255, 0, 0}));
    EXPECT_EQ(px(t10, 4), (std::array<int, 4>{0, 255, 0, 40}));

    // Tolerance 0 gives threshold 0, so an equal colour still matches while the pixel at distance
    // 76 now stays.
    const QImage t0 = apply(image, MODE_REPLACE, target, source, 0);
    EXPECT_EQ(px(t0, 0), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(px(t0, 1), (std::array<int, 4>{126, 126, 124, 255}));
    EXPECT_EQ(px(t0, 3), (std::array<int, 4>{0, 255, 0, 0}));
}

// A premultiplied working copy would zero the colour of transparent pixels;
// invert must keep it so that inverting twice gives the input back.
TEST(ImageRecolor, InvertTwiceIsIdentityIncludingTransparentColour)
{
    // Each colour channel becomes 255 minus itself: 230 gives 25, and 20 gives 235. Alpha is left
    // as it was.
    const QImage once = apply(strip(), MODE_INVERT, QColor(), QColor(), 10);
    EXPECT_EQ(px(once, 0), (std::array<int, 4>{25, 235, 235, 255}));
    EXPECT_EQ(px(once, 2), (std::array<int, 4>{245, 55, 245, 0}));
    const QImage twice = apply(once, MODE_INVERT, QColor(), QColor(), 10);
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(px(twice, x), px(strip(), x)) << x;
}

TEST(ImageRecolor, UnknownModeChangesNothingAndNoAlphaFlattensOnWhite)
{
    // A mode name that matches nothing is no error: the pixels come back as they went in.
    const QImage same = apply(strip(), "sepia", QColor(1, 1, 1), QColor(), 10);
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(px(same, x), px(strip(), x));
    const QImage flat = apply(strip(), MODE_TINT, QColor(0, 0, 0), QColor(), 10, /*keep_alpha=*/false);
    EXPECT_FALSE(flat.hasAlphaChannel());
    EXPECT_EQ(flat.pixelColor(2, 0), QColor(255, 255, 255)); // transparent → white
    // Alpha 128 of black over white leaves 255 - 128 = 127; the margin of 1 allows for rounding in
    // the blend.
    EXPECT_NEAR(flat.pixelColor(1, 0).red(), 127, 1);        // half black on white
}

// Saving: JPEG on white, PNG and WebP with their transparency; unknown
// extensions and unwritable folders fail without leaving a file.
TEST(ImageRecolor, SaveByExtension)
{
    const QImage result = apply(image_fixtures::icon(48, QColor(0, 0, 0)), MODE_TINT, QColor(31, 111, 235), QColor(), 10);
    const struct {
        const char *file;
        bool alpha;
    } cases[] = {{"icone.png", true}, {"icone.webp", true}, {"icone.jpg", false}, {"ICONE.JPEG", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = home_path(c.file);
        save(result, path);
        const QImage back = QImageReader(path).read();
        // Stops here if the file can't be read, since the pixel checks below need a real image.
        ASSERT_FALSE(back.isNull());
        EXPECT_EQ(back.size(), QSize(48, 48));
        EXPECT_EQ(back.hasAlphaChannel(), c.alpha);
        // The corner lies outside the drawn icon, so it shows the background: clear where alpha is
        // kept, white in JPEG. The limit is 250 rather than 255 because JPEG is lossy, and the
        // margin at the centre is there for the same reason.
        const QColor corner = back.pixelColor(0, 0);
        if (c.alpha) {
            EXPECT_EQ(corner.alpha(), 0);
        } else {
            EXPECT_GE(corner.red(), 250);
            EXPECT_GE(corner.blue(), 250);
        }
        const QColor centre = back.pixelColor(24, 24);
        EXPECT_NEAR(centre.blue(), 235, 6);
    }
    EXPECT_THROW(save(result, home_path("icone.xyz")), KortavoError);
    EXPECT_FALSE(QFileInfo::exists(home_path("icone.xyz")));
    // The test doesn't create this folder, and save throws rather than creating it.
    EXPECT_THROW(save(result, home_path("sem/pasta/icone.png")), KortavoError);
}

TEST(ImageRecolor, RecolorOnWorkerSavesBesideTheSource)
{
    const QString src = home_path("logo.png");
    ASSERT_TRUE(image_fixtures::icon(32, QColor(0, 0, 0)).save(src));
    ImageRecolor engine;
    QString done, error;
    engine.recolor(src, MODE_TINT, QColor(255, 0, 0), QColor(0, 0, 0), 10, true,
                   [&](const QString &p) { done = p; }, [&](const QString &e) { error = e; });
    // Must come before the checks and before the end of the scope: the callbacks write to done and
    // error by reference, and these two are destroyed before engine.
    engine.wait();
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(done, home_path("logo_recolorida.png"));
    EXPECT_EQ(QImageReader(done).read().pixelColor(16, 16), QColor(255, 0, 0));

    // The same engine is used again after its first job. The first run left error empty, so any
    // text found in it below comes from this one.
    engine.recolor(home_path("nada.png"), MODE_TINT, QColor(), QColor(), 10, true, [&](const QString &p) { done = p; },
                   [&](const QString &e) { error = e; });
    engine.wait();
    EXPECT_TRUE(error.contains("nada.png")) << error.toStdString();
}

TEST(ImageRecolor, HexAndLabels)
{
    EXPECT_EQ(color_to_hex(QColor(231, 76, 60)), "#e74c3c");
    // The leading "#" is optional and capital or small digits are equal. A wrong length or a digit
    // outside 0-F gives an invalid colour, not an approximate one.
    EXPECT_EQ(hex_to_rgb("#1F6FEB"), QColor(31, 111, 235));
    EXPECT_EQ(hex_to_rgb("27ae60"), QColor(39, 174, 96));
    EXPECT_FALSE(hex_to_rgb("#12345").isValid());
    EXPECT_FALSE(hex_to_rgb("#GG0000").isValid());
    // The values sit on both sides of each limit (5/6, 15/16, 30/31) and at both ends, so moving a
    // limit by one breaks a case.
    const struct {
        int v;
        const char *label;
    } labels[] = {{0, "0%  (exato)"}, {5, "5%  (exato)"}, {6, "6%  (preciso)"}, {15, "15%  (preciso)"},
                  {16, "16%  (moderado)"}, {30, "30%  (moderado)"}, {31, "31%  (amplo)"}, {50, "50%  (amplo)"}};
    for (const auto &l : labels)
        EXPECT_EQ(tolerance_label(l.v).toStdString(), l.label);
}
