// The status line of a screen whose column scrolls.
#include "ui/widgets/status_line.h"

#include "support/test_env.h"
#include "ui/theme.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A column far taller than its scroll area, with the status at the bottom, as
// a screen's settings column is on a short window.
struct Column {
    QScrollArea area;
    StatusLine *status = nullptr;

    Column()
    {
        auto *body = new QWidget;
        auto *layout = new QVBoxLayout(body);
        auto *tall = new QWidget(body);
        tall->setFixedHeight(900);
        layout->addWidget(tall);
        status = new StatusLine(body, 11);
        layout->addWidget(status);
        area.setWidgetResizable(true);
        area.setWidget(body);
        area.resize(260, 300);
        area.show();
        QApplication::processEvents();
    }

    bool status_in_view() const
    {
        const QRect shown = area.viewport()->rect();
        const QRect where(status->mapTo(area.viewport(), QPoint(0, 0)), status->size());
        return shown.contains(where);
    }
};

TEST(StatusLine, AnAnswerScrollsIntoViewProgressDoesNot)
{
    struct Case {
        const char *tone;
        bool scrolls;
    };
    for (const Case c : {Case{"red", true}, Case{"orange", true}, Case{"green", true}, Case{"gray", false}}) {
        SCOPED_TRACE(c.tone);
        Column column;
        ASSERT_FALSE(column.status_in_view());
        column.status->show_status("Erro: o arquivo não pôde ser lido.", c.tone);
        QApplication::processEvents();
        EXPECT_EQ(column.status_in_view(), c.scrolls);
        EXPECT_EQ(column.area.verticalScrollBar()->value() > 0, c.scrolls);
    }
}

TEST(StatusLine, ClearingTheStatusOrAHiddenStatusDoesNotScroll)
{
    Column column;
    column.status->show_status(QString(), "red");
    QApplication::processEvents();
    EXPECT_EQ(column.area.verticalScrollBar()->value(), 0);

    column.status->hide();
    column.status->show_status("✓ Salvo: audio.mp3", "green");
    QApplication::processEvents();
    EXPECT_EQ(column.area.verticalScrollBar()->value(), 0);
}

// With the application style sheet in force, a status first drawn gray and
// then given another tone is drawn in that tone's colour (the sheet's rule,
// matched once at the first polish, used to keep every later message gray).
TEST(StatusLine, EachToneIsDrawnInItsColourUnderTheStyleSheet)
{
    theme::apply("dark");
    theme::apply_style_sheet();
    const QStringList tones = {"red", "green", "orange", "gray"};
    for (const QString &tone : tones) {
        SCOPED_TRACE(tone.toStdString());
        QWidget host;
        auto *layout = new QVBoxLayout(&host);
        auto *status = new StatusLine(&host, 14);
        layout->addWidget(status);
        status->show_status("Pronto pra gravar", "gray");
        host.resize(300, 60);
        host.show();
        QApplication::processEvents();
        status->show_status("██████ ██████ ██████", tone);
        QApplication::processEvents();
        const QColor ink = test_env::readability(status->grab().toImage(), status, status).text;
        for (const QString &other : tones) {
            if (other != tone) {
                EXPECT_LT(test_env::colour_distance(ink, theme::status_colour(tone)),
                          test_env::colour_distance(ink, theme::status_colour(other)))
                    << "ink " << ink.name().toStdString() << " is nearer " << other.toStdString();
            }
        }
    }
}

} // namespace
