// Small shared widgets.
#include "ui/widgets/basic.h"

#include "ui/theme.h"

#include "support/test_env.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

const QString LONG_CHOICE = "🤖 Gemini AI — melhor qualidade (online)";

// The two drop-downs, each in its own window of the given width, showing
// `choice`, under the application style sheet.
struct Pair {
    QComboBox plain;
    widgets::ElidedComboBox elided;

    Pair(int width, int choice)
    {
        for (QComboBox *box : {&plain, static_cast<QComboBox *>(&elided)}) {
            box->addItems({"MP3", LONG_CHOICE});
            box->setCurrentIndex(choice);
            box->resize(width, 30);
            box->show();
        }
        QApplication::processEvents();
    }
};

class ElidedComboBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        theme::apply("dark");
        theme::apply_style_sheet();
    }
};

TEST_F(ElidedComboBoxTest, AChoiceThatFitsIsDrawnAsByAPlainDropDown)
{
    for (const int choice : {0, 1}) {
        SCOPED_TRACE(choice);
        Pair boxes(420, choice);
        EXPECT_EQ(boxes.elided.shown_text(), boxes.elided.currentText());
        EXPECT_EQ(boxes.elided.grab().toImage(), boxes.plain.grab().toImage());
    }
}

TEST_F(ElidedComboBoxTest, ANarrowFieldEndsTheChoiceWithAnEllipsis)
{
    Pair boxes(150, 1);
    const QString shown = boxes.elided.shown_text();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(LONG_CHOICE.startsWith(shown.chopped(1))) << shown.toStdString();
    EXPECT_LT(boxes.elided.fontMetrics().horizontalAdvance(shown), 150);
    // What is drawn is not the plain drop-down's cut text.
    EXPECT_NE(boxes.elided.grab().toImage(), boxes.plain.grab().toImage());

    boxes.elided.resize(420, 30);
    EXPECT_EQ(boxes.elided.shown_text(), LONG_CHOICE);
}

// Brightness on the encoded channel values (not the linear light that the
// contrast ratio uses), so a fixed margin is the same step in dark and light.
double brightness(QColor c)
{
    return 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
}

// The pixels of `area` (in the shot's coordinates) darker or lighter than both
// colours of `look` by more than a small margin: what is neither the surface,
// the mark drawn on it, nor a blend of the two (a bevel, a box's edge).
int pixels_outside(const QImage &shot, const QRect &area, const test_env::Readability &look)
{
    const double low = std::min(brightness(look.background), brightness(look.text)) - 0.03;
    const double high = std::max(brightness(look.background), brightness(look.text)) + 0.03;
    int outside = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const double l = brightness(shot.pixelColor(x, y));
            outside += l < low || l > high;
        }
    return outside;
}

// The drop-down's button, in both modes, enabled and not: an arrow on the
// field's own background and nothing else. Left to the style, the button was
// a square bevelled box whose dark edges stood over the field's rounded end.
TEST(DropDownArrow, IsAnArrowOnTheFieldWithoutABox)
{
    for (const char *mode : {"dark", "light"}) {
        theme::apply(mode);
        theme::apply_style_sheet();
        double enabled_contrast = 0;
        for (const bool enabled : {true, false}) {
            SCOPED_TRACE(std::string(mode) + (enabled ? " enabled" : " disabled"));
            QComboBox box;
            box.addItems({"MP3", "WAV"});
            box.setEnabled(enabled);
            box.resize(200, 30);
            box.show();
            QApplication::processEvents();
            QStyleOptionComboBox option;
            option.initFrom(&box);
            option.editable = false;
            const QRect arrow = box.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, &box);
            ASSERT_FALSE(arrow.isEmpty());
            const QImage shot = box.grab().toImage();
            const test_env::Readability look = test_env::readability(shot, &box, &box, arrow);
            EXPECT_GT(look.contrast, 1.5) << "the arrow is drawn";
            if (enabled)
                enabled_contrast = look.contrast;
            else
                EXPECT_LT(look.contrast, enabled_contrast) << "a disabled drop-down's arrow is fainter";
            // Every pixel of the button is the field, the arrow or a blend of
            // the two: no edge darker or lighter than both.
            EXPECT_EQ(pixels_outside(shot, arrow, look), 0);
        }
    }
    theme::apply("dark");
}

// A scroll bar is a rounded handle on what is behind it: no arrow buttons, and
// no bevel or groove drawn darker or lighter than the handle and the surface,
// before the application style sheet is in force and after. It still works as
// a scroll bar: a click beside the handle moves a page, dragging the handle
// moves the view, and the handle lights up under the mouse.
TEST(ScrollBar, IsAFlatHandleWithoutArrows)
{
    for (const char *mode : {"dark", "light"})
        for (const bool sheet : {false, true})
            for (const Qt::Orientation orientation : {Qt::Vertical, Qt::Horizontal}) {
                const bool vertical = orientation == Qt::Vertical;
                SCOPED_TRACE(std::string(mode) + (sheet ? " with the style sheet" : " before the style sheet")
                             + (vertical ? ", vertical" : ", horizontal"));
                if (sheet) {
                    theme::apply(mode);
                    theme::apply_style_sheet();
                } else {
                    theme::apply_palette(mode);
                }
                // On a window's background, as every scroll area is.
                QWidget host;
                host.setAutoFillBackground(true);
                auto *layout = new QVBoxLayout(&host);
                layout->setContentsMargins(0, 0, 0, 0);
                auto *area = new QScrollArea(&host);
                area->setFrameShape(QFrame::NoFrame);
                layout->addWidget(area);
                auto *body = new QWidget;
                body->setMinimumSize(vertical ? QSize(150, 900) : QSize(900, 150));
                area->setWidget(body);
                area->viewport()->setAutoFillBackground(false);
                host.resize(200, 300);
                host.show();
                QApplication::processEvents();
                QScrollBar *bar = vertical ? area->verticalScrollBar() : area->horizontalScrollBar();
                ASSERT_TRUE(bar->isVisible());
                QStyleOptionSlider option;
                option.initFrom(bar);
                option.orientation = orientation;
                option.minimum = bar->minimum();
                option.maximum = bar->maximum();
                option.pageStep = bar->pageStep();
                const auto part_rect = [&](QStyle::SubControl part) {
                    option.sliderPosition = bar->sliderPosition();
                    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, bar);
                };
                for (const auto part : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine})
                    EXPECT_TRUE(part_rect(part).isEmpty()) << part;
                EXPECT_LE(vertical ? bar->width() : bar->height(), 12);

                const QImage shot = host.grab().toImage();
                const test_env::Readability look = test_env::readability(shot, &host, bar, bar->rect());
                EXPECT_GT(look.contrast, 1.3) << "the handle stands out: " << look.text.name().toStdString() << " on "
                                              << look.background.name().toStdString();
                EXPECT_EQ(look.background, theme::pick(theme::WINDOW)) << "the bar has no groove of its own";
                EXPECT_EQ(pixels_outside(shot, QRect(bar->mapTo(&host, QPoint()), bar->size()), look), 0);

                // Points along the bar, through its middle.
                const int length = vertical ? bar->height() : bar->width();
                const auto at = [&](int along) {
                    const int across = (vertical ? bar->width() : bar->height()) / 2;
                    return vertical ? QPoint(across, along) : QPoint(along, across);
                };
                const auto start = [&](const QRect &q) { return vertical ? q.top() : q.left(); };
                const auto end = [&](const QRect &q) { return vertical ? q.bottom() : q.right(); };
                // A click past the handle: one page on.
                const QRect handle = part_rect(QStyle::SC_ScrollBarSlider);
                ASSERT_EQ(start(handle), 0);
                QTest::mouseClick(bar, Qt::LeftButton, {}, at(end(handle) + 20));
                EXPECT_EQ(bar->value(), bar->pageStep());
                // The handle lights up under the mouse.
                const QRect moved = part_rect(QStyle::SC_ScrollBarSlider);
                const int middle = (start(moved) + end(moved)) / 2;
                QTest::mouseMove(bar, at(length - 2));
                QTest::mouseMove(bar, at(middle));
                QApplication::processEvents();
                EXPECT_EQ(bar->grab().toImage().pixelColor(at(middle)), theme::pick(theme::SCROLL_HANDLE_HOVER));
                // Dragged to the end, the view follows it.
                QTest::mousePress(bar, Qt::LeftButton, {}, at(middle));
                QTest::mouseMove(bar, at(length + 50));
                QTest::mouseRelease(bar, Qt::LeftButton, {}, at(length + 50));
                EXPECT_EQ(bar->value(), bar->maximum());
                EXPECT_EQ(end(part_rect(QStyle::SC_ScrollBarSlider)), length - 1);
            }
    theme::apply("dark");
}

// The application's style is installed once: a change of mode with the style
// sheet in force keeps it (setting it again polished every widget once more).
TEST(AppStyle, AChangeOfModeKeepsTheStyle)
{
    theme::apply("dark");
    const QStyle *style = QApplication::style();
    for (const char *mode : {"light", "system", "dark"}) {
        theme::apply(mode);
        EXPECT_EQ(QApplication::style(), style) << mode;
    }
}

} // namespace
