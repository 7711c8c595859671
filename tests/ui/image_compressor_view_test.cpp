/*
 * Drives the image compression screen through its own widgets and checks what it displays, writes
 * to disk and records. Each test builds a Screen around a fresh view, gives it pictures or clicks,
 * and reads the result back through the view's accessors. A batch finishes later than the call
 * that starts it, so the tests that compress wait for the compress button to come back before
 * reading status, outputs or history. Labels are compared literally in Portuguese, so a wording
 * change in the view has to be repeated here.
 */
#include "ui/image_compressor_view.h"

#include "support/image_fixtures.h"
#include "support/test_env.h"
#include "tools/history.h"
#include "tools/status_bus.h"
#include "ui/theme.h"
#include "ui/widgets/file_drop.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QUrl>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

// The navigation callback holds this, so a Screen must stay where it was built. The view is
// declared first and is therefore constructed before the string the callback writes to, which
// means it must not navigate from its constructor.
struct Screen {
    ImageCompressorView view;
    QString navigated;
    Screen() : view(nullptr, [this](const QString &id) { navigated = id; }) { view.resize(960, 680); }
};

void select_preset(ImageCompressorView &v, const QString &label)
{
    // findText gives -1 for an unknown label, and that clears the selection. A misspelt preset
    // therefore shows up as wrong slider values later, not as an error here.
    v.preset_combo()->setCurrentIndex(v.preset_combo()->findText(label));
}

bool wait_for_batch(ImageCompressorView &v)
{
    // The button is disabled while a batch runs, so its return marks the end. Call this after
    // _compress(), because on an idle view it succeeds at once.
    return test_env::wait_until([&] { return v.compress_button()->isEnabled(); }, 60000);
}

// Qt delivers a drop only to the widget that accepted the drag's entry.
void drop(QWidget *target, QMimeData *mime)
{
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // ASSERT_TRUE leaves just this helper. After a refused drag the test carries on without the
    // drop and fails on its file list.
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

} // namespace

TEST(ImageCompressorView, StartsOnTheWebPreset)
{
    Screen s;
    auto &v = s.view;
    EXPECT_EQ(v.preset_combo()->currentText(), "🚀 Web / WhatsApp (máxima redução)");
    EXPECT_EQ(v.format_combo()->currentText(), "WebP — máxima compressão");
    EXPECT_EQ(v.size_label()->text(), "1920 px");
    EXPECT_EQ(v.quality_label()->text(), "80  (perda mínima)");
    EXPECT_EQ(v.size_slider()->value(), 1920);
    EXPECT_EQ(v.compress_button()->text(), "🗜️  Comprimir tudo");
    // isHidden() looks at the widget's own flag. isVisible() would be false for the children of a
    // window that has not been shown, whatever the view decided.
    EXPECT_TRUE(v.open_button()->isHidden());
    EXPECT_EQ(v.file_list()->row_count(), 0);
    QStringList formats;
    for (int i = 0; i < v.format_combo()->count(); ++i)
        formats << v.format_combo()->itemText(i);
    EXPECT_EQ(formats, (QStringList{"Manter original", "JPEG", "PNG", "WebP — máxima compressão"}));
}

TEST(ImageCompressorView, PresetsAndLabels)
{
    Screen s;
    auto &v = s.view;
    select_preset(v, "📧 E-mail / Compartilhar");
    EXPECT_EQ(v.quality_slider()->value(), 82);
    EXPECT_EQ(v.size_slider()->value(), 2048);
    EXPECT_EQ(v.format_combo()->currentText(), "JPEG");
    // The custom preset has no values of its own: 82, 2048 and JPEG are carried over from the
    // e-mail preset chosen before it.
    select_preset(v, "⚙️ Personalizado");
    EXPECT_EQ(v.quality_slider()->value(), 82);
    EXPECT_EQ(v.size_slider()->value(), 2048);
    EXPECT_EQ(v.format_combo()->currentText(), "JPEG");
    select_preset(v, "🎨 Sem redimensionar (lossless)");
    EXPECT_EQ(v.size_label()->text(), "Sem limite (manter original)");
    EXPECT_EQ(v.quality_label()->text(), "92  (visualmente idêntico)");
    EXPECT_EQ(v.format_combo()->currentText(), "Manter original");

    // The pairs sit on both sides of each limit: 90 and 89, 80 and 79, 70 and 69. A comparison
    // changed from >= to > would move 90, 80 or 70 into the band below.
    const struct {
        int v;
        const char *label;
    } quality[] = {{100, "100  (visualmente idêntico)"}, {90, "90  (visualmente idêntico)"}, {89, "89  (perda mínima)"},
                   {80, "80  (perda mínima)"}, {79, "79  (perda visível)"}, {70, "70  (perda visível)"},
                   {69, "69  (perda alta)"}, {60, "60  (perda alta)"}};
    for (const auto &q : quality) {
        v.quality_slider()->setValue(q.v);
        EXPECT_EQ(v.quality_label()->text().toStdString(), q.label);
    }
    // The lossless preset left the label at "Sem limite", so this also checks that moving the
    // slider brings the pixel text back.
    v.size_slider()->setValue(2560);
    EXPECT_EQ(v.size_label()->text(), "2560 px");
}

TEST(ImageCompressorView, AddingRemovingAndDroppingFiles)
{
    Screen s;
    auto &v = s.view;
    const QString a = image_fixtures::home_file("a b/foto 1.png"), b = image_fixtures::home_file("b.jpg"), gif = image_fixtures::home_file("c.gif");
    image_fixtures::photo(40, 30).save(a);
    image_fixtures::photo(40, 30).save(b);
    // The file exists and carries a GIF signature, so its refusal comes from its type and not from
    // a missing file.
    test_env::write_file(gif.toStdString(), "GIF89a");

    // One call holds a duplicate and an unsupported type, and both are dropped silently, leaving a
    // single row.
    v._add_files({a, a, gif});
    EXPECT_EQ(v.files(), QStringList{a});
    EXPECT_EQ(v.file_list()->row_count(), 1);

    // A drop of local files (URLs)...
    auto *mime = new QMimeData;
    // Of the three URLs just b is new and supported. It goes after a, so the list keeps the order
    // of arrival.
    mime->setUrls({QUrl::fromLocalFile(b), QUrl::fromLocalFile(gif), QUrl::fromLocalFile(a)});
    drop(v.drop_zone(), mime);
    EXPECT_EQ(v.files(), (QStringList{a, b}));
    // The hand-made events merely point at the mime data and do not own it, so it is freed here,
    // once both have been delivered.
    delete mime;

    // ...and a dropped text with a braced path holding spaces.
    EXPECT_EQ(widgets::_parse_drop_paths("{/x/a b.png} /y/c.png  /z/d.jpg"),
              (QStringList{"/x/a b.png", "/y/c.png", "/z/d.jpg"}));
    // An empty pair of braces yields no entry, not an empty path.
    EXPECT_EQ(widgets::_parse_drop_paths("{} {/só/um.png}"), QStringList{"/só/um.png"});

    auto *remove = qobject_cast<QPushButton *>(v.file_list()->remove_button(0));
    ASSERT_NE(remove, nullptr);
    remove->click();
    EXPECT_EQ(v.files(), QStringList{b});

    // A click on the zone opens the chooser (replaced here).
    v.choose_files = [&](QWidget *) { return QStringList{a}; };
    // The press alone opens the chooser, with no release needed, and sendEvent returns after it
    // was handled. File a was removed above, so it can be added again and now lands behind b.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(v.drop_zone(), &press);
    EXPECT_EQ(v.files(), (QStringList{b, a}));

    v._clear_files();
    EXPECT_TRUE(v.files().isEmpty());
    EXPECT_EQ(v.file_list()->row_count(), 0);
}

TEST(ImageCompressorView, EmptyBatchAsksForImages)
{
    Screen s;
    s.view._compress();
    EXPECT_EQ(s.view.status()->text(), "Adicione imagens primeiro.");
    EXPECT_EQ(s.view.status()->colour(), "orange");
    EXPECT_TRUE(s.view.compress_button()->isEnabled());
}

// Ten photos: totals, history entries, the bus message and "Abrir pasta".
TEST(ImageCompressorView, CompressesABatchAndReportsTotals)
{
    // The bus keeps its subscribers for the whole process: hand it state
    // that outlives this test.
    struct Bus {
        std::mutex m;
        QStringList messages;
    };
    // Left allocated on purpose for the subscriber. Being static, it is reachable from the lambda
    // without a capture that could dangle.
    static auto *bus_state = new Bus;
    status_bus::subscribe([](const QString &msg, const QString &colour) {
        // The lock lets the callback run on a different thread from the one that reads the
        // messages at the end of the test.
        std::lock_guard l(bus_state->m);
        bus_state->messages << msg + "|" + colour;
    });
    Screen s;
    auto &v = s.view;
    QStringList files;
    for (int i = 0; i < 10; ++i) {
        files << image_fixtures::home_file(QString("fotos/foto_%1.png").arg(i));
        ASSERT_TRUE(image_fixtures::photo(800, 600, i + 1).save(files.last()));
    }
    v._add_files(files);
    // Overrides the 1920 of the starting Web preset, whose WebP format stays in force. The longer
    // side shrinks from 800 to 512, a factor of 0.64, so the height goes from 600 to 384.
    v.size_slider()->setValue(512);
    v._compress();
    // Checked straight after the call, so the busy state has to be set before _compress() returns.
    EXPECT_FALSE(v.compress_button()->isEnabled());
    EXPECT_EQ(v.compress_button()->text(), "⏳  Processando...");
    ASSERT_TRUE(wait_for_batch(v));
    EXPECT_EQ(v.compress_button()->text(), "🗜️  Comprimir tudo");

    const QStringList lines = v.status()->text().split('\n');
    ASSERT_EQ(lines.size(), 3) << v.status()->text().toStdString();
    EXPECT_EQ(lines[0], "✓ 10 imagem(ns)");
    EXPECT_TRUE(lines[1].contains(" → ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("Redução: ")) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].endsWith("%"));
    EXPECT_FALSE(lines[2].contains("-"));
    EXPECT_EQ(v.status()->colour(), "green");
    EXPECT_FALSE(v.open_button()->isHidden());
    // This is the output of the first file in the batch, foto_0, written beside its source with
    // the suffix and the new extension.
    EXPECT_EQ(v.last_output(), image_fixtures::home_file("fotos/foto_0_otimizado.webp"));
    EXPECT_EQ(QImageReader(v.last_output()).size(), QSize(512, 384));

    const auto entries = history::get_all();
    // An exact count, so it needs a history that is empty when the test starts.
    ASSERT_EQ(entries.size(), 10);
    for (const auto &e : entries) {
        EXPECT_EQ(e.tool, "Comprimir Imagens");
        EXPECT_TRUE(QFileInfo::exists(e.path));
        EXPECT_EQ(e.label, QFileInfo(e.path).fileName());
    }
    // Nothing waits for the message here, so it has to be published before the button is enabled
    // again.
    std::lock_guard l(bus_state->m);
    EXPECT_TRUE(bus_state->messages.contains("✓ 10 imagem(ns) comprimida(s)|green"))
        << bus_state->messages.join(", ").toStdString();

    theme::apply("dark");
    test_env::render_png(&v, "image_compressor_done_dark");
}

TEST(ImageCompressorView, LargerOutputsShowANegativeReduction)
{
    Screen s;
    auto &v = s.view;
    // A single flat colour packs into a tiny PNG, while a JPEG at quality 100 needs more bytes,
    // which makes the reduction negative.
    QImage flat(800, 800, QImage::Format_RGB32);
    flat.fill(QColor(30, 120, 200));
    const QString src = image_fixtures::home_file("plana.png");
    ASSERT_TRUE(flat.save(src));
    // The preset comes before format and quality, because choosing a preset can overwrite both.
    select_preset(v, "⚙️ Personalizado");
    v.format_combo()->setCurrentIndex(v.format_combo()->findText("JPEG"));
    v.quality_slider()->setValue(100);
    v._add_files({src});
    v._compress();
    ASSERT_TRUE(wait_for_batch(v));
    // value(2) gives an empty string when there are fewer than three lines, so a short status
    // fails the check instead of reading past the end.
    EXPECT_TRUE(v.status()->text().split('\n').value(2).startsWith("Redução: -")) << v.status()->text().toStdString();
}

// A failing image: red "Erro:", no history, no "✓", no "Abrir pasta".
TEST(ImageCompressorView, FailureShowsTheErrorAndRecordsNothing)
{
    Screen s;
    auto &v = s.view;
    const QString good = image_fixtures::home_file("ok.png"), bad = image_fixtures::home_file("quebrada.jpg");
    ASSERT_TRUE(image_fixtures::photo(100, 80).save(good));
    // The bytes open like a JPEG and then turn into plain text, so the file has a plausible name
    // and start but cannot be decoded.
    test_env::write_file(bad.toStdString(), "\xFF\xD8\xFF\xE0 lixo");
    // The good image is listed first, yet the history must stay empty: one failure keeps the whole
    // batch out of it.
    v._add_files({good, bad});
    v._compress();
    ASSERT_TRUE(wait_for_batch(v));
    EXPECT_TRUE(v.status()->text().startsWith("Erro: ")) << v.status()->text().toStdString();
    EXPECT_TRUE(v.status()->text().contains("quebrada.jpg"));
    EXPECT_EQ(v.status()->colour(), "red");
    EXPECT_TRUE(v.open_button()->isHidden());
    EXPECT_TRUE(history::get_all().isEmpty());
}

TEST(ImageCompressorView, BackGoesHomeAndRendersInBothThemes)
{
    Screen s;
    auto &v = s.view;
    for (int i = 0; i < 4; ++i) {
        // Long accented names put the row layout under strain in the pictures rendered below.
        const QString f = image_fixtures::home_file(QString("Férias/imagem com nome bem comprido número %1.jpg").arg(i));
        image_fixtures::photo(60, 40, i).save(f);
        v._add_files({f});
    }
    v.findChild<QPushButton *>(QString(), Qt::FindChildrenRecursively);
    for (auto *b : v.findChildren<QPushButton *>())
        if (b->text() == "← Voltar")
            b->click();
    EXPECT_EQ(s.navigated, "home");
    std::vector<QImage> shots;
    // The order matters: shots[0] is handed on below as the dark picture and shots[1] as the light
    // one.
    for (const char *mode : {"dark", "light"}) {
        SCOPED_TRACE(mode);
        theme::apply(mode);
        const QImage shot = test_env::render_png(&v, QString("image_compressor_%1").arg(mode));
        EXPECT_EQ(shot.size(), v.size());
        const QLabel *title = test_env::label_with_text(&v, "Comprimir Imagens");
        ASSERT_TRUE(title);
        const auto r = test_env::readability(shot, &v, title);
        EXPECT_GE(r.contrast, 4.5) << r.text.name().toStdString() << " on " << r.background.name().toStdString();
        shots.push_back(shot);
    }
    test_env::expect_theme_pair(shots[0], shots[1]);
    Screen empty;
    theme::apply("light");
    test_env::render_png(&empty.view, "image_compressor_empty_light");
    // The smallest main window leaves about this much to a screen.
    v.resize(760, 540);
    test_env::render_png(&v, "image_compressor_small_light");
    // The theme is not tied to one view, so dark is put back for whatever test runs next in this
    // process.
    theme::apply("dark");
}
