/*
 * Checks the sound diagnostics screen at three depths: its pure text and colour functions, a start
 * with no reachable sound server, and a run against virtual microphones and a virtual output. In
 * that run the inventory loads first, then the tone, the level measurement and the recording are
 * used through the buttons of the rows. These buttons change state inside click(), while the sound
 * work ends later and is waited for.
 */
#include "ui/diagnostics_view.h"
#include "ui/theme.h"
#include "ui/widgets/painted.h"
#include "ui/widgets/status_line.h"

#include "support/sound_server.h"
#include "support/test_env.h"

#include <QLabel>
#include <QTextDocumentFragment>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

QStringList texts(QWidget *w)
{
    // Label text may be rich text, so each goes through an HTML fragment to get the words alone;
    // this also folds a run of ordinary spaces into one.
    QStringList out;
    for (QLabel *l : w->findChildren<QLabel *>())
        out << QTextDocumentFragment::fromHtml(l->text()).toPlainText();
    return out;
}

TEST(DiagnosticsView, Texts)
{
    EXPECT_EQ(DiagnosticsView::record_done_text(0.5), "✓ Teste completo! Nível captado: 50%");
    // The percentage is cut, not rounded: 0.999 gives 99%. The colour turns red at 0.95 itself,
    // and the bar stretches low levels, 0.05 filling 0.4 of it, with 0.5 already at the full 1.0.
    EXPECT_EQ(DiagnosticsView::record_done_text(0.999), "✓ Teste completo! Nível captado: 99%");
    EXPECT_EQ(DiagnosticsView::level_colour(0.949), QColor("#27AE60"));
    EXPECT_EQ(DiagnosticsView::level_colour(0.95), QColor("#E74C3C"));
    EXPECT_DOUBLE_EQ(DiagnosticsView::level_fraction(0.05), 0.4);
    EXPECT_DOUBLE_EQ(DiagnosticsView::level_fraction(0.5), 1.0);
}

// Runs in a process of its own under ctest, before anything opened a sound
// connection in it.
TEST(DiagnosticsView, NoSoundServerShowsEmptyListsAtOnce)
{
    ::setenv("PULSE_SERVER", "unix:/nonexistent/kortavo/native", 1);
    theme::apply("dark");
    // The clock starts before the view is built, so a constructor that blocks counts too. The 5 s
    // wait is longer than the 3 s limit, so a slow start fails on the limit.
    const auto start = std::chrono::steady_clock::now();
    DiagnosticsView view;
    view.resize(900, 600);
    view.show();
    ASSERT_TRUE(test_env::wait_until([&] { return !view.loading(); }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    const QStringList shown = texts(view.content());
    EXPECT_TRUE(shown.contains("Nenhuma saída encontrada.")) << shown.join('|').toStdString();
    EXPECT_TRUE(shown.contains("Nenhuma entrada encontrada."));
    EXPECT_TRUE(shown.contains(QString::fromUtf8(audio_io::NO_SERVER)));
    test_env::render_png(&view, "diagnostics_view_no_server");
}

TEST(DiagnosticsView, InventoryLevelSwitchAndStalledRecordTest)
{
    REQUIRE_SOUND_SERVER();
    sound_server::PipeMic mic("diag_a"), other("diag_b");
    sound_server::NullSink sink("diag_saida");
    for (const char *mode : {"light", "dark"}) {
        theme::apply(mode);
        DiagnosticsView view;
        view.resize(1000, 700);
        view.show();
        ASSERT_TRUE(test_env::wait_until([&] { return !view.loading(); }, 5000));
        test_env::render_png(&view, QString("diagnostics_view_") + mode);
    }
    theme::apply("dark");

    DiagnosticsView view;
    view.resize(1000, 700);
    view.show();
    ASSERT_TRUE(test_env::wait_until([&] { return !view.loading(); }, 5000));
    const QStringList shown = texts(view.content());
    EXPECT_TRUE(shown.contains("Null Output  ⭐ padrão") || shown.join('|').contains("⭐ padrão")) << shown.join('|').toStdString();
    // value() on a missing key would return a default-made row, so the rows are confirmed before
    // their buttons are used.
    ASSERT_TRUE(view.output_rows().contains(sink.name()));
    ASSERT_TRUE(view.input_rows().contains(mic.name()));
    ASSERT_TRUE(view.input_rows().contains(other.name()));

    // A tone on the private output.
    const auto out = view.output_rows().value(sink.name());
    out.play->click();
    EXPECT_FALSE(out.play->isEnabled());
    EXPECT_EQ(out.play->text(), "🎵  Tocando...");
    ASSERT_TRUE(test_env::wait_until([&] { return out.play->isEnabled(); }, 15000));
    EXPECT_EQ(out.status->text(), "✓ Som enviado. Ouviu?");

    // The level of a microphone that clips turns the bar red.
    const auto a = view.input_rows().value(mic.name());
    a.level->click();
    EXPECT_EQ(a.level->text(), "⏹  Parar");
    EXPECT_EQ(view.measured_mic(), mic.name());
    ASSERT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(mic.name()) == 1; }, 5000));
    // A square wave at 0.99 of full scale lies above the 0.95 at which the bar turns red. It is
    // fed once a capture stream exists, as sound sent earlier could be missed.
    ASSERT_TRUE(mic.feed_lavfi("aevalsrc=0.99*sgn(sin(2*PI*200*t)):s=16000:d=1"));
    ASSERT_TRUE(test_env::wait_until([&] { return a.bar->value() > 0.9; }, 5000));
    EXPECT_EQ(a.bar->colour(), QColor("#E74C3C"));
    test_env::render_png(&view, "diagnostics_view_measuring");

    // "Gravar e ouvir" on the other row stops that measurement first; with a
    // microphone that sends nothing, the deadline gives the button back.
    view.diagnostics().set_record_margin(500ms);
    const auto b = view.input_rows().value(other.name());
    b.record->click();
    EXPECT_EQ(a.level->text(), "📊  Medir nível");
    EXPECT_EQ(a.bar->value(), 0.0);
    EXPECT_TRUE(view.measured_mic().isEmpty());
    EXPECT_FALSE(b.record->isEnabled());
    ASSERT_TRUE(test_env::wait_until([&] { return b.record->isEnabled(); }, 10000));
    EXPECT_TRUE(b.status->text().startsWith("Erro: O microfone não enviou som a tempo")) << b.status->text().toStdString();
    EXPECT_EQ(b.status->colour(), "red");
    // The row resets within the click, but the capture stream on the first microphone may close a
    // little later.
    EXPECT_TRUE(test_env::wait_until([&] { return sound_server::capture_streams_on(mic.name()) == 0; }, 5000));
}

} // namespace
