/*
 * Tests the history screen through the entries kept in its JSON file. history::add() writes
 * entries, and the view reads them on a refresh, which comes when it opens, when the app navigates
 * back to it or with the refresh button; between refreshes the rows stay as they are. The buttons
 * of a row are rectangles inside the list and not widgets, so the tests ask the list for their
 * position and click on its viewport.
 */
#include "ui/history_view.h"

#include "app/app.h"
#include "tools/history.h"
#include "ui/history_list.h"
#include "ui/theme.h"

#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

const QString EMPTY_MESSAGE = "Nenhum arquivo gerado ainda.\nTudo que você converter, baixar ou gerar aparece aqui.";

QString make_file(const QString &name)
{
    // Writes a real file, because an entry counts as present when its path exists; a name with no
    // file behind it would give a grey row.
    const fs::path p = test_env::home() / "Documents" / "Kortavo" / name.toStdString();
    test_env::write_file(p, "conteúdo");
    return QString::fromStdString(p.string());
}

// The view at a fixed size, shown and with its events processed, since isVisible(), the row
// rectangles and the clicks need a window that is laid out. Make it after the history entries,
// which it reads when it opens.
struct Shown {
    HistoryView view;
    Shown()
    {
        view.resize(900, 620);
        view.show();
        QCoreApplication::processEvents();
    }
};

// The brightest pixel inside a rectangle of the list's rendering.
int brightest(const QImage &image, const QRect &rect)
{
    int best = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            best = std::max(best, qGray(image.pixel(x, y)));
    return best;
}

} // namespace

TEST(HistoryView, EmptyOrUnreadableHistoryShowsTheTwoLineMessage)
{
    for (const char *contents : {"", "isto não é json", "[]"}) {
        // The empty string stands for no file written in that round; the other two rounds fill the
        // file with text that is not JSON and with an empty array.
        if (*contents)
            test_env::write_file(history::file(), contents);
        Shown s;
        EXPECT_TRUE(s.view.empty_label->isVisible()) << contents;
        EXPECT_EQ(s.view.empty_label->text(), EMPTY_MESSAGE);
        EXPECT_FALSE(s.view.list->isVisible());
        EXPECT_EQ(s.view.list->count(), 0);
    }
    Shown s;
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&s.view, "history_empty_" + mode);
    }
    theme::apply("dark");
}

TEST(HistoryView, PresentFilesOpenAndGoneOnesAreGreyWithoutButtons)
{
    const QString kept = make_file("resumo.txt");
    const QString deleted = make_file("apagado.mp3");
    fs::remove(deleted.toStdString());
    // Three entries of different kinds end up without a file: a web address, a plain note and a
    // deleted path. Added last, the present one becomes row 0 and the web address row 3.
    history::add("Vídeo → Embed", "https://videos.example.com/v/abc", "Minha aula");
    history::add("Análise de live", "(resumo + chat gerados)");
    history::add("Vídeo → Áudio", deleted);
    history::add("Resumo de live", kept, "Resumo da live");

    theme::apply("dark");
    Shown s;
    HistoryList *list = s.view.list;
    ASSERT_EQ(list->count(), 4);
    EXPECT_FALSE(s.view.empty_label->isVisible());
    EXPECT_EQ(list->label_text(0), "Resumo da live"); // newest first
    EXPECT_EQ(list->label_text(1), "apagado.mp3");
    EXPECT_TRUE(list->meta_text(0).startsWith("Resumo de live  •  "));
    EXPECT_FALSE(list->meta_text(0).contains("movido"));
    for (int row = 1; row < 4; ++row) {
        EXPECT_TRUE(list->meta_text(row).endsWith("  •  (arquivo movido/apagado)")) << row;
        EXPECT_TRUE(list->part_rect(row, HistoryList::Part::Open).isEmpty()) << row;
        EXPECT_TRUE(list->part_rect(row, HistoryList::Part::Reveal).isEmpty()) << row;
    }

    QStringList opened, revealed;
    s.view.open_file = [&](const QString &p) { opened << p; };
    s.view.reveal = [&](const QString &p) { revealed << p; };
    const QRect open = list->part_rect(0, HistoryList::Part::Open);
    const QRect reveal = list->part_rect(0, HistoryList::Part::Reveal);
    ASSERT_FALSE(open.isEmpty());
    ASSERT_FALSE(reveal.isEmpty());
    EXPECT_FALSE(open.intersects(reveal));
    EXPECT_LT(open.right(), reveal.left()); // "▶ Abrir" to the left of "📂"
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, open.center());
    EXPECT_EQ(opened, QStringList{kept});
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, reveal.center());
    EXPECT_EQ(revealed, QStringList{kept});
    // Where a gone row would have its buttons, a click does nothing.
    const QRect row1 = list->visualRect(list->model()->index(1, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(open.center().x(), row1.center().y()));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(reveal.center().x(), row1.center().y()));
    EXPECT_EQ(opened.size(), 1);
    EXPECT_EQ(revealed.size(), 1);
    EXPECT_EQ(list->model()->index(3, 0).data(Qt::ToolTipRole).toString(),
              "<span>https://videos.example.com/v/abc</span>");

    // A present label is drawn light on the dark row, a gone one only in gray.
    const QImage image = list->viewport()->grab().toImage();
    auto label_area = [&](int row) {
        const QRect r = list->visualRect(list->model()->index(row, 0));
        // A strip in the upper half of the row, over the start of the label and clear of the line
        // below it. qGray runs from 0 to 255; light text on a dark row is what the limits expect,
        // so the image is taken before the switch to the light theme.
        return QRect(r.left() + 14, r.top() + 6, 60, r.height() / 2 - 6);
    };
    EXPECT_GT(brightest(image, label_area(0)), 200);
    EXPECT_LT(brightest(image, label_area(1)), 150);

    test_env::render_png(&s.view, "history_dark");
    theme::apply("light");
    test_env::render_png(&s.view, "history_light");
    theme::apply("dark");
}

TEST(HistoryView, NamesFromOutsideAreNeverMarkup)
{
    const QString odd = make_file("<b>negrito</b>\nsegunda.mp3");
    history::add("Gravador", odd, "<i>rótulo</i>\ncom quebra");
    Shown s;
    ASSERT_EQ(s.view.list->count(), 1);
    // The line break in the label becomes a space, and the tooltip escapes the path inside its own
    // span, so neither can act as markup.
    EXPECT_EQ(s.view.list->label_text(0), "<i>rótulo</i> com quebra"); // drawn as text, on one line
    EXPECT_EQ(s.view.list->model()->index(0, 0).data(Qt::ToolTipRole).toString(),
              "<span>" + odd.toHtmlEscaped() + "</span>");
    EXPECT_FALSE(s.view.list->part_rect(0, HistoryList::Part::Open).isEmpty());
}

TEST(HistoryView, ComingBackShowsEntriesAddedMeanwhile)
{
    ViewFactories factories;
    factories.insert("history", [](App *w) { return new HistoryView(w); });
    App app(factories);
    app.show();
    app.navigate("history");
    // The same pointer is used after leaving and coming back, so the app has to keep the view and
    // not build another.
    auto *view = static_cast<HistoryView *>(app.view("history"));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->list->count(), 0);
    EXPECT_TRUE(view->empty_label->isVisible());

    history::add("QR Code", make_file("qr.png"));
    EXPECT_EQ(view->list->count(), 0); // the rows are those of the last refresh
    app.navigate("home");
    app.navigate("history");
    ASSERT_EQ(view->list->count(), 1);
    EXPECT_EQ(view->list->label_text(0), "qr.png");
    EXPECT_FALSE(view->empty_label->isVisible());

    history::add("Gravador", make_file("gravacao.wav"));
    view->refresh_button->click();
    EXPECT_EQ(view->list->count(), 2);
}

TEST(HistoryView, ClearAllLeavesTheEmptyMessageAndAnEmptyArray)
{
    history::add("QR Code", make_file("qr.png"));
    history::add("Gravador", make_file("gravacao.wav"));
    Shown s;
    ASSERT_EQ(s.view.list->count(), 2);
    QTest::mouseClick(s.view.clear_button, Qt::LeftButton);
    EXPECT_EQ(s.view.list->count(), 0);
    EXPECT_TRUE(s.view.empty_label->isVisible());
    // Clearing has to reach the file as well as the rows: it is read back and must hold an empty
    // array, not be missing or blank.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(test_env::read_file(history::file())));
    ASSERT_TRUE(doc.isArray());
    EXPECT_TRUE(doc.array().isEmpty());
}

TEST(HistoryView, AFullHistoryListsEveryEntryAndScrollsToTheLast)
{
    const QString file = make_file("video.mp4");
    // All entries share one path, so repeats of a file must stay separate rows. Labels run from
    // Corte 0 up and the newest comes first, so Corte 199 on top follows from 200 entries.
    for (int i = 0; i < history::MAX_ENTRIES; ++i)
        history::add("Editor de Vídeo", file, "Corte " + QString::number(i));
    Shown s;
    HistoryList *list = s.view.list;
    ASSERT_EQ(list->count(), history::MAX_ENTRIES);
    EXPECT_EQ(list->label_text(0), "Corte 199");
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    const int last = history::MAX_ENTRIES - 1;
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualRect(list->model()->index(last, 0)))); // fully visible
    QString opened;
    s.view.open_file = [&](const QString &p) { opened = p; };
    // The rectangle is asked for after the scroll, because its coordinates are those of the
    // viewport and move with the rows.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->part_rect(last, HistoryList::Part::Open).center());
    EXPECT_EQ(opened, file);
    test_env::render_png(&s.view, "history_full_scrolled");
}
