#include "ui/widgets/switch.h"

#include "ui/theme.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QColor track_colour(widgets::Switch &s)
{
    const QImage image = s.grab().toImage();
    // The middle of the track, between the knob's two places.
    return image.pixelColor(int(19 * image.devicePixelRatio()), int(image.height() / 2));
}

// A click anywhere on the switch, its text included, flips it and says so;
// the track shows the accent when on and the off colour when off, in both
// themes.
TEST(Switch, ClickAnywhereTogglesAndTheTrackShowsTheState)
{
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        widgets::Switch s("Transcrever ao parar");
        s.resize(s.sizeHint());
        EXPECT_GT(s.sizeHint().width(), 36 + QFontMetrics(s.font()).horizontalAdvance("Transcrever ao parar"));
        QSignalSpy toggled(&s, &QCheckBox::toggled);

        EXPECT_EQ(track_colour(s), theme::pick(theme::SWITCH_OFF)) << mode.toStdString();
        QTest::mouseClick(&s, Qt::LeftButton, {}, QPoint(s.width() - 5, s.height() / 2)); // on the text
        EXPECT_TRUE(s.isChecked());
        EXPECT_EQ(track_colour(s), theme::pick(theme::SWITCH_ON)) << mode.toStdString();
        QTest::mouseClick(&s, Qt::LeftButton, {}, QPoint(8, s.height() / 2)); // on the track
        EXPECT_FALSE(s.isChecked());
        ASSERT_EQ(toggled.size(), 2);
        EXPECT_TRUE(toggled[0][0].toBool());
        EXPECT_FALSE(toggled[1][0].toBool());
    }
}

} // namespace
