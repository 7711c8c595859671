#include "ui/video_editor_view.h"

#include "app/app.h"
#include "support/child_processes.h"
#include "support/media_fixtures.h"
#include "support/status_bus_log.h"
#include "support/test_env.h"
#include "tools/converter.h"
#include "tools/history.h"
#include "tools/status_bus.h"
#include "ui/theme.h"
#include "ui/timeline_widget.h"
#include "ui/widgets/header.h"
#include "ui/widgets/image_preview.h"
#include "ui/widgets/status_line.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace fs = std::filesystem;
using media_fixtures::ScopedTmpDir;

using test_env::bus_messages;

namespace {

QString q(const fs::path &p)
{
    return QString::fromStdString(p.string());
}

void drag(QWidget *strip, double from, double to)
{
    auto send = [strip](QEvent::Type type, double x, Qt::MouseButton button, Qt::MouseButtons held) {
        const QPointF pos(x, 30);
        QMouseEvent e(type, pos, strip->mapToGlobal(pos), button, held, Qt::NoModifier);
        QApplication::sendEvent(strip, &e);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

QStringList row_names(VideoEditorView &v)
{
    QStringList names;
    for (const QString &f : v.join_files())
        names << QFileInfo(f).fileName();
    return names;
}

void click_row(VideoEditorView &v, int row, int which)
{
    QPushButton *b = v.join_row_button(row, which);
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton);
    QApplication::processEvents(); // the row acts once its click is over
}

class VideoEditorViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus_messages().clear();
        theme::apply("dark");
    }
    fs::path home = test_env::home();
    ScopedTmpDir tmp{test_env::home() / "tmp"};
    QStringList asked; // title|suggested of every save dialog
};

TEST_F(VideoEditorViewTest, TabsAndInputChecksBeforeAnyDialog)
{
    VideoEditorView v;
    v.choose_save_path = [&](QWidget *, const QString &title, const QString &suggested) {
        asked << title + "|" + suggested;
        return QString();
    };
    ASSERT_EQ(v.tabs()->count(), 3);
    EXPECT_EQ(v.tabs()->tabText(0), "✂️  Cortar");
    EXPECT_EQ(v.tabs()->tabText(1), "➕  Juntar");
    EXPECT_EQ(v.tabs()->tabText(2), "🔊  Áudio");
    QStringList modes;
    for (int i = 0; i < v.audio_mode_combo()->count(); ++i)
        modes << v.audio_mode_combo()->itemText(i);
    EXPECT_EQ(modes, (QStringList{"🔇 Remover áudio do vídeo", "🔄 Substituir áudio (vídeo + novo áudio)",
                                  "🎚️ Mixar áudio original + novo"}));

    const struct {
        std::function<void()> act;
        const char *message;
    } cases[] = {
        {[&] { QTest::mouseClick(v.cut_button(), Qt::LeftButton); }, "Escolha um vídeo primeiro."},
        {[&] { QTest::mouseClick(v.join_button(), Qt::LeftButton); }, "Adicione pelo menos 2 vídeos."},
        {[&] { v.add_join_videos({q(home / "a.mp4")}); QTest::mouseClick(v.join_button(), Qt::LeftButton); },
         "Adicione pelo menos 2 vídeos."},
        {[&] { QTest::mouseClick(v.audio_button(), Qt::LeftButton); }, "Escolha um vídeo primeiro."},
        {[&] {
             v.set_audio_video(q(home / "aula.mp4"));
             v.audio_mode_combo()->setCurrentIndex(2);
             QTest::mouseClick(v.audio_button(), Qt::LeftButton);
         },
         "Escolha o áudio novo primeiro."},
    };
    for (const auto &c : cases) {
        v.status()->show_status(QString());
        c.act();
        EXPECT_EQ(v.status()->text(), c.message);
        EXPECT_EQ(v.status()->colour(), "orange");
    }
    EXPECT_TRUE(asked.isEmpty()) << asked.join("\n").toStdString();
    EXPECT_FALSE(v.busy());

    // Removing needs no new audio: its dialog opens, proposing aula_mudo.mp4.
    v.tabs()->setCurrentIndex(2);
    v.audio_mode_combo()->setCurrentIndex(0);
    EXPECT_FALSE(v.new_audio_block()->isVisibleTo(&v));
    QTest::mouseClick(v.audio_button(), Qt::LeftButton);
    EXPECT_EQ(asked, QStringList{"Salvar vídeo|" + q(home / "aula_mudo.mp4")});
    EXPECT_FALSE(v.busy()) << "a cancelled dialog starts nothing";

    // Replace and mix show the new-audio block and its two volumes.
    for (int mode : {1, 2}) {
        v.audio_mode_combo()->setCurrentIndex(mode);
        EXPECT_TRUE(v.new_audio_block()->isVisibleTo(&v));
    }
    EXPECT_EQ(v.own_volume_label()->text(), "50%");
    EXPECT_EQ(v.new_volume_label()->text(), "100%");
    v.own_volume_slider()->setValue(0);
    v.new_volume_slider()->setValue(173);
    EXPECT_EQ(v.own_volume_label()->text(), "0%");
    EXPECT_EQ(v.new_volume_label()->text(), "173%");
    EXPECT_DOUBLE_EQ(v.new_volume(), 1.73);
}

TEST_F(VideoEditorViewTest, TheJoinListKeepsOrderWithoutDuplicates)
{
    VideoEditorView v;
    v.resize(960, 690);
    v.show();
    EXPECT_TRUE(v.join_list()->findChildren<QLabel *>().first()->text() == "Nenhum vídeo adicionado.");
    v.choose_videos = [&](QWidget *) {
        return QStringList{q(home / "a.mp4"), q(home / "b.mp4"), q(home / "a.mp4"), q(home / "c.mp4")};
    };
    v.tabs()->setCurrentIndex(1);
    const auto add = v.tabs()->widget(1)->findChildren<QPushButton *>();
    for (QPushButton *b : add)
        if (b->text() == "➕  Adicionar vídeos")
            QTest::mouseClick(b, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(row_names(v), (QStringList{"a.mp4", "b.mp4", "c.mp4"}));
    v.add_join_videos({q(home / "b.mp4")});
    EXPECT_EQ(row_names(v), (QStringList{"a.mp4", "b.mp4", "c.mp4"}));

    click_row(v, 0, 0); // "↑" on the first row
    click_row(v, 2, 1); // "↓" on the last row
    EXPECT_EQ(row_names(v), (QStringList{"a.mp4", "b.mp4", "c.mp4"}));
    click_row(v, 2, 0);
    EXPECT_EQ(row_names(v), (QStringList{"a.mp4", "c.mp4", "b.mp4"}));
    click_row(v, 0, 1);
    EXPECT_EQ(row_names(v), (QStringList{"c.mp4", "a.mp4", "b.mp4"}));
    QApplication::processEvents();
    test_env::render_png(&v, "video_editor_join_dark");
    click_row(v, 1, 2); // "✕"
    EXPECT_EQ(row_names(v), (QStringList{"c.mp4", "b.mp4"}));
    v.clear_join_list();
    EXPECT_TRUE(v.join_files().isEmpty());
}

// A cut from the screen: the interval is chosen on the
// timeline, the result is named after the input, recorded and announced.
TEST_F(VideoEditorViewTest, CuttingTheTimelineSelection)
{
    const fs::path input = home / "Vídeos/aula.mp4";
    ASSERT_TRUE(media_fixtures::video_with_tone(input, 70));
    App app;
    app.resize(1180, 720);
    app.show();
    app.navigate("video_editor");
    auto *v = qobject_cast<VideoEditorView *>(app.view("video_editor"));
    ASSERT_NE(v, nullptr);
    v->choose_video = [&](QWidget *) { return q(input); };
    v->choose_save_path = [&](QWidget *, const QString &title, const QString &suggested) {
        asked << title + "|" + suggested;
        return suggested;
    };
    const auto choose = v->tabs()->widget(0)->findChildren<QPushButton *>();
    for (QPushButton *b : choose)
        if (b->text() == "📁  Escolher vídeo")
            QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(v->cut_file_label()->text(), "aula.mp4");
    TimelineWidget *t = v->timeline();
    ASSERT_TRUE(test_env::wait_until([&] { return !t->loading() && t->preview()->has_image(); }, 60000));
    ASSERT_TRUE(test_env::wait_until([&] { return v->stream_copy_box()->isEnabled(); }));
    EXPECT_EQ(v->stream_copy_hint()->text(), "instantâneo e sem perda; começa no quadro-chave anterior ao início");
    const double d = t->duration();
    const double w = t->canvas_width();
    drag(t->strip(), 2, 10.0 / d * w + 0.5);
    drag(t->strip(), w - 2, 65.0 / d * w + 0.5);
    const double start = t->get_in_time(), end = t->get_out_time();
    EXPECT_NEAR(start, 10.0, 0.2);
    EXPECT_NEAR(end, 65.0, 0.2);

    QTest::mouseClick(v->cut_button(), Qt::LeftButton);
    EXPECT_EQ(asked, QStringList{"Salvar vídeo cortado|" + q(home / "Vídeos/aula_cortado.mp4")});
    EXPECT_FALSE(v->cut_button()->isEnabled());
    EXPECT_EQ(v->cut_button()->text(), "⏳  ✂️  Cortando...");
    EXPECT_FALSE(v->open_button()->isVisibleTo(v));
    // The other tabs stay usable while the cut runs.
    EXPECT_TRUE(v->join_button()->isEnabled());
    ASSERT_TRUE(test_env::wait_until([&] { return !v->busy(); }, 120000));

    const fs::path out = home / "Vídeos/aula_cortado.mp4";
    EXPECT_EQ(v->status()->text(), "✓ Salvo: aula_cortado.mp4");
    EXPECT_EQ(v->status()->colour(), "green");
    EXPECT_EQ(v->cut_button()->text(), "✂️  Cortar trecho selecionado");
    EXPECT_TRUE(v->cut_button()->isEnabled());
    EXPECT_TRUE(v->open_button()->isVisibleTo(v));
    EXPECT_EQ(v->last_output(), q(out));
    EXPECT_NEAR(converter::_parse_duration(media_fixtures::report(out)).value_or(0), end - start, 0.3);
    const auto entries = history::get_all();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].tool, "Editor de Vídeo");
    EXPECT_EQ(entries[0].path, q(out));
    EXPECT_EQ(bus_messages().last(), "green|✓ Vídeo salvo: aula_cortado.mp4");

    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(v, "video_editor_cut_" + mode);
    }
    theme::apply("dark");

    // The shortest selection, a tenth of a second, is accepted.
    asked.clear();
    v->choose_save_path = [&](QWidget *, const QString &title, const QString &) {
        asked << title;
        return QString();
    };
    drag(t->strip(), t->x_of(t->get_out_time()) - 3, 0);
    EXPECT_NEAR(t->get_out_time() - t->get_in_time(), 0.1, 1e-9);
    QTest::mouseClick(v->cut_button(), Qt::LeftButton);
    EXPECT_EQ(asked, QStringList{"Salvar vídeo cortado"});
}

// A video shorter than a tenth of a second: the whole of it is too short.
TEST_F(VideoEditorViewTest, ASelectionUnderATenthIsTooShort)
{
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=50:duration=0.08", "-c:v",
                                        "libx264", "-pix_fmt", "yuv420p"},
                                       home / "piscada.mp4"));
    VideoEditorView v;
    v.choose_save_path = [&](QWidget *, const QString &title, const QString &) {
        asked << title;
        return QString();
    };
    v.set_cut_video(q(home / "piscada.mp4"));
    ASSERT_TRUE(test_env::wait_until([&] { return !v.timeline()->loading(); }, 30000));
    ASSERT_GT(v.timeline()->get_out_time(), 0.0);
    ASSERT_LT(v.timeline()->get_out_time(), 0.1);
    QTest::mouseClick(v.cut_button(), Qt::LeftButton);
    EXPECT_EQ(v.status()->text(), "Seleção muito curta.");
    EXPECT_EQ(v.status()->colour(), "orange");
    EXPECT_TRUE(asked.isEmpty());
}

// Mix mode with the video's own sound at 0 is a plain replacement: the result
// is as loud as the new tone alone, where a mix would be 3 dB louder.
TEST_F(VideoEditorViewTest, MixingWithTheOriginalAtZeroReplacesTheSound)
{
    ASSERT_TRUE(media_fixtures::video_with_tone(home / "aula.mp4", 3));
    ASSERT_TRUE(media_fixtures::tone(home / "trilha.wav", 30, 1000));
    VideoEditorView v;
    v.choose_save_path = [&](QWidget *, const QString &title, const QString &suggested) {
        asked << title + "|" + suggested;
        return suggested;
    };
    v.set_audio_video(q(home / "aula.mp4"));
    v.set_new_audio(q(home / "trilha.wav"));
    EXPECT_EQ(v.new_audio_label()->text(), "trilha.wav");
    v.audio_mode_combo()->setCurrentIndex(2);
    v.own_volume_slider()->setValue(0);
    QTest::mouseClick(v.audio_button(), Qt::LeftButton);
    EXPECT_EQ(v.audio_button()->text(), "⏳  🔊  Processando...");
    ASSERT_TRUE(test_env::wait_until([&] { return !v.busy(); }, 120000));
    ASSERT_EQ(v.status()->colour(), "green") << v.status()->text().toStdString();
    const fs::path out = home / "aula_audio_mix.mp4";
    EXPECT_EQ(asked, QStringList{"Salvar vídeo|" + q(out)});
    v.resize(960, 690);
    v.tabs()->setCurrentIndex(2);
    for (const QString mode : {"dark", "light"}) {
        theme::apply(mode);
        test_env::render_png(&v, "video_editor_audio_" + mode);
    }
    EXPECT_NEAR(converter::_parse_duration(media_fixtures::report(out)).value_or(0), 3.0, 0.2);
    EXPECT_NEAR(media_fixtures::mean_volume(out).value_or(0), media_fixtures::mean_volume(home / "aula.mp4").value_or(99),
                1.0);
    EXPECT_EQ(v.audio_button()->text(), "🔊  Processar áudio");
}

// Closing the screen in the middle of a long join: it goes at once, FFmpeg
// with it, and neither the result nor its temporary file stays.
TEST_F(VideoEditorViewTest, ClosingTheScreenMidJobStopsItAtOnce)
{
    ASSERT_TRUE(media_fixtures::clock_video(home / "longo.mp4", 100));
    ASSERT_TRUE(media_fixtures::ffmpeg({"-f", "lavfi", "-i", "color=c=blue:size=1920x1080:rate=25:duration=1", "-c:v",
                                        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                                       home / "grande.mp4"));
    auto v = std::make_unique<VideoEditorView>();
    v->choose_save_path = [&](QWidget *, const QString &, const QString &) { return q(home / "unido.mp4"); };
    v->add_join_videos({q(home / "longo.mp4"), q(home / "grande.mp4")});
    v->_join();
    EXPECT_EQ(v->join_button()->text(), "⏳  ➕  Unindo...");
    ASSERT_TRUE(test_env::wait_until([&] { return !media_fixtures::entries(home).filter(".part").isEmpty(); }, 60000));
    const auto started = std::chrono::steady_clock::now();
    v.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    QApplication::processEvents();
    EXPECT_TRUE(test_env::child_command_lines().isEmpty()) << test_env::child_command_lines().join(", ").toStdString();
    EXPECT_TRUE(media_fixtures::entries(home).filter(".part").isEmpty());
    EXPECT_FALSE(fs::exists(home / "unido.mp4"));
    EXPECT_TRUE(history::get_all().isEmpty());
}

TEST_F(VideoEditorViewTest, TheBackButtonGoesHome)
{
    App app;
    app.navigate("video_editor");
    auto *v = qobject_cast<VideoEditorView *>(app.view("video_editor"));
    ASSERT_NE(v, nullptr);
    auto *header = v->findChild<ToolHeader *>();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->title_label()->text(), "Editor de Vídeo");
    QTest::mouseClick(header->back_button(), Qt::LeftButton);
    EXPECT_EQ(app.current_view(), "home");
}

} // namespace
