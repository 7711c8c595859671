// The status line of a screen whose column scrolls.
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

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

} // namespace
