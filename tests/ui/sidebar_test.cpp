#include "app/app.h"
#include "tools/config.h"
#include "tools/settings_keys.h"
#include "ui/catalog.h"
#include "ui/home.h"
#include "ui/sidebar.h"
#include "ui/theme.h"
#include "ui/view.h"

#include "support/test_env.h"

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The labels of the visible tool entries, in order, and the visible headings.
struct Visible {
    QStringList labels;
    QStringList headings;
};

Visible visible(Sidebar &bar)
{
    Visible v;
    for (const auto &section : catalog::SECTIONS()) {
        for (const auto &item : section.items)
            if (bar.button(item.view_id)->isVisibleTo(&bar))
                v.labels << item.label;
    }
    for (QLabel *h : bar.headings())
        if (h->isVisibleTo(&bar))
            v.headings << h->text();
    return v;
}

TEST(Sidebar, LiveSearch)
{
    Sidebar bar(nullptr, {});
    bar.resize(220, 700);
    bar.show();
    const QStringList all_headings = {"ÁUDIO & VOZ", "VÍDEO", "IMAGEM", "UTILIDADES"};

    struct Case {
        QString query;
        QStringList labels;     // empty list + all=true means "everything"
        QStringList headings;
        bool all;
        bool empty_text;
    };
    const QStringList audio = {"Áudio → Texto", "Gravador Rápido", "Vídeo → Áudio", "Baixar YouTube", "Editor de Vídeo",
                               "Diagnóstico de Áudio"};
    const Case cases[] = {
        {"AUDIO", audio, {"ÁUDIO & VOZ", "VÍDEO", "UTILIDADES"}, false, false},
        {"áudio", audio, {"ÁUDIO & VOZ", "VÍDEO", "UTILIDADES"}, false, false},
        {"legenda", {"Cortes Automáticos", "Legendar Vídeo"}, {"VÍDEO"}, false, false},
        {"texto", {"Áudio → Texto", "Texto → Voz", "OCR — Imagem p/ Texto", "QR Code"}, {"ÁUDIO & VOZ", "IMAGEM", "UTILIDADES"}, false, false},
        {"audio texto", {}, {}, false, true},
        {"   ", {}, all_headings, true, false},
        {"xyzzy", {}, {}, false, true},
        {"", {}, all_headings, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        bar.search_field()->setText(c.query);
        const Visible v = visible(bar);
        if (c.all) {
            int total = 0;
            for (const auto &s : catalog::SECTIONS())
                total += s.items.size();
            EXPECT_EQ(v.labels.size(), total);
            EXPECT_EQ(v.labels.first(), "Analisar Live/Aula");
            EXPECT_EQ(v.labels.last(), "Otimizar Disco");
        } else {
            EXPECT_EQ(v.labels, c.labels);
        }
        EXPECT_EQ(v.headings, c.headings);
        EXPECT_EQ(bar.empty_label()->isVisibleTo(&bar), c.empty_text);
        for (const QString fixed : {"home", "history", "settings"})
            EXPECT_TRUE(bar.button(fixed)->isVisibleTo(&bar)) << fixed.toStdString();
    }
    EXPECT_EQ(bar.empty_label()->text(), "Nenhuma ferramenta encontrada");
}

TEST(Sidebar, NormalisationDropsAccentsAndKeepsSymbols)
{
    EXPECT_EQ(catalog::_norm("Áudio → Transição"), "audio → transicao");
    EXPECT_EQ(catalog::_norm("ÇÃO ü ñ"), "cao u n");
    EXPECT_EQ(catalog::_norm("🎙️ OCR — p/"), "🎙️ ocr — p/");
}

TEST(Sidebar, EntriesCarryIconAndLabel)
{
    Sidebar bar(nullptr, {});
    EXPECT_EQ(bar.button("audio_to_text")->accessibleName(), "  🎙️  Áudio → Texto");
    EXPECT_EQ(bar.button("settings")->accessibleName(), "  ⚙️  Configurações");
    EXPECT_EQ(bar.button("home")->height(), 36);
    EXPECT_EQ(bar.button("tts")->height(), 34);
    EXPECT_EQ(bar.width(), 220);
    EXPECT_EQ(bar.search_field()->placeholderText(), "🔍  Buscar ferramenta...");
}

// A push button styled as the entries look: flat, rounded, left-aligned,
// highlighted when active, beside the entry and with its text, icon and font.
std::unique_ptr<QPushButton> styled_like(const NavButton *entry)
{
    auto plain = std::make_unique<QPushButton>(entry->text(), entry->parentWidget());
    plain->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                                 " text-align: left; padding: 0 6px; }")
                             .arg(entry->is_active() ? theme::pick(theme::NAV_ACTIVE).name() : "transparent",
                                  theme::pick(theme::NAV_TEXT).name()));
    plain->setIcon(entry->icon());
    plain->setIconSize(entry->iconSize());
    plain->setFont(entry->font());
    plain->setGeometry(entry->geometry());
    return plain;
}

// What a widget itself draws, over a fixed background.
QImage drawn(QWidget *widget)
{
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(255, 0, 255));
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

int differing_pixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return -1;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col)
            n += x.pixel(col, row) != y.pixel(col, row);
    return n;
}

// The entries' size is worked out without asking the style; it must stay the
// push button's own measure, since the widest entry sets the list's width.
TEST(Sidebar, EntrySizeIsThePushButtonsOwn)
{
    theme::apply("dark");
    Sidebar bar(nullptr, {});
    bar.show();
    QStringList ids = {"home", "history", "settings"};
    for (const auto &section : catalog::SECTIONS())
        for (const auto &item : section.items)
            ids << item.view_id;
    for (const QString &id : ids) {
        SCOPED_TRACE(id.toStdString());
        NavButton *entry = bar.button(id);
        const auto plain = styled_like(entry);
        EXPECT_EQ(entry->sizeHint(), plain->sizeHint());
        EXPECT_EQ(entry->minimumSizeHint(), plain->minimumSizeHint());
    }
}

// The entries draw themselves, pixel for pixel as the styled push button:
// the rounded highlight, the icon and the text, active or not, in both modes.
TEST(Sidebar, EntriesDrawAsTheStyledPushButton)
{
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        Sidebar bar(nullptr, {});
        bar.show();
        for (const QString id : {"home", "ocr", "settings"}) {
            for (const bool active : {false, true}) {
                SCOPED_TRACE((mode + " " + id + (active ? " active" : "")).toStdString());
                NavButton *entry = bar.button(id);
                entry->set_active(active);
                const auto plain = styled_like(entry);
                plain->show();
                const QImage ours = drawn(entry);
                EXPECT_EQ(differing_pixels(ours, drawn(plain.get())), 0);
                // Guards the comparison itself: the entry did draw its icon and text.
                QImage blank(ours.size(), ours.format());
                blank.fill(QColor(255, 0, 255));
                EXPECT_GT(differing_pixels(ours, blank), 150);
            }
        }
    }
    theme::apply("dark");
}

// The emoji must come out in colour: the icon holds pixels whose channels differ.
TEST(Sidebar, EmojiIconsAreInColour)
{
    for (const QString emoji : {"⚙️", "🎙️", "🧑\u200d🎨", "✂️"}) {
        const QImage img = theme::emoji_pixmap(emoji, 22).toImage().convertToFormat(QImage::Format_ARGB32);
        int coloured = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                if (c.alpha() > 128 && (std::abs(c.red() - c.green()) > 30 || std::abs(c.green() - c.blue()) > 30))
                    ++coloured;
            }
        EXPECT_GT(coloured, 10) << emoji.toStdString();
    }
}

TEST(Home, CardsFollowTheCatalogueInFourColumns)
{
    QStringList clicked;
    HomeView home(nullptr, [&](const QString &id) { clicked << id; });
    home.resize(960, 700);
    home.show();
    QApplication::processEvents();
    // The fifth card of a category starts the second row, in the first column.
    const auto &video = catalog::CATEGORIES()[1].cards;
    QFrame *first = home.card(video[0].view_id);
    QFrame *fifth = home.card(video[4].view_id);
    QFrame *second = home.card(video[1].view_id);
    const QPoint p1 = first->mapTo(&home, QPoint(0, 0));
    const QPoint p5 = fifth->mapTo(&home, QPoint(0, 0));
    const QPoint p2 = second->mapTo(&home, QPoint(0, 0));
    EXPECT_EQ(p1.x(), p5.x());
    EXPECT_GT(p5.y(), p1.y());
    EXPECT_EQ(p1.y(), p2.y());
    EXPECT_GT(p2.x(), p1.x());
    EXPECT_EQ(first->height(), 120);
    EXPECT_EQ(home.card("settings"), nullptr);

    // Any part of the card answers a left click: its emoji, name and description.
    QTest::mouseClick(home.card("qrcode"), Qt::LeftButton);
    HomeCard *tts = home.card("tts");
    EXPECT_EQ(tts->name(), "Texto → Voz");
    EXPECT_EQ(tts->accessibleName(), "Texto → Voz");
    EXPECT_FALSE(tts->description().isEmpty());
    EXPECT_EQ(tts->accessibleDescription(), tts->description());
    for (const QPoint at : {QPoint(20, 20), tts->name_rect().center(), tts->description_rect().topLeft() + QPoint(4, 4)})
        QTest::mouseClick(tts, Qt::LeftButton, {}, at);
    QTest::mouseClick(home.card("ocr"), Qt::RightButton);
    EXPECT_EQ(clicked, (QStringList{"qrcode", "tts", "tts", "tts"}));
    // A name too long for a narrow card is cut with "…" inside its place;
    // one that fits is drawn whole.
    HomeCard *wide = home.card("tts");
    EXPECT_EQ(wide->shown_name(), wide->name());
    HomeCard narrow(nullptr, "🧑\u200d🎨", "Criador de Personagem", "Vídeo → rosto em vários ângulos");
    narrow.resize(170, HomeCard::HEIGHT);
    EXPECT_TRUE(narrow.shown_name().endsWith(QChar(0x2026))) << narrow.shown_name().toStdString();
    EXPECT_TRUE(narrow.name().startsWith(narrow.shown_name().chopped(1)));
    EXPECT_LE(QFontMetrics(theme::font(13, true)).horizontalAdvance(narrow.shown_name()), narrow.name_rect().width());
    // Widened, the name is whole again, and cut again when narrowed.
    const QString cut = narrow.shown_name();
    narrow.resize(400, HomeCard::HEIGHT);
    EXPECT_EQ(narrow.shown_name(), narrow.name());
    narrow.resize(170, HomeCard::HEIGHT);
    EXPECT_EQ(narrow.shown_name(), cut);
    // The description wraps inside the card, below the name, at most 180 wide.
    EXPECT_GT(tts->description_rect().top(), tts->name_rect().bottom());
    EXPECT_LE(tts->description_rect().width(), 180);
    EXPECT_LE(tts->description_rect().bottom(), tts->height());
}

TEST(Home, CardHighlightsItsSidebarEntry)
{
    ViewFactories factories;
    for (const QString id : {"history", "audio_to_text"})
        factories.insert(id, [](App *w) { return new View(w); });
    App app(factories);
    auto *home = static_cast<HomeView *>(app.view("home"));
    QTest::mouseClick(home->card("history"), Qt::LeftButton);
    EXPECT_EQ(app.current_view(), "history");
    EXPECT_TRUE(app.sidebar()->button("history")->property("active").toBool());
    EXPECT_EQ(app.sidebar()->button("history")->accessibleName(), "  🕘  Histórico");
    QTest::mouseClick(home->card("audio_to_text"), Qt::LeftButton);
    EXPECT_TRUE(app.sidebar()->button("audio_to_text")->property("active").toBool());
    EXPECT_FALSE(app.sidebar()->button("history")->property("active").toBool());
}

// Renders the main window for a look: dark, light, and with the list filtered.
// The checks guard against an unthemed (blank) or unreadable window: the
// theme changes the picture, and the title and a card's name read clearly
// against what is behind them in both.
TEST(Home, RendersInBothThemes)
{
    std::vector<QImage> shots;
    for (const QString mode : {"dark", "light"}) {
        SCOPED_TRACE(mode.toStdString());
        theme::apply(mode);
        App app;
        app.show();
        const QImage shot = test_env::render_png(&app, "home_" + mode);
        EXPECT_EQ(shot.size(), QSize(1180, 720));
        const QColor bg = shot.pixelColor(600, 700);
        EXPECT_EQ(bg.lightness() < 128, mode == "dark") << bg.name().toStdString();
        const QLabel *title = test_env::label_with_text(&app, "Ferramentas");
        ASSERT_TRUE(title);
        const auto *home = static_cast<HomeView *>(app.view("home"));
        const HomeCard *card = home->card("tts");
        const HomeHeading *heading = home->headings().first();
        const struct {
            QString text;
            test_env::Readability r;
        } texts[] = {
            {"Ferramentas", test_env::readability(shot, &app, title)},
            {card->name(), test_env::readability(shot, &app, card, card->name_rect())},
            {heading->text(), test_env::readability(shot, &app, heading, heading->text_rect())},
        };
        for (const auto &t : texts)
            EXPECT_GE(t.r.contrast, 4.5) << t.text.toStdString() << ": " << t.r.text.name().toStdString() << " on "
                                         << t.r.background.name().toStdString();
        shots.push_back(shot);
        app.sidebar()->search_field()->setText("vídeo");
        test_env::render_png(&app, "home_" + mode + "_filtered");
    }
    test_env::expect_theme_pair(shots[0], shots[1]);
    theme::apply("dark");
}

// The program shows its main window before the application style sheet is in
// force and brings the sheet in after the first frame: the window must look
// the same under both, in both modes, at the top and at the end of its lists.
TEST(Startup, FirstWindowLooksTheSameBeforeAndAfterTheStyleSheet)
{
    for (const QString mode : {"dark", "light"}) {
        SCOPED_TRACE(mode.toStdString());
        theme::apply_palette(mode);
        ASSERT_FALSE(theme::style_sheet_applied());
        ASSERT_TRUE(qApp->styleSheet().isEmpty());
        App app;
        app.show();
        const auto renders = [&app] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            std::vector<QImage> out;
            const auto areas = app.findChildren<QScrollArea *>();
            for (const bool end : {false, true}) {
                for (QScrollArea *area : areas) {
                    QScrollBar *bar = area->verticalScrollBar();
                    bar->setValue(end ? bar->maximum() : 0);
                }
                out.push_back(app.grab().toImage());
            }
            return out;
        };
        const auto before = renders();
        theme::apply_style_sheet();
        const auto after = renders();
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(differing_pixels(before[i], after[i]), 0) << (i ? "end of the lists" : "top");
        // The style sheet is in force now: a widget it styles shows it.
        QPushButton styled("x");
        styled.ensurePolished();
        EXPECT_EQ(styled.palette().color(QPalette::ButtonText), QColor(Qt::white));
    }
    theme::apply("dark");
}

// The style sheet comes in once the window has drawn its first frame, or as
// soon as a screen is opened, whichever is first.
TEST(Startup, StyleSheetFollowsTheFirstFrameOrTheFirstScreen)
{
    ViewFactories factories;
    factories.insert("history", [](App *w) { return new View(w); });
    {
        theme::apply_palette("dark");
        App app(factories);
        EXPECT_FALSE(theme::style_sheet_applied());
        app.navigate("history");
        EXPECT_TRUE(theme::style_sheet_applied());
        EXPECT_FALSE(qApp->styleSheet().isEmpty());
    }
    theme::apply_palette("dark");
    App app(factories);
    app.show();
    EXPECT_FALSE(theme::style_sheet_applied());
    EXPECT_TRUE(test_env::wait_until([] { return theme::style_sheet_applied(); }, 5000));
    EXPECT_FALSE(qApp->styleSheet().isEmpty());
    theme::apply("dark");
}

// What the first frame does not show waits until that frame is drawn: the
// style sheet and the search field's clear button (work the first frame does
// not need). Timers set while the window was built fire before the window
// system asks for the first frame, and held it back.
TEST(Startup, ClearButtonAndStyleSheetWaitForTheFirstFrame)
{
    theme::apply_palette("dark");
    App app;
    QLineEdit *search = app.sidebar()->search_field();
    struct FirstFrame : QObject {
        QLineEdit *search;
        bool painted = false, clear_button = false, style_sheet = false;
        explicit FirstFrame(QLineEdit *s) : search(s) {}
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint && !painted) {
                painted = true;
                clear_button = search->isClearButtonEnabled();
                style_sheet = theme::style_sheet_applied();
            }
            return false;
        }
    } first(search);
    app.installEventFilter(&first);
    // Whatever the event loop does before the window is shown must not
    // bring them in either.
    QCoreApplication::processEvents();
    app.show();
    ASSERT_TRUE(test_env::wait_until([&] { return first.painted; }, 5000));
    EXPECT_FALSE(first.clear_button);
    EXPECT_FALSE(first.style_sheet);
    EXPECT_TRUE(test_env::wait_until([&] { return search->isClearButtonEnabled(); }, 5000));
    EXPECT_TRUE(theme::style_sheet_applied());
    theme::apply("dark");
}

// Once there is text to clear, the search field shows its clear button: a
// grey disc with a cross in the field's colour, in each mode (the style's own
// came from the desktop's icon theme).
TEST(Sidebar, TypingShowsTheClearButtonInEachMode)
{
    const struct {
        const char *mode;
        QColor disc;
    } cases[] = {{"dark", QColor("#7A8088")}, {"light", QColor("#9AA0A6")}};
    // The light mode comes in while the window is open.
    theme::apply("dark");
    App app;
    app.show();
    QLineEdit *search = app.sidebar()->search_field();
    ASSERT_TRUE(test_env::wait_until([&] { return search->isClearButtonEnabled(); }, 5000));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        theme::apply(c.mode);
        search->setText("vídeo");
        // The button fades in.
        QTest::qWait(300);
        QWidget *button = nullptr;
        for (QWidget *child : search->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (child->isVisible() && child->geometry().left() > search->width() / 2)
                button = child;
        ASSERT_TRUE(button);
        const QImage shot = test_env::render_png(search, QString("search_clear_button_") + c.mode);
        const test_env::Readability look = test_env::readability(shot, search, button, button->rect());
        EXPECT_TRUE(test_env::colour_distance(look.text, c.disc) < 24 || test_env::colour_distance(look.background, c.disc) < 24)
            << look.text.name().toStdString() << " on " << look.background.name().toStdString();
        EXPECT_GT(look.contrast, 1.5);
        search->clear();
    }
    theme::apply("dark");
}

TEST(Theme, EditingTheSettingRethemesTheOpenWindow)
{
    theme::apply("dark");
    App app;
    app.show();
    config::set_value(settings::THEME, "light");
    ASSERT_TRUE(test_env::wait_until([] { return !theme::is_dark(); }, 5000));
    EXPECT_EQ(theme::current_setting(), "light");
    EXPECT_GT(app.palette().color(QPalette::Window).lightness(), 128);
    config::set_value(settings::THEME, "nonsense");
    ASSERT_TRUE(test_env::wait_until([] { return theme::is_dark(); }, 5000));
    EXPECT_EQ(theme::current_setting(), "dark");
}

} // namespace
