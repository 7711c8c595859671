#include "tools/logo_bg.h"

#include <QColor>
#include <QPainter>

#include <gtest/gtest.h>

using logo_bg::remove_solid_bg;

namespace {

int alpha(const QImage &image, int x, int y)
{
    return image.constScanLine(y)[x * 4 + 3];
}

QImage canvas(int w, int h, const QColor &colour, QImage::Format format = QImage::Format_RGBA8888)
{
    QImage image(w, h, format);
    image.fill(colour);
    return image;
}

void fill(QImage &image, const QRect &rect, const QColor &colour)
{
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            image.setPixelColor(x, y, colour);
}

} // namespace

TEST(LogoBg, OuterWhiteGoesEnclosedWhiteStays)
{
    // A black ring on white; the white inside the ring is not connected to
    // the border. Built as RGB32 to show any colour mode is accepted.
    QImage image = canvas(40, 40, Qt::white, QImage::Format_RGB32);
    fill(image, QRect(10, 10, 20, 20), Qt::black);
    fill(image, QRect(15, 15, 10, 10), Qt::white);

    const QImage out = remove_solid_bg(image, 30);
    ASSERT_EQ(out.format(), QImage::Format_RGBA8888);
    ASSERT_EQ(out.size(), image.size());
    EXPECT_EQ(alpha(out, 0, 0), 0);
    EXPECT_EQ(alpha(out, 9, 20), 0);   // just outside the ring
    EXPECT_EQ(alpha(out, 10, 20), 255); // ring edge: far from white, keeps alpha
    EXPECT_EQ(alpha(out, 20, 20), 255); // enclosed white
    EXPECT_EQ(alpha(out, 15, 15), 255);
    // Colour values are kept even where the pixel became transparent.
    EXPECT_EQ(out.pixelColor(0, 0).rgb(), QColor(Qt::white).rgb());
    EXPECT_EQ(QColor::fromRgba(out.pixel(12, 12)).rgb(), QColor(Qt::black).rgb());
}

TEST(LogoBg, MajorityColourOnTheBorderIsTheBackground)
{
    // Columns 0-7 black, 8-9 white: 26 of 40 border samples are black, so
    // black is the background and the white strip stays.
    QImage image = canvas(10, 10, Qt::black);
    fill(image, QRect(8, 0, 2, 10), Qt::white);
    const QImage out = remove_solid_bg(image, 30);
    EXPECT_EQ(alpha(out, 0, 0), 0);
    EXPECT_EQ(alpha(out, 7, 5), 0);
    EXPECT_EQ(alpha(out, 8, 5), 255);
    EXPECT_EQ(alpha(out, 9, 5), 255);
}

TEST(LogoBg, NoBorderPixelNearTheMedianChangesNothing)
{
    // Alternating black and white everywhere, half of the border each: the
    // median is mid-grey, which no pixel is within 30 of.
    QImage image = canvas(8, 8, Qt::white);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            if ((x + y) % 2)
                image.setPixelColor(x, y, Qt::black);
    image.setPixelColor(4, 3, QColor(10, 20, 30, 77));
    const QImage out = remove_solid_bg(image, 30);
    EXPECT_EQ(out, image);
}

TEST(LogoBg, EvenSampleMedianMayBeFractional)
{
    // Half of the border (0,0,0), half (20,20,20): the background colour is
    // (10,10,10), at distance sqrt(300) ≈ 17.3 from both.
    QImage image = canvas(4, 4, QColor(0, 0, 0));
    fill(image, QRect(2, 0, 2, 4), QColor(20, 20, 20));
    EXPECT_EQ(remove_solid_bg(image, 17), image);
    const QImage out = remove_solid_bg(image, 18);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(alpha(out, x, y), 0) << x << "," << y;
}

TEST(LogoBg, EdgeBandSoftensByDistanceToTheBackground)
{
    struct Case {
        int tolerance;
        int colour_distance; // from white, along the red channel
        int band1, band2, inside;
    };
    // Band pixels (city-block 1 and 2 from the background) get alpha ×
    // (distance − tolerance) / max(tolerance, 1), fraction dropped; deeper
    // pixels keep theirs.
    const Case cases[] = {
        {30, 45, 127, 127, 255}, // 1.5 × tolerance keeps half
        {10, 15, 127, 127, 255}, // divisor 10
        {30, 60, 255, 255, 255}, // twice the tolerance keeps everything
        {30, 36, 51, 51, 255},   // 6/30 of 255 = 51
        {0, 1, 255, 255, 255},   // tolerance 0 divides by 1
    };
    for (const Case &c : cases) {
        QImage image = canvas(9, 9, Qt::white);
        fill(image, QRect(1, 1, 7, 7), QColor(255 - c.colour_distance, 255, 255));
        const QImage out = remove_solid_bg(image, c.tolerance);
        SCOPED_TRACE(testing::Message() << "tolerance " << c.tolerance << ", distance " << c.colour_distance);
        EXPECT_EQ(alpha(out, 0, 4), 0);
        EXPECT_EQ(alpha(out, 1, 4), c.band1);
        EXPECT_EQ(alpha(out, 2, 4), c.band2);
        EXPECT_EQ(alpha(out, 3, 4), c.inside);
        EXPECT_EQ(alpha(out, 4, 4), c.inside);
    }
}

TEST(LogoBg, SourceAlphaIsKeptOutsideTheBackground)
{
    QImage image = canvas(12, 12, Qt::white);
    fill(image, QRect(2, 2, 8, 8), QColor(0, 0, 200, 100)); // half-transparent logo
    image.setPixelColor(5, 5, QColor(0, 0, 200, 40));
    fill(image, QRect(2, 2, 8, 1), QColor(255 - 45, 255, 255, 200)); // soft top edge
    const QImage out = remove_solid_bg(image, 30);
    EXPECT_EQ(alpha(out, 0, 0), 0);
    EXPECT_EQ(alpha(out, 5, 5), 40);
    EXPECT_EQ(alpha(out, 6, 6), 100);
    EXPECT_EQ(alpha(out, 3, 4), 100); // in the band but far from white
    EXPECT_EQ(alpha(out, 5, 2), 100); // 200 × 0.5
}

TEST(LogoBg, TinyAndEmptyImages)
{
    EXPECT_TRUE(remove_solid_bg(QImage()).isNull());
    const QImage one = remove_solid_bg(canvas(1, 1, Qt::red));
    ASSERT_EQ(one.size(), QSize(1, 1));
    EXPECT_EQ(alpha(one, 0, 0), 0);
}
