// Small shared widgets.
#include "ui/widgets/basic.h"

#include "ui/theme.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QImage>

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

} // namespace
